/*
 * Runs the daemon as a child process: start() passes it the fake engine's control folder and waits
 * for readiness, stop() sends SIGTERM and waits.
 */
#include "test_daemon.h"

#include <chrono>

namespace cvregtest {

bool TestDaemon::start(const std::vector<std::string> &args) {
  process = std::make_unique<DaemonProcess>(program);
  if (!process->start(args, {{"CVREG_FAKE_ENGINE_DIR", control.dir()}}))
    return false;
  return process->waitReady();
}

bool TestDaemon::stop() {
  if (!process)
    return true;
  process->sigterm();
  bool ended = process->wait(std::chrono::seconds(30)).has_value();
  process.reset();
  return ended;
}

} // namespace cvregtest
