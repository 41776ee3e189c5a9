/*
 * Takes descriptors 0 to 2 in rising order, so each gap is filled before the next number is
 * tested.
 */
#include "stdfds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cvreg {

bool FillStandardDescriptors(unsigned *pClosed) {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    closed |= 1u << fd;
    // The lowest free number is fd itself: the ones below it are taken.
    int got = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (got < 0) {
      if (pClosed)
        *pClosed = closed;
      return false;
    }
    if (got != fd) {
      // The close below may change errno, so the failure of dup2 is kept here and put back before
      // returning.
      int error = 0;
      if (dup2(got, fd) != fd)
        error = errno;
      close(got);
      if (error) {
        errno = error;
        if (pClosed)
          *pClosed = closed;
        return false;
      }
    }
  }
  if (pClosed)
    *pClosed = closed;
  return true;
}

} // namespace cvreg
