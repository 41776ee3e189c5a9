// The daemon's status builder: the word it builds, and how it finds the
// component manager's logger at its fixed path. Every case runs in its own
// process (the builder keeps its library for the life of the process), inside
// the private mount namespace that main enters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "child_process.h"
#include "orvik_testhooks.h"
#include "private_mounts.h"
#include "statusbuild.h"

namespace {

namespace fs = std::filesystem;
using cvtest::CaptureLog;

constexpr char kLibDir[] = "/opt/tolvar/corvane/lib64";
constexpr char kDataDir[] = "/var/opt/tolvar/corvane/cvregd";

void Place(const char *builtLibrary) {
  fs::copy_file(builtLibrary, cvregd::kOrvikLibraryPath, fs::copy_options::overwrite_existing);
}

void RemoveLibrary() {
  std::error_code ec;
  fs::remove(cvregd::kOrvikLibraryPath, ec);
}

size_t LinesStartingWith(const std::string &prefix) {
  size_t n = 0;
  for (const cvtest::LogLine &line : CaptureLog::lines()) {
    if (line.priority == LOG_ERR && line.text.compare(0, prefix.size(), prefix) == 0) {
      ++n;
    }
  }
  return n;
}

// The stand-in's record of what its logger was handed.
std::vector<OrvikTestStatusRecord> Ring() {
  void *lib = dlopen(cvregd::kOrvikLibraryPath, RTLD_NOW | RTLD_NOLOAD);
  CHILD_CHECK(lib != nullptr);
  auto snapshot = reinterpret_cast<size_t (*)(OrvikTestStatusRecord *, size_t)>(
      dlsym(lib, "OrvikTestSnapshotStatusRing"));
  CHILD_CHECK(snapshot != nullptr);
  std::vector<OrvikTestStatusRecord> records(64);
  records.resize(snapshot(records.data(), records.size()));
  dlclose(lib);
  return records;
}

class StatusBuilder : public ::testing::Test {
protected:
  void SetUp() override {
    CV_REQUIRE_PRIVATE_MOUNTS();
    RemoveLibrary();
  }
  void TearDown() override {
    if (cvtest::PrivateMounts::entered()) {
      RemoveLibrary();
    }
  }
};

const char kNotInstalled[] = "CVRegD -main- The component manager is not installed (no "
                             "/opt/tolvar/corvane/lib64/liborvik.so): failures are not handed to "
                             "its logger\n";

// Without the library every call returns the word it built; the missing
// component manager is said once (at the daemon's start), never once per
// failed request. A library that is there but does not load is said in
// the loader's words, also once.
TEST_F(StatusBuilder, WithoutLibraryTheWordsAreLocalAndTheCauseIsSaidOnce) {
  cvtest::RunInChild([] {
    cvregd::StartStatusBuilder();
    CHILD_CHECK(CaptureLog::lines().size() == 1);
    CHILD_CHECK(CaptureLog::lines()[0].priority == LOG_ERR);
    CHILD_CHECK(CaptureLog::lines()[0].text == kNotInstalled);
    CHILD_CHECK(KsStatusBuild_log(3, 2033, 1, "regengine", 10, "RegOpenKeyExA") == 0xC7F10001u);
    CHILD_CHECK(KsStatusBuild_log(3, 2033, 11, "regengine", 11, "RegOpenKeyExA") == 0xC7F1000Bu);
    CHILD_CHECK(KsStatusBuild_log(3, 2042, 3, "regengine", 12, "X") == 0xC7FA0003u);
    CHILD_CHECK(CaptureLog::lines().size() == 1);
    CHILD_CHECK(cvregd::StatusBuilderLibraryHandle() == nullptr);
  });
  cvtest::RunInChild([] {
    // A process that never probed says it at its first failed call.
    CHILD_CHECK(KsStatusBuild_log(3, 2033, 1, "regengine", 10, "RegOpenKeyExA") == 0xC7F10001u);
    CHILD_CHECK(KsStatusBuild_log(3, 2033, 1, "regengine", 10, "RegOpenKeyExA") == 0xC7F10001u);
    CHILD_CHECK(CaptureLog::lines().size() == 1);
    CHILD_CHECK(CaptureLog::lines()[0].text == kNotInstalled);
  });
  cvtest::RunInChild([] {
    {
      std::ofstream junk(cvregd::kOrvikLibraryPath);
      junk << "not a shared object";
    }
    cvregd::StartStatusBuilder();
    CHILD_CHECK(KsStatusBuild_log(3, 2033, 5, "regengine", 1, "F") == 0xC7F10005u);
    CHILD_CHECK(LinesStartingWith("corvane:unable to dlopen orvik: ") == 1);
    CHILD_CHECK(CaptureLog::lines().size() == 1);
  });
}

TEST_F(StatusBuilder, OpensTheLibraryOnceItAppears) {
  cvtest::RunInChild([] {
    CHILD_CHECK(KsStatusBuild_log(3, 2033, 4, "client", 1, "CVRegOpenKeyExA") == 0xC7F10004u);
    CHILD_CHECK(CaptureLog::lines().size() == 1);

    Place(ORVIK_BUILT);
    CHILD_CHECK(KsStatusBuild_log(3, 2033, 7, "regengine", 321, "RegQueryValueExA") == 0xC7F10007u);
    CHILD_CHECK(KsStatusBuild_log(3, 2033, 9, "regengine", 322, "RegEnumKeyExA") == 0xC7F10009u);
    CHILD_CHECK(CaptureLog::lines().size() == 1); // no new line once the logger is found

    std::vector<OrvikTestStatusRecord> ring = Ring();
    CHILD_CHECK(ring.size() == 2);
    CHILD_CHECK(ring[0].severity == 3 && ring[0].facility == 2033 && ring[0].code == 7);
    CHILD_CHECK(ring[0].line == 321 && ring[0].word == 0xC7F10007u);
    CHILD_CHECK(std::strcmp(ring[0].file, "regengine") == 0);
    CHILD_CHECK(std::strcmp(ring[0].function, "RegQueryValueExA") == 0);
    CHILD_CHECK(ring[1].code == 9 && std::strcmp(ring[1].function, "RegEnumKeyExA") == 0);
    CHILD_CHECK(cvregd::StatusBuilderLoggerAddress() != nullptr);
  });
}

TEST_F(StatusBuilder, LibraryWithoutLoggerLogsOnlyOnce) {
  cvtest::RunInChild([] {
    Place(FAKE_ORVIK_NOLOG);
    for (int i = 0; i < 3; ++i) {
      CHILD_CHECK(KsStatusBuild_log(3, 2033, 5, "regengine", i, "F") == 0xC7F10005u);
    }
    CHILD_CHECK(LinesStartingWith("corvane:unable to dlsym corvane_master_log in orvik: ") == 1);
    CHILD_CHECK(CaptureLog::lines().size() == 1);
    CHILD_CHECK(cvregd::StatusBuilderLibraryHandle() != nullptr);
    CHILD_CHECK(cvregd::StatusBuilderLoggerAddress() == nullptr);
  });
}

TEST_F(StatusBuilder, ConcurrentFirstCallsShareOneHandle) {
  cvtest::RunInChild([] {
    Place(ORVIK_BUILT);
    constexpr int kThreads = 32;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<KSSTATUS> words(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (!go.load()) {
          std::this_thread::yield();
        }
        words[i] = KsStatusBuild_log(3, 2033, i + 1, "regengine", i, "worker");
      });
    }
    while (ready.load() != kThreads) {
      std::this_thread::yield();
    }
    go.store(true);
    for (std::thread &thread : threads) {
      thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
      CHILD_CHECK(words[i] == (0xC7F10000u | static_cast<unsigned>(i + 1)));
    }
    void *loaded = dlopen(cvregd::kOrvikLibraryPath, RTLD_NOW | RTLD_NOLOAD);
    CHILD_CHECK(loaded != nullptr && loaded == cvregd::StatusBuilderLibraryHandle());
    dlclose(loaded);
    CHILD_CHECK(Ring().size() == kThreads);
    CHILD_CHECK(CaptureLog::lines().empty());
  });
}

} // namespace

int main(int argc, char **argv) {
  // Before any thread starts: the namespace belongs to the calling thread.
  cvtest::PrivateMounts::enterFromMain(argc, argv, {kDataDir, kLibDir});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
