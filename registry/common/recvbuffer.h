// Internal to the registry: exact reads from a stream socket through a small
// buffer, shared by the daemon's and the client's receive loops.
//
// Threading: one reader at a time; whoever hands the reading role to another
// thread must order the buffer's contents with that hand-over (a mutex).
#pragma once

#include <cstddef>

namespace cvreg {

class RecvBuffer {
public:
  enum Result { Complete, Closed, Failed };

  // Reads exactly `length` bytes from `sock` into `buffer`. A poll waits
  // for data (a thread asleep in it is not woken when the peer reads what
  // this side sent, as one asleep in recv is) and one recv takes in
  // whatever has arrived, so a header and a short payload behind it cost
  // two system calls; the rest of a payload of the buffer's size or more
  // goes straight into `buffer`. Closed when the peer closes first (or the
  // socket is shut down), Failed on a socket error (errno tells which); a
  // signal is no error.
  Result readExact(int sock, char *buffer, size_t length);

private:
  char m_buffer[4096];
  size_t m_start = 0;
  size_t m_end = 0;
};

} // namespace cvreg
