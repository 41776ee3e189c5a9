// In-process daemon for channel, pool and dispatch tests: the worker pool and
// channels of the daemon core over the fake engine, with the test holding the
// client end of a socketpair per connection.
#ifndef CV_TESTS_REGISTRY_SERVER_INPROCESS_SUPPORT_H
#define CV_TESTS_REGISTRY_SERVER_INPROCESS_SUPPORT_H

#include "daemon.h"
#include "daemon_fixture.h"
#include "fake_engine.h"
#include "fake_engine_control.h"
#include "regengine.h"
#include "reply_checks.h"
#include "schannel.h"
#include "serverreq.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cvregtest {

inline HANDLE Handle(uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}
inline uint64_t Value(HANDLE handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}
inline const HANDLE kLocalMachine = Handle(0x80000002u);

inline std::string HandleText(HANDLE handle) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(Value(handle)));
  return text;
}

class InProcessDaemon : public ::testing::Test {
protected:
  void SetUp() override {
    fakeengine::Reset();
    fakeengine::UseControlDir(m_control.dir());
    ASSERT_EQ(RegInitialize(), 0);
    cvregd::terminating = false;
    cvregd::beginThreads = 1;
    cvregd::growThreads = 5;
    cvregd::maxThreads = 25;
  }

  void TearDown() override {
    m_blocks.clear();
    m_control.setRules("");
    m_clients.clear();
    cvregd::ShutdownServerReqs();
    cvregd::ShutdownSChannels();
    RegUninitialize();
    EXPECT_EQ(cvregd::numServerReqObjects.load(), 0);
    EXPECT_EQ(cvregd::numSChannelObjects.load(), 0);
    cvregd::terminating = false;
  }

  // Creates the first workers with the pool settings of the test.
  void StartPool(int begin = 1, int grow = 5, int max = 25) {
    cvregd::beginThreads = begin;
    cvregd::growThreads = grow;
    cvregd::maxThreads = max;
    ASSERT_EQ(cvregd::InitServerReqs(), 0);
  }

  // A new connection: the daemon's end becomes a channel as the accept loop
  // makes it; the test keeps the client end.
  RawClient &Connect() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    cvregd::StartChannel(ends[0]);
    m_clients.push_back(std::make_unique<RawClient>(ends[1]));
    return *m_clients.back();
  }

  void Block(const std::string &op) {
    m_blocks.insert(op);
    WriteBlocks();
  }
  void Release(const std::string &op) {
    m_blocks.erase(op);
    WriteBlocks();
  }
  bool WaitWaiting(const std::string &op, uint64_t n) {
    return FakeControl::waitFor([&] { return m_control.waiting(op) == n; });
  }

  // A key below HKEY_LOCAL_MACHINE made directly on the engine.
  HANDLE MakeKey(const char *path) {
    HANDLE key = nullptr;
    UINT32 disposition = 0;
    EXPECT_EQ(RegCreateKeyExA(kLocalMachine, path, 0, 0, &key, &disposition), 0u);
    return key;
  }

  FakeControl m_control;

private:
  void WriteBlocks() {
    std::string rules;
    for (auto &op : m_blocks)
      rules += "block " + op + "\n";
    m_control.setRules(rules);
  }

  std::set<std::string> m_blocks;
  std::vector<std::unique_ptr<RawClient>> m_clients;
};

} // namespace cvregtest

#endif
