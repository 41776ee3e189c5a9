/*
 * Drives and observes the fake engine purely through files in one temporary folder. Rules go out
 * through setRules; the readers cache nothing and parse their file afresh on each call, so a
 * waitFor condition built on count or waiting sees new values as it polls.
 */
#include "fake_engine_control.h"

#include "daemon_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cvregtest {

FakeControl::FakeControl() : m_dir(MakeTempDir("cvreg-fake")) {}

FakeControl::~FakeControl() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_dir, ignored);
}

void FakeControl::setRules(const std::string &text) {
  std::string tmp = m_dir + "/rules.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  // The inner scope has closed the stream, so the text is flushed before the rename exposes it.
  std::filesystem::rename(tmp, m_dir + "/rules");
}

std::map<std::string, uint64_t> FakeControl::counts() const {
  std::map<std::string, uint64_t> result;
  // If the file can't be opened, the loop reads nothing and every count comes out as 0.
  std::ifstream in(m_dir + "/counts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    // "waiting RegOpenKeyExA 2" is stored as 2 under "waiting RegOpenKeyExA", apart from the plain
    // "RegOpenKeyExA" total.
    if (first == "waiting") {
      uint64_t n = 0;
      words >> n;
      result["waiting " + second] = n;
    } else if (!first.empty()) {
      result[first] = std::strtoull(second.c_str(), nullptr, 10);
    }
  }
  return result;
}

uint64_t FakeControl::count(const std::string &op) const {
  auto all = counts();
  auto it = all.find(op);
  return it == all.end() ? 0 : it->second;
}

uint64_t FakeControl::waiting(const std::string &op) const {
  return count("waiting " + op);
}

std::vector<std::string> FakeControl::calls() const {
  std::vector<std::string> result;
  std::ifstream in(m_dir + "/calls");
  std::string line;
  while (std::getline(in, line))
    result.push_back(line);
  return result;
}

bool FakeControl::waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Checked after done(), so even a zero timeout tests the condition once.
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

} // namespace cvregtest
