// A stream socket: recv(2) with MSG_PEEK and MSG_DONTWAIT to look; the
// walked bytes taken on TCP with MSG_TRUNC, uncopied, and on a Unix socket
// spliced through a private pipe into the null sink, uncopied. The look
// never waits, so that it waits no longer than an exact read of the ask
// would, whatever the socket's low-water mark. Where the walk went
// kLargeJump bytes or more past the last look, the bytes up to the ask are
// taken before the look, as a read of the ask would take them, and the
// look is small.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "../wait.hpp"
#include "way.hpp"

namespace {

constexpr std::uint64_t kLargeJump = 65536;

struct {
  int through[2] = {-1, -1};  // a Unix socket's private pipe, on the way to
                              // the null sink, or -1: walked bytes are read
  int sink = -1;              // the null sink, or -1: walked bytes are read
  bool small_look = false;    // the next look is small: the walk jumped
} socket_way;

// A stream socket is looked into only where a peek starts where the input
// stands: where no peek offset is set, or where the socket has none at all
// (EOPNOTSUPP). One whose peek offset is set, or where the option is not
// known (ENOPROTOOPT, as under an emulator), is read exactly.
bool peeks_where_it_stands() {
  int type = 0, peek_offset = -1;
  socklen_t size = sizeof type;
  if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
    return false;
  size = sizeof peek_offset;
  if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PEEK_OFF, &peek_offset, &size) != 0)
    return errno == EOPNOTSUPP;
  return peek_offset < 0;
}

bool is_tcp() {
  int protocol = 0;
  socklen_t size = sizeof protocol;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 &&
         protocol == IPPROTO_TCP;
}

}  // namespace

bool socket_open(bool *tcp) {
  if (!peeks_where_it_stands()) return false;
  *tcp = is_tcp();
  // A Unix socket's private pipe holds a window's worth, so that one splice
  // takes as much as the walk has walked.
  if (!*tcp && private_pipe(socket_way.through)) {
    fcntl(socket_way.through[1], F_SETPIPE_SZ, int(kWindowSize));
    socket_way.sink = open_null_sink();
  }
  return true;
}

bool socket_takes_jump(std::uint64_t ask_at, std::uint64_t window_end) {
  socket_way.small_look = ask_at >= window_end + kLargeJump;
  return socket_way.small_look;
}

way_result socket_look(unsigned char *dst, std::size_t n) {
  const std::size_t size = socket_way.small_look && n <= kSmallLook ? kSmallLook : kWindowSize;
  way_result seen;
  ssize_t r;
  do r = recv(STDIN_FILENO, dst, size, MSG_PEEK | MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  if (r >= 0) {
    seen.bytes = std::uint64_t(r);
  } else if (call_refused(errno)) {
    // A socket that cannot be looked into (a vsock, a sandbox that refuses
    // the peek) is read from here on; nothing was taken by the look.
    seen.refused = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    // A stream socket reports a failure such as a reset once: it is kept.
    // Nothing there yet is no failure: the ask is read, which waits for it
    // alone.
    seen.error = errno;
  }
  return seen;
}

// A Unix socket's walked bytes are spliced into the private pipe and from
// there into the null sink, waiting for those a jump took unseen; bytes
// already off the socket when that fails are read out of the private pipe.
way_result socket_take(unsigned char *scratch, std::uint64_t n) {
  if (socket_way.through[0] >= 0 && socket_way.sink >= 0) {
    way_result took;
    const ssize_t r = splice_once(STDIN_FILENO, socket_way.through[1], at_most(n, kWindowSize));
    if (r >= 0) {
      took.bytes = std::uint64_t(r);
      std::size_t left = std::size_t(r);
      while (left > 0) {
        const ssize_t d = splice_once(socket_way.through[0], socket_way.sink, left);
        if (d <= 0) {
          took.error = read_fully(scratch, left, nullptr, socket_way.through[0]).error;
          break;
        }
        left -= std::size_t(d);
      }
      return took;
    }
    // Refused: the bytes are read. Any other failure is the input's.
    if (!call_refused(errno)) {
      took.error = errno;
      return took;
    }
    close(socket_way.through[0]);
    close(socket_way.through[1]);
    socket_way.through[0] = socket_way.through[1] = -1;
  }
  return exact_take(scratch, n);
}

// TCP drops the walked bytes uncopied.
way_result tcp_take(unsigned char *scratch, std::uint64_t n) {
  way_result took;
  ssize_t r;
  do r = recv(STDIN_FILENO, scratch, at_most(n, kWindowSize), MSG_TRUNC);
  while (r < 0 && io_again(STDIN_FILENO, POLLIN));
  if (r < 0) took.error = errno;
  took.bytes = r > 0 ? std::uint64_t(r) : 0;
  return took;
}
