// The daemon as the tests run it: the daemon core over the fake engine.
#include "daemon.h"

#include <cstdlib>

int main(int argc, char **argv) {
  // A process test of a client that never reads its replies would otherwise
  // wait out the daemon's full send time-out; only this test daemon reads it.
  if (const char *limit = getenv("CVREGD_TEST_SEND_TIMEOUT_MS")) {
    int ms = atoi(limit);
    if (ms > 0)
      cvregd::sendTimeoutMs = ms;
  }
  return cvregd::CvregdMain(argc, argv);
}
