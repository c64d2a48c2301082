// The reading layer's window: it serves the walk's asks from what a way of
// reading looked at or read, keeps the input's position at the bytes the
// walk took, and settles the input at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../input.hpp"
#include "way.hpp"

namespace {

// The window holds what a look saw, or an ask read. Where the walk goes
// further than a look sees, over a body larger than flvkeys's limit, the
// walked bytes that the window does not hold are taken before the next
// look. Past its end the window has room for the zeros of an ask that the
// input cut short.
static_assert(kAskMax <= kWindowSize, "an ask fits in one look");
unsigned char window[kWindowSize + kAskMax];

// Bytes of the input, counted from where the run began.
// - The walk has been given [0, taken), and owes `skip` bytes after them
//   that it walks over without examining: they go with its next take.
// - The window holds [window_at, window_at + have), and
//   window_at <= taken <= window_at + have.
// - Standard input's position is at consumed. Bytes in [consumed, taken)
//   were walked but are not yet taken off the input. Where the window was
//   read rather than looked at, consumed is its end, which is past taken
//   only inside the ask that was read.
// - The last bytes the walk examined and got end at examined: a regular
//   file cut shorter under the walk never leaves its position behind them.
std::uint64_t taken, skip, window_at, have, consumed, examined;

// The input is over at window_at + have: a read returned 0 there, or failed
// there with `error`, or walked bytes could not be taken. Nothing past that
// point is asked for again, so that a terminal or a file still being
// written is not asked twice and a failed read is not repeated. The walk
// met the error once it asked for a byte at or past that point.
bool ended;
int error;
bool error_met;
// A take found the input shorter than the bytes walked (a file cut shorter
// under the walk, or the input's end where bytes were read): the input
// ends there, and nothing more is taken.
bool gone;

// Called before a call that may wait for input; null where no call waits.
void (*before_waiting)();

// How standard input is read, chosen once; a way that cannot go on becomes
// exact, with nothing taken by the call that found it out.
enum class Way { exact, file, pipe, socket, tcp };
Way way;

// The walk went this far past the window: it walked over a body so large
// that reading it would cost more than a call, and a regular file's look is
// a small one.
constexpr std::uint64_t kJumpForSmallLook = 16384;

// Looks from the walk's position into the window, for an ask of n: the bytes
// seen, an error kept for the walk, or a way that becomes exact. True where
// the look found nothing there yet, and more may come.
bool look(std::size_t n, bool jumped, std::uint64_t body) {
  way_result seen;
  switch (way) {
    case Way::file:
      seen = file_look(window, taken, n, jumped, body);
      break;
    case Way::pipe:
      seen = pipe_look(window, n);
      break;
    case Way::socket:
    case Way::tcp:
      seen = socket_look(window, n);
      break;
    case Way::exact:
      break;
  }
  have = seen.bytes;
  error = seen.error;
  if (seen.refused) way = Way::exact;
  return seen.not_yet;
}

// Where walked bytes go: nowhere unless set.
input_pass passing;

way_result take(std::uint64_t n) {
  if (passing.take) {
    way_result took;
    took.bytes = passing.take(consumed, n, &took.error);
    return took;
  }
  switch (way) {
    case Way::file:
      return file_take(window, consumed, n, examined);
    case Way::pipe:
      return pipe_take(window, n);
    case Way::socket:
      return socket_take(window, n);
    case Way::tcp:
      return tcp_take(window, n);
    case Way::exact:
      break;
  }
  return exact_take(window, n);
}

// Takes the walked bytes off standard input, so that its position is where
// the walk stands; false where some could not be taken: a take failed, and
// the input ends there, or a file was cut shorter. The window holds nothing
// the walk still needs while bytes are taken: a take may read into it.
bool consume() {
  if (gone) return consumed >= taken;
  while (consumed < taken) {
    const way_result took = take(taken - consumed);
    consumed += took.bytes;
    if (took.error != 0 || took.bytes == 0 || took.gone) {
      // An error held from a look further on stays, unless this take has
      // one of its own.
      if (took.error != 0) error = took.error;
      gone = took.gone;
      ended = true;
      return false;
    }
  }
  return true;
}

// Reads until the window holds n bytes, or the input ended or failed: a
// call that may wait, so the offsets found go out first.
void read_ask(std::size_t n) {
  if (before_waiting) before_waiting();
  way_result got;
  if (way == Way::file) {
    got = file_ask(window + have, window_at + have, n - std::size_t(have));
    got.bytes += have;
  } else {
    // The position is at the window's start: the bytes looked at are read
    // again with the rest of the ask.
    got = way == Way::pipe ? pipe_ask(window, n) : exact_ask(window, n);
    if (passing.read && got.bytes > 0) passing.read(window, std::size_t(got.bytes), window_at);
    consumed = window_at + got.bytes;
  }
  have = got.bytes;
  if (got.error != 0) error = got.error;
  ended = have < n;
}

// Makes the window hold the ask: the walk's skip and the next n bytes after
// it, or all the input has of them. Where the look saw fewer (a slow
// writer, a tag larger than the pipe holds, the end of the input), the
// walked bytes are taken and then just this ask is read, which waits for no
// byte beyond it; a pipe that held nothing yet is first waited for and
// looked into again. A regular file moves over skipped bytes without reading
// them, but for a short gap after the window that its way reads with the
// ask, and its position follows the walk only now and then.
void refill(std::size_t n) {
  const std::uint64_t ask_at = taken + skip;
  const std::uint64_t window_end = window_at + have;
  const bool jumped = ask_at >= window_end + kJumpForSmallLook;
  // What the walk walked over since its last ask.
  const std::uint64_t body = skip;
  bool gap_read = false;
  if (way == Way::file) {
    gap_read = !ended && error == 0 && ask_at > window_end &&
               file_reads_gap(window_end, ask_at - window_end, body);
    taken = gap_read ? window_end : ask_at;
    skip = ask_at - taken;
  } else {
    // Skipped bytes that the window does not hold are read with the ask,
    // where both fit in the window. Where they do not, and past a jump on a
    // pipe or a socket, they are taken before the look, which may wait for
    // them; the hook comes first, while a stop would still settle only what
    // the window holds. A pipe whose bytes are passed on (flvkeys-record)
    // takes no jump: bytes read with the ask are written from memory, which
    // keeps the pipe's writer waiting less than a splice into a file does.
    taken = ask_at > window_end ? window_end : ask_at;
    skip = ask_at - taken;
    const bool jump =
        !ended &&
        ((way == Way::pipe && !passing.take && pipe_takes_jump(ask_at, window_end)) ||
         ((way == Way::socket || way == Way::tcp) && socket_takes_jump(ask_at, window_end)));
    if (jump || (!ended && error == 0 && skip + n > kWindowSize)) {
      // A pipe that holds them all already does not wait.
      if (before_waiting && !(way == Way::pipe && pipe_holds(ask_at - consumed))) before_waiting();
      taken = ask_at;
      skip = 0;
    }
  }
  if ((way != Way::file || taken - consumed >= kFileMoveEvery) && !consume()) {
    // The walked bytes could not all be taken: the input ends where the walk
    // stands, and what the window held past it is no longer the input's.
    // Walked bytes past the window that never came are not walked, and not
    // asked for again.
    if (way != Way::file && taken > window_end) taken = consumed;
    window_at = taken;
    have = 0;
    return;
  }
  if (ended || error != 0) {
    // Nothing more comes: what the window holds past the walk moves to its
    // start, where the missing bytes can follow it as zeros. Bytes a regular
    // file's walk went over past the window's end were not there.
    if (taken > window_end) taken = window_end;
    const std::size_t left = std::size_t(window_end - taken);
    std::memmove(window, window + (taken - window_at), left);
    window_at = taken;
    have = left;
    ended = true;
    return;
  }
  const bool nothing_yet = look(std::size_t(skip) + n, jumped, body);
  window_at = taken;
  if (gap_read && (have < skip || error != 0)) {
    // The gap is read only for the kernel's read-ahead: where the look did
    // not get over it (a read error, the file's end), the ask is looked at
    // in its place, as though the gap had been walked over unread.
    taken = window_at = ask_at;
    skip = 0;
    error = 0;
    look(n, jumped, body);
  }
  if (way == Way::pipe && nothing_yet) {
    // A pipe that holds nothing yet is waited for, then looked into again:
    // a live writer's next bytes are seen as they come, in one look, where
    // the ask alone would be read and the rest looked at after it. A pipe
    // at its end is not waited for: a FIFO opened without waiting, that no
    // writer has opened yet, is never ready.
    if (before_waiting) before_waiting();
    if (pipe_wait())
      look(std::size_t(skip) + n, jumped, body);
    else
      error = errno;
  }
  if (have < skip + n && error == 0) read_ask(std::size_t(skip) + n);
  ended = ended || error != 0;
}

// Walks the skip as far as the window holds it: past that, the input ended.
void walk_skip() {
  const std::uint64_t window_end = window_at + have;
  taken = taken + skip < window_end ? taken + skip : window_end;
  skip = 0;
}

}  // namespace

void input_open(void (*waiting)()) {
  // A regular file that is looked into never makes the walk wait: any
  // other input may, and gets the hook before each read that may wait.
  before_waiting = waiting;
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) return;
  bool tcp = false;
  if (S_ISREG(st.st_mode) && file_open(st)) {
    way = Way::file;
    before_waiting = nullptr;
  } else if (S_ISFIFO(st.st_mode) && pipe_open()) {
    way = Way::pipe;
  } else if (S_ISSOCK(st.st_mode) && socket_open(&tcp)) {
    way = tcp ? Way::tcp : Way::socket;
  }
}

void input_pass_to(const input_pass &pass) { passing = pass; }

const unsigned char *input_take(std::size_t n) {
  // Most asks lie in the window, with the skip before them: one comparison,
  // and the walk goes on.
  const std::uint64_t ask_at = taken + skip;
  if (n > 0 && ask_at + n <= window_at + have) {
    skip = 0;
    taken = examined = ask_at + n;
    return window + (ask_at - window_at);
  }
  if (ask_at + n > window_at + have) refill(n);
  // The input may have ended inside the skip.
  walk_skip();
  const std::size_t got = at_most(window_at + have - taken, n);
  unsigned char *bytes = window + (taken - window_at);
  if (got < n) {
    std::memset(bytes + got, 0, n - got);
    if (error != 0) error_met = true;
  }
  taken += got;
  if (got > 0) examined = taken;
  return bytes;
}

void input_skip(std::uint64_t n) { skip += n; }

std::uint64_t input_taken() { return taken; }

int input_error() { return error_met ? error : 0; }

void input_settle() {
  // Settling never waits, as it may come from a stop met while the walk was
  // about to wait: bytes still owed by a skip are walked as far as the
  // window holds them, which the input had.
  walk_skip();
  // A take that fails here is met: the input is not where the walk stands.
  if (!consume()) error_met = true;
}

void input_rewind() {
  taken = skip = window_at = have = consumed = examined = 0;
  ended = error_met = gone = false;
  error = 0;
  file_rewind();
}
