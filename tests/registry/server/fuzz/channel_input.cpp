// Whatever a client sends on a connection: the channel's header and payload
// reading, the worker hand-over and the dispatch of the requests to the fake
// engine. Each input is one connection; the daemon must end it (or answer
// it) and never crash, hang or read past what arrived.
#include "daemon.h"
#include "fake_engine.h"
#include "regengine.h"
#include "schannel.h"
#include "serverreq.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

// The daemon's own stop, at exit: the workers and channels that the inputs
// made are freed before the leak check looks (a long run makes the pool
// grow to its maximum).
void StopAtExit() {
  cvregd::ShutdownServerReqs();
  cvregd::ShutdownSChannels();
  RegUninitialize();
}

bool StartOnce() {
  fakeengine::UseControlDir("");
  if (RegInitialize() != 0 || cvregd::InitServerReqs() != 0)
    abort();
  atexit(StopAtExit);
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = StartOnce();
  (void)started;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    abort();
  cvregd::StartChannel(ends[0]);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break; // the daemon ended the connection early
    sent += static_cast<size_t>(n);
  }
  shutdown(ends[1], SHUT_WR);
  // Every reply, then the daemon's close; a connection left open is a hang.
  char sink[65536];
  for (;;) {
    pollfd p{ends[1], POLLIN, 0};
    int ready = poll(&p, 1, 20000);
    if (ready == 0)
      abort();
    if (ready < 0)
      continue;
    ssize_t n = recv(ends[1], sink, sizeof sink, 0);
    if (n <= 0)
      break;
  }
  close(ends[1]);
  return 0;
}
