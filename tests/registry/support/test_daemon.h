// A registry daemon for process tests, with the fake engine's control folder.
//
// TestDaemon starts DaemonProgram() (daemon_fixture.h): $CVREGD_PROGRAM when
// set, else the test daemon over the fake engine. A test that reads or sets
// the fake's controls sets `program` to FakeEngineDaemonProgram() first, so
// it keeps its fake when another daemon becomes the default.
//
// The daemon binds the fixed socket path: use it inside a private mount
// namespace (private_mounts.h). Threading: one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "fake_engine_control.h"

namespace cvregtest {

struct TestDaemon {
  std::string program = DaemonProgram();
  FakeControl control;
  std::unique_ptr<DaemonProcess> process;
  // Starts the daemon with extra options (such as "-m" for a larger worker
  // pool) and waits until it accepts connections; false when it could not
  // start (process->describe() tells why).
  bool start(const std::vector<std::string> &args = {});
  bool stop(); // SIGTERM and wait; true when it ended
};

} // namespace cvregtest
