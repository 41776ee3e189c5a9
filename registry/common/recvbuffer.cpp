#include "recvbuffer.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>

namespace cvreg {

namespace {

// Sleeps until the socket has data, an end or an error. A thread asleep in
// recv on a stream socket is also woken whenever the peer reads what this
// side sent (the kernel's write-space wake-up shares the socket's queue and
// does not look at what the sleeper waits for), which cost every request a
// wake-up of the other side's receive thread, often on another core that
// must first come out of idle. poll's waiter is woken only for the events
// it asked for.
bool waitReadable(int sock) {
  pollfd entry{};
  entry.fd = sock;
  entry.events = POLLIN;
  for (;;) {
    int rc = poll(&entry, 1, -1);
    if (rc > 0) {
      // An end or an error is read (or failed) by the recv that follows.
      return true;
    }
    if (rc < 0 && errno != EINTR) {
      return false;
    }
  }
}

} // namespace

RecvBuffer::Result RecvBuffer::readExact(int sock, char *buffer, size_t length) {
  size_t done = std::min(length, m_end - m_start);
  memcpy(buffer, m_buffer + m_start, done);
  m_start += done;
  while (done < length) {
    bool direct = length - done >= sizeof m_buffer;
    // A receive loop mostly waits for the next message: poll first, which
    // returns at once when something has arrived.
    if (!direct && !waitReadable(sock)) {
      return Failed;
    }
    ssize_t n = direct ? recv(sock, buffer + done, length - done, MSG_WAITALL)
                       : recv(sock, m_buffer, sizeof m_buffer, MSG_DONTWAIT);
    if (n == 0) {
      return Closed;
    }
    if (n < 0) {
      // MSG_WAITALL alone returns short when a signal arrives after part of
      // the data: go on until all is in, the peer closes or a real error.
      // Nothing to read after all (another reader took it) waits again.
      if (errno == EINTR || (!direct && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        continue;
      }
      return Failed;
    }
    if (direct) {
      done += static_cast<size_t>(n);
    } else {
      size_t take = std::min(length - done, static_cast<size_t>(n));
      memcpy(buffer + done, m_buffer, take);
      done += take;
      m_start = take;
      m_end = static_cast<size_t>(n);
    }
  }
  return Complete;
}

} // namespace cvreg
