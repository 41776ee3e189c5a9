#include "recvbuffer.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>

namespace cvreg {

RecvBuffer::Result RecvBuffer::readExact(int sock, char *buffer, size_t length) {
  size_t done = std::min(length, m_end - m_start);
  memcpy(buffer, m_buffer + m_start, done);
  m_start += done;
  while (done < length) {
    bool direct = length - done >= sizeof m_buffer;
    ssize_t n = direct ? recv(sock, buffer + done, length - done, MSG_WAITALL)
                       : recv(sock, m_buffer, sizeof m_buffer, 0);
    if (n == 0) {
      return Closed;
    }
    if (n < 0) {
      // MSG_WAITALL alone returns short when a signal arrives after part of
      // the data: go on until all is in, the peer closes or a real error.
      if (errno == EINTR) {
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
