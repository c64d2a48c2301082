#include "wait.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <csignal>

namespace {

volatile std::sig_atomic_t ended;

}  // namespace

void waits_end() { ended = 1; }

bool io_again(int fd, short events) {
  if (ended) {
    errno = EINTR;
    return false;
  }
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  // The flags are read at the failure, not before: the descriptor is shared
  // with other processes, which may change them, and they stay as they are.
  const int not_ready = errno;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) {
    errno = not_ready;
    return false;
  }
  return wait_ready(fd, events);
}

bool wait_ready(int fd, short events) {
  if (ended) {
    errno = EINTR;
    return false;
  }
  pollfd p = {fd, events, 0};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR || ended) return false;
  return true;
}

bool call_refused(int error) {
  return error == EINVAL || error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}
