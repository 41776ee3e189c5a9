// Test-side handle on the fake engine's control folder (fake_engine.h): the
// rules a test sets, and the counts and call lines the fake writes back. Works
// the same for a fake inside a daemon process and for one in the test's own
// process (point it at dir() with fakeengine::UseControlDir).
#ifndef CV_TESTS_REGISTRY_FAKE_ENGINE_CONTROL_H
#define CV_TESTS_REGISTRY_FAKE_ENGINE_CONTROL_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cvregtest {

class FakeControl {
public:
  // Makes a fresh control folder under $TMPDIR (or /tmp); removed again by
  // the destructor.
  FakeControl();
  ~FakeControl();
  FakeControl(const FakeControl &) = delete;
  FakeControl &operator=(const FakeControl &) = delete;

  const std::string &dir() const { return m_dir; }

  // Replaces the rules at once (written aside, then renamed into place).
  void setRules(const std::string &text);

  // Calls per operation and calls waiting at a block rule, as last written.
  std::map<std::string, uint64_t> counts() const;
  uint64_t count(const std::string &op) const;
  uint64_t waiting(const std::string &op) const;

  // The call lines written so far.
  std::vector<std::string> calls() const;

  // Polls every few milliseconds until done() holds; false on time-out.
  static bool waitFor(const std::function<bool()> &done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
  std::string m_dir;
};

} // namespace cvregtest

#endif
