// Inside the reading layer: what the window asks of each way of reading
// standard input, and the calls the ways share. Each way keeps its own
// state in its own file and changes nothing else: what the window needs to
// know comes back from each call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "../flv_layout.hpp"

// The most a look sees, a take moves and an ask reads in one go: a body at
// flvkeys's limit, its back-pointer and the header of the tag after it, so
// that flvkeys's walk finds each tag in one look.
constexpr std::size_t kWindowSize = kBodyLimit + kBackPointerSize + kTagHeaderSize;

// A small look: a page, where the walk has just walked over a body larger
// than the last look held. A look of a whole window there would copy or
// read the next body too.
constexpr std::size_t kSmallLook = 4096;

// What one call of a way did. A look never waits and takes nothing; an ask
// reads the bytes the walk asks for, waiting for them; a take moves walked
// bytes off standard input. Each moves fewer bytes than asked for only where
// the input ended or a call failed; a failure that may be waited out is
// retried, one that is final comes back as error.
struct way_result {
  std::uint64_t bytes = 0;  // seen, read or taken
  int error = 0;            // the errno value of a final failure, or 0
  bool gone = false;        // a take: the input is shorter than the bytes
                            // walked, and ends where these end
  bool refused = false;     // a look: this way cannot look, and nothing was
                            // taken; from here on every ask is read exactly
  bool not_yet = false;     // a look: nothing there yet, and a writer may
                            // still send more: not the input's end
};

// --- Calls the ways share (calls.cpp).

std::size_t at_most(std::uint64_t n, std::size_t limit);

// Reads up to n bytes of fd (standard input unless given) into dst from its
// position, or with pread(2) from the file position at, which moves
// nothing: fewer only where the input ends or a read fails.
way_result read_fully(unsigned char *dst, std::size_t n, const off_t *at = nullptr,
                      int fd = STDIN_FILENO);

// One splice(2) of up to n bytes from in to out, made again when
// interrupted, and waited for where in is non-blocking and not ready, as a
// read is; -1 where it failed, errno saying why (EINVAL: refused).
ssize_t splice_once(int in, int out, std::size_t n);

// Where walked bytes are dropped uncopied: /dev/null, opened without
// waiting (a FIFO there never holds the run) and used only if it is the
// null device, so that the input never lands in a file that stands in its
// place. -1 where it is not: the bytes are read instead.
int open_null_sink();

// --- Exact reads (exact.cpp): a terminal, a device, a datagram socket, a
// regular file that says it holds nothing, and every way that cannot go on
// its own. No look: every ask is one exact read.

way_result exact_ask(unsigned char *dst, std::size_t n);

// Reads walked bytes into scratch, as many as it holds, for a way that
// cannot take them otherwise.
way_result exact_take(unsigned char *scratch, std::uint64_t n);

// --- A regular file whose size says it holds bytes (file.cpp): pread(2)
// what the walk examines; the position moved over the walked bytes.

// The position moves over walked bytes only every kFileMoveEvery of them,
// and when the input is settled, so that large tags cost a call or two.
constexpr std::uint64_t kFileMoveEvery = std::uint64_t{64} << 20;

// Whether standard input can be read this way.
bool file_open(const struct stat &st);

// One call from the walk's position `at` (counted from where the run
// began) into dst, which holds kWindowSize bytes, for an ask of n; jumped:
// the walk has walked over a body that the last look did not hold; body:
// the bytes it walked over since its last ask.
way_result file_look(unsigned char *dst, std::uint64_t at, std::size_t n, bool jumped,
                     std::uint64_t body);

// Whether the look at an ask `gap` bytes past a window that ends at
// window_end, after the walk walked over `body`, reads from window_end, the
// gap with the ask: where looks are whole windows after one found its pages
// not cached, so that each read follows the one before, as read-ahead wants.
bool file_reads_gap(std::uint64_t window_end, std::uint64_t gap, std::uint64_t body);

// Reads n bytes at `at` into dst.
way_result file_ask(unsigned char *dst, std::uint64_t at, std::size_t n);

// Takes n bytes from `at`, where the position stands; examined: where the
// last bytes the walk examined and got end, which a file cut shorter under
// the walk never leaves the position behind. scratch: for reading them.
way_result file_take(unsigned char *scratch, std::uint64_t at, std::uint64_t n,
                     std::uint64_t examined);

// Moves the position back to where the run began.
void file_rewind();

// --- A pipe or FIFO (pipe.cpp): tee(2) into a private pipe to look; taken
// with splice(2) into the null sink; an ask spliced through the private
// pipe.

bool pipe_open();

// Whether the walk, asking at ask_at past a window that ends at window_end,
// takes the bytes up to there before the look, which may wait for them.
// Sets the next look's size.
bool pipe_takes_jump(std::uint64_t ask_at, std::uint64_t window_end);

// Whether the pipe holds n bytes or more, which a take moves without waiting.
bool pipe_holds(std::uint64_t n);

// Waits until the pipe holds a byte, or its writers are gone, after a look
// that found nothing there yet: false where the wait was ended or failed,
// errno saying why.
bool pipe_wait();

// Looks into the pipe, for an ask of n, as much as dst's kWindowSize bytes
// hold.
way_result pipe_look(unsigned char *dst, std::size_t n);

way_result pipe_ask(unsigned char *dst, std::size_t n);

way_result pipe_take(unsigned char *scratch, std::uint64_t n);

// --- A stream socket (socket.cpp): recv(2) with MSG_PEEK to look; taken on
// a Unix socket by splice(2) through a private pipe into the null sink, on
// TCP with MSG_TRUNC. Asks are exact reads.

// Whether standard input is a stream socket that can be looked into, and
// whether it is TCP.
bool socket_open(bool *tcp);

// Whether the walk, asking at ask_at past a window that ends at window_end,
// takes the bytes up to there before the look, which may wait for them.
// Sets the next look's size.
bool socket_takes_jump(std::uint64_t ask_at, std::uint64_t window_end);

// Looks into the socket, for an ask of n, as much as dst's kWindowSize
// bytes hold.
way_result socket_look(unsigned char *dst, std::size_t n);

way_result socket_take(unsigned char *scratch, std::uint64_t n);

way_result tcp_take(unsigned char *scratch, std::uint64_t n);
