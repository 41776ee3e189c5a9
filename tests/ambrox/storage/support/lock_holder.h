// Another process on a database's lock file: a child that tries the lock
// once, and a child that holds it until told to let go. Both lock the whole
// file with an open-file-description lock, which conflicts with the
// engine's lock on its first byte as another process's would.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_LOCK_HOLDER_H
#define TESTS_AMBROX_STORAGE_SUPPORT_LOCK_HOLDER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace storage_test {

// A child process that tries the lock file as another process would and
// reports through its exit status: 0 got it, 1 refused, 2 could not try.
inline int tryLockInChild(const std::string &lockPath) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
      _exit(2);
    }
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    _exit(fcntl(fd, F_OFD_SETLK, &lk) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// A child that holds the lock file until told to let go through a pipe.
struct LockHolder {
  pid_t pid = -1;
  int toChild = -1;
  bool start(const std::string &lockPath) {
    int fds[2], ready[2];
    if (pipe(fds) != 0 || pipe(ready) != 0) {
      return false;
    }
    pid = fork();
    if (pid == 0) {
      close(fds[1]);
      close(ready[0]);
      int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock lk = {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      char c = (fd >= 0 && fcntl(fd, F_OFD_SETLK, &lk) == 0) ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) {
        _exit(2);
      }
      if (read(fds[0], &c, 1) < 0) {
        _exit(2);
      }
      _exit(0);
    }
    close(fds[0]);
    close(ready[1]);
    toChild = fds[1];
    char c = 0;
    const bool ok = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    return ok;
  }
  void stop() {
    if (pid > 0) {
      char c = 'x';
      if (write(toChild, &c, 1) != 1) {
        kill(pid, SIGKILL);
      }
      close(toChild);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~LockHolder() { stop(); }
};

} // namespace storage_test

#endif
