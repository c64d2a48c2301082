// flvkeys-record [--room N] [--every SECONDS] FILE: copies the FLV stream
// on standard input to FILE and to standard output, as tee does, with an
// onMetaData in FILE that holds the seek index and the figures
// flvkeys-index writes, in room reserved for it, and fills it in place as
// the recording goes, so that FILE is seekable the moment the stream
// ends, and after a crash up to the last fill.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command.hpp"
#include "flv_layout.hpp"
#include "input.hpp"
#include "metadata.hpp"
#include "output.hpp"
#include "wait.hpp"
#include "walk.hpp"

namespace {

constexpr char kUsage[] =
    "usage: flvkeys-record [--room N] [--every SECONDS] FILE\n"
    "  copies the FLV stream on standard input to FILE and to standard output;\n"
    "  FILE's onMetaData holds the seek index and the figures flvkeys-index\n"
    "  writes, in room for N keyframes (by default as many as 262,144 bytes\n"
    "  hold), filled in place every SECONDS of the stream's time (default 10),\n"
    "  when the stream ends, and on SIGINT, SIGTERM and SIGHUP\n";

constexpr std::uint32_t kEveryDefault = 10;
constexpr std::uint32_t kMillisecondsPerSecond = 1000;

const char *path;
int file = -1;  // FILE, written at the places `place` gives

// The keyframe tags that hold a frame, front to back, at their offsets in
// FILE as if the head's onMetaData were not there, as index keeps them.
constexpr std::size_t kKeyframesMax =
    sizeof(void *) >= 8 ? std::size_t{1} << 24 : std::size_t{1} << 20;
keyframe keys[kKeyframesMax];
std::size_t key_count;
recording_times times;

// Where the input's bytes go in FILE. The header, [0, kHeaderSize), stays
// where it is. The first tag is held here whole until it is known: where it
// is onMetaData, its properties go into the head's, and its bytes nowhere
// else; any other first tag follows the head. The head's onMetaData, of
// head_size bytes, stands at kHeaderSize, and every byte after the first
// tag at its offset in the input plus shift.
constexpr std::uint64_t kHeldMax = kTagHeaderSize + kDataSizeMax + kBackPointerSize;
unsigned char held[kHeldMax];
std::uint64_t held_got;
std::uint64_t first_end;  // where the first tag ends (0: its header not yet in)
bool placed;              // the head is written, and shift known
bool first_is_metadata;
metadata_old old;
std::uint64_t head_size, shift;
std::size_t room;  // the entries the head holds
// The bytes of the first tag that FILE does not hold, where it is
// onMetaData, as the walk found it.
std::uint64_t dropped;

// The index's first entry, which flv.js passes over: the last tag before
// the first keyframe that stands after the head, a video configuration tag
// where there is one (each found: there is one), as flvkeys-index finds it.
index_lead leads;

// The head's onMetaData, composed here, and as FILE holds it: a fill
// writes, with one pwrite, the bytes up to the last that differs.
unsigned char head[kHeldMax], head_written[kHeldMax];
bool head_whole;  // head_written is what FILE holds

// What FILE holds whole: its bytes up to file_end, the keyframes before
// key_count and those times, as they stood once its last whole tag had
// been handed on.
struct whole_state {
  std::uint64_t file_end;
  std::size_t key_count;
  recording_times times;
};
whole_state whole;

// The tags the walk has seen whose bytes have not all been handed on yet,
// oldest first, each with where its body and its back-pointer end in the
// input, and what FILE holds whole once it is there. The walk goes ahead
// of the bytes handed on by what the reading layer has looked at but not
// taken: where more tags than this are pending, the walked bytes are
// settled first.
struct pending_tag {
  std::uint64_t body_end, end;
  std::size_t key_count;
  recording_times times;
};
constexpr std::size_t kPendingMax = 1024;
pending_tag pending[kPendingMax];
std::size_t pending_at, pending_count;
std::uint64_t passed;     // input bytes handed on so far
std::uint64_t file_size;  // how far FILE was written, the head's room too

// Fills: every `every` milliseconds of the stream's time (0: at the end
// alone), the next at next_fill.
std::uint32_t every = kEveryDefault * kMillisecondsPerSecond;
std::uint32_t last_fill_time, next_fill;
bool filled_once, thinned_said;

// Standard output: copied to while it takes the bytes; out_pipe: it is a
// pipe, which tee(2) fills directly, otherwise through out_through.
bool out_copy, out_pipe;
int out_through[2] = {-1, -1};
// The walked bytes' way off standard input, spliced where the kernel can.
int through[2] = {-1, -1};
bool splice_refused;
constexpr std::size_t kPiece = std::size_t{128} << 10;
unsigned char piece[kPiece];

// A signal that ends the recording, once FILE is filled; and whether the
// run is ending, so that the bytes the run's end settles go nowhere.
volatile std::sig_atomic_t stop_signal;
bool ending;

void on_signal(int sig) {
  stop_signal = sig;
  waits_end();
}

// The file offset of an input offset past the first tag.
std::uint64_t in_file(std::uint64_t at) { return at + shift; }

void place_first();

// FILE holds the input's bytes up to `at`: the tags that ends are whole.
void whole_up_to(std::uint64_t at) {
  while (placed && pending_count > 0 && pending[pending_at].end <= at) {
    const pending_tag &t = pending[pending_at];
    whole = {in_file(t.end), t.key_count, t.times};
    pending_at = (pending_at + 1) % kPendingMax;
    --pending_count;
  }
}

// The input's bytes up to `at` are handed on.
void handed_on(std::uint64_t at) {
  passed = at;
  if (!placed) place_first();
  whole_up_to(passed);
}

[[noreturn]] void file_failed(int error);

// FILE's data goes to the disk as it comes, every kWritebackEvery bytes
// (sync_file_range(2), which waits for nothing), so that a fill's
// fdatasync finds little left to write.
constexpr std::uint64_t kWritebackEvery = std::uint64_t{1} << 20;
std::uint64_t written_back;

void wrote_to(std::uint64_t end) {
  file_size = end;
  if (file_size - written_back < kWritebackEvery) return;
  sync_file_range(file, off_t(written_back), off_t(file_size - written_back),
                  SYNC_FILE_RANGE_WRITE);
  written_back = file_size;
}

void file_write(const unsigned char *bytes, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t r = pwrite(file, bytes, n, off_t(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) file_failed(r < 0 ? errno : ENOSPC);
    bytes += r;
    at += std::uint64_t(r);
    n -= std::size_t(r);
    if (at > file_size) wrote_to(at);
  }
}

// Standard output's failure: its reader gone (EPIPE), or a stop asked while
// it waited, ends the copy to it and nothing else; any other failure ends
// the run.
[[noreturn]] void out_failed(int error);
void out_lost(int error) {
  out_copy = false;
  if (error != EPIPE && !(error == EINTR && stop_signal)) out_failed(error);
}

void out_write(const unsigned char *bytes, std::size_t n) {
  while (out_copy && n > 0) {
    const ssize_t r = write(STDOUT_FILENO, bytes, n);
    if (r > 0) {
      bytes += r;
      n -= std::size_t(r);
    } else if (r == 0 || !io_again(STDOUT_FILENO, POLLOUT)) {
      out_lost(r == 0 ? EIO : errno);
    }
  }
}

// Where the next of the input's bytes from `at` go: *run of them from there
// go the same way; FILE at the offset returned, or into held (kHeld).
constexpr std::uint64_t kHeld = UINT64_MAX;
std::uint64_t place(std::uint64_t at, std::uint64_t *run) {
  if (at < kHeaderSize) {
    *run = kHeaderSize - at;
    return at;
  }
  if (!placed) {
    // The first tag's header tells where it ends.
    *run = first_end > 0 ? first_end - at : kHeaderSize + kTagHeaderSize - at;
    return kHeld;
  }
  *run = UINT64_MAX;
  return in_file(at);
}

// Bytes at `at` in the input, in memory, handed on.
void hand_on(const unsigned char *bytes, std::size_t n, std::uint64_t at) {
  out_write(bytes, n);
  while (n > 0) {
    std::uint64_t run;
    const std::uint64_t to = place(at, &run);
    const std::size_t k = run < n ? std::size_t(run) : n;
    if (to == kHeld) {
      std::memcpy(held + held_got, bytes, k);
      held_got += k;
    } else {
      file_write(bytes, k, to);
    }
    bytes += k;
    at += k;
    n -= k;
    handed_on(at);
  }
}

// Reads n bytes out of the pipe fd into dst.
bool read_pipe(int fd, unsigned char *dst, std::size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, dst, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    dst += r;
    n -= std::size_t(r);
  }
  return true;
}

// Bytes at `at` in the input, the first n that `through` holds, handed on:
// tee(2) to standard output, then spliced to their place in FILE.
void hand_on_spliced(std::size_t n, std::uint64_t at) {
  while (n > 0) {
    std::size_t k = n;
    if (out_copy) {
      const int to = out_pipe ? STDOUT_FILENO : out_through[1];
      const ssize_t r = tee(through[0], to, n, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN) && io_again(STDOUT_FILENO, POLLOUT))
        continue;
      if (r <= 0) {
        // Refused, or standard output failed: its bytes go through memory,
        // where the failure shows.
        const std::size_t m = n < kPiece ? n : kPiece;
        if (!read_pipe(through[0], piece, m)) file_failed(EIO);
        hand_on(piece, m, at);
        at += m;
        n -= m;
        continue;
      }
      k = std::size_t(r);
      for (std::size_t left = k; !out_pipe && out_copy && left > 0;) {
        const ssize_t w = splice(out_through[0], nullptr, STDOUT_FILENO, nullptr, left, 0);
        if (w > 0)
          left -= std::size_t(w);
        else if (w == 0 || !io_again(STDOUT_FILENO, POLLOUT))
          out_lost(w == 0 ? EIO : errno);
      }
      // What standard output did not take is dropped.
      int left = 0;
      while (!out_pipe && !out_copy && ioctl(out_through[0], FIONREAD, &left) == 0 && left > 0)
        read_pipe(out_through[0], piece, std::size_t(left) < kPiece ? std::size_t(left) : kPiece);
    }
    // The k bytes teed go to their places.
    while (k > 0) {
      std::uint64_t run;
      const std::uint64_t to = place(at, &run);
      const std::size_t m = run < k ? std::size_t(run) : k;
      if (to == kHeld) {
        if (!read_pipe(through[0], held + held_got, m)) file_failed(EIO);
        held_got += m;
      } else {
        loff_t off = loff_t(to);
        for (std::size_t left = m; left > 0;) {
          const ssize_t w = splice(through[0], nullptr, file, &off, left, 0);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && call_refused(errno)) {
            // FILE cannot take a splice: read and written.
            const std::size_t r = left < kPiece ? left : kPiece;
            if (!read_pipe(through[0], piece, r)) file_failed(EIO);
            file_write(piece, r, std::uint64_t(off));
            off += loff_t(r);
            left -= r;
            continue;
          }
          if (w <= 0) file_failed(w < 0 ? errno : ENOSPC);
          left -= std::size_t(w);
          if (std::uint64_t(off) > file_size) wrote_to(std::uint64_t(off));
        }
      }
      at += m;
      k -= m;
      n -= m;
      handed_on(at);
    }
  }
}

// Walked bytes taken off standard input: spliced through the private pipe
// where the kernel can, read otherwise.
// Where standard input is a pipe and nothing is copied to standard output,
// the bytes past the first tag are spliced from it into FILE directly: one
// call, where a socket or a file takes two. A pipe's read fails for no
// reason of its own, so a failure is FILE's.
bool direct;
// Standard input is a pipe: its splices never wait, poll(2) does, which a
// stop ends however close before the wait it came; a socket's splice waits
// itself, as its receive timeout and low-water mark say.
bool in_pipe;

std::uint64_t pass_direct(std::uint64_t at, std::size_t asked, int *error) {
  loff_t off = loff_t(in_file(at));
  for (;;) {
    const ssize_t r = splice(STDIN_FILENO, nullptr, file, &off, asked, SPLICE_F_NONBLOCK);
    if (r > 0) {
      wrote_to(std::uint64_t(off));
      handed_on(at + std::uint64_t(r));
      return std::uint64_t(r);
    }
    if (r == 0) return 0;
    if (call_refused(errno)) {
      direct = false;
      return 0;
    }
    if (errno == EAGAIN || errno == EINTR) {
      if (io_again_unblocked(STDIN_FILENO, POLLIN)) continue;
      *error = errno;
      return 0;
    }
    file_failed(errno);
  }
}

std::uint64_t pass_take(std::uint64_t at, std::uint64_t n, int *error) {
  // A run that is ending settles its input: those bytes go nowhere.
  if (ending) return 0;
  // Up to the first tag's end, which is held: the bytes held are read out of
  // the private pipe just as many as were spliced in, since on a packet-mode
  // pipe (written with O_DIRECT) a read shorter than a packet drops the rest
  // of it, and a splice carries the packets' bounds along.
  std::uint64_t run;
  place(at, &run);
  const std::size_t asked = std::size_t(std::min({n, run, std::uint64_t(kPiece)}));
  if (direct && placed && !out_copy) {
    const std::uint64_t r = pass_direct(at, asked, error);
    if (r > 0 || direct) return r;
  }
  for (;;) {
    const ssize_t r = splice_refused ? read(STDIN_FILENO, piece, asked)
                                     : splice(STDIN_FILENO, nullptr, through[1], nullptr, asked,
                                              in_pipe ? SPLICE_F_NONBLOCK : 0);
    if (r > 0) {
      if (splice_refused)
        hand_on(piece, std::size_t(r), at);
      else
        hand_on_spliced(std::size_t(r), at);
      return std::uint64_t(r);
    }
    if (r == 0) return 0;
    if (!splice_refused && call_refused(errno)) {
      splice_refused = true;
      continue;
    }
    const bool again = in_pipe && !splice_refused ? io_again_unblocked(STDIN_FILENO, POLLIN)
                                                  : io_again(STDIN_FILENO, POLLIN);
    if (!again) {
      *error = errno;
      return 0;
    }
  }
}

void pass_read(const unsigned char *bytes, std::size_t n, std::uint64_t at) {
  if (!ending) hand_on(bytes, n, at);
}

// Composes the head's onMetaData for what FILE holds whole, up to
// file_end, and writes it in place: FILE's data made to last first, then
// the head, with one pwrite, made to last too.
void fill(std::size_t count, const recording_times &described, std::uint64_t file_end) {
  metadata_new about = {};
  about.old = first_is_metadata ? &old : nullptr;
  about.header = first_is_metadata ? held : nullptr;
  about.keyframes = keys;
  about.count = count;
  lead_describe(leads, about);
  about.at = kHeaderSize;
  about.out_size = file_end - head_size;
  about.padded_to = head_size;
  times_describe(described, about);
  const metadata_plan plan = metadata_size(about);
  if (plan.tag_size != head_size) command_failed("%s: the index does not fit its room", path);
  if (plan.kept < count && !thinned_said) {
    complain(
        "flvkeys-record: %s: more keyframes than the room for %zu: the index thinned to "
        "its room\n",
        path, room);
    thinned_said = true;
  }
  metadata_compose(about, plan, head);
  // The bytes up to the last that differs from what FILE holds: the room
  // after the index stays as it was, passed over a page at a time.
  std::size_t changed = std::size_t(head_size);
  constexpr std::size_t kPage = 4096;
  while (head_whole && changed >= kPage &&
         std::memcmp(head + changed - kPage, head_written + changed - kPage, kPage) == 0)
    changed -= kPage;
  while (head_whole && changed > 0 && head[changed - 1] == head_written[changed - 1]) --changed;
  if (fdatasync(file) != 0) file_failed(errno);
  file_write(head, changed, kHeaderSize);
  if (fdatasync(file) != 0) file_failed(errno);
  std::memcpy(head_written, head, changed);
  head_whole = true;
}

// The first tag, held whole (or the input ended inside it, or before it):
// the head is reserved and written, then the tag follows it unless it is
// onMetaData, whose properties the head keeps.
void place_first() {
  if (first_end == 0 && held_got >= kTagHeaderSize)
    first_end = kHeaderSize + kTagHeaderSize + ui24_ulong(held + kDataSizeAt) + kBackPointerSize;
  const bool whole_tag = first_end > 0 && kHeaderSize + held_got >= first_end;
  if (!whole_tag && !ending) return;
  first_is_metadata = whole_tag && held[kTagTypeAt] == kScriptTag &&
                      is_metadata(held + kTagHeaderSize, std::size_t(held_got - kTagHeaderSize));
  const std::uint64_t first_size = first_end - kHeaderSize;
  if (first_is_metadata)
    metadata_read(old, held + kTagHeaderSize, std::size_t(ui24_ulong(held + kDataSizeAt)), path,
                  kHeaderSize);
  metadata_new about = {};
  about.old = first_is_metadata ? &old : nullptr;
  if (room == 0) {
    // As many entries as a body within flvkeys's limit holds.
    const std::uint64_t two = metadata_reserved(about, 2);
    const std::uint64_t entry = metadata_reserved(about, 3) - two;
    const std::uint64_t limit = kTagHeaderSize + kBodyLimit + kBackPointerSize;
    room = two < limit ? std::size_t(2 + (limit - two) / entry) : 2;
  }
  head_size = metadata_reserved(about, room);
  if (head_size - kTagHeaderSize - kBackPointerSize > kDataSizeMax)
    command_failed("%s: room for %zu keyframes makes onMetaData too large for a tag", path, room);
  if (head_size - kTagHeaderSize - kBackPointerSize > kBodyLimit)
    complain("flvkeys-record: %s: its onMetaData holds %" PRIu64 " bytes, over the %" PRIu64
             " that flvkeys reads\n",
             path, head_size - kTagHeaderSize - kBackPointerSize, kBodyLimit);
  shift = head_size - (first_is_metadata ? first_size : 0);
  placed = true;
  whole.file_end = kHeaderSize + head_size;
  file_size = file_size > whole.file_end ? file_size : whole.file_end;
  if (!first_is_metadata) file_write(held, std::size_t(held_got), kHeaderSize + head_size);
  fill(0, {}, kHeaderSize + head_size + (first_is_metadata ? 0 : held_got));
}

// A keyframe's first bytes tell whether it holds a frame that a decoder
// can start at, a script tag's whether it is onMetaData; an audio tag's,
// or any other video tag's, whether it holds frames, which the figures
// count, or configures the video: as flvkeys-index reads them.
std::size_t examined(const unsigned char *header, unsigned char first) {
  const unsigned char type = header[kTagTypeAt];
  return type == kScriptTag ? kMetadataNameSize
                            : std::max(start_bytes(header, first), media_examined(type, first));
}

bool seen(const tag_seen &tag) {
  if (pending_count == kPendingMax) input_settle();
  if (stop_signal) return false;
  const unsigned char type = tag.header[kTagTypeAt];
  const std::uint32_t time = tag_time(tag.header);
  // The first tag's bytes may not all be handed on yet: whether it is
  // onMetaData, which moves the offsets after it, is known here first.
  if (tag.offset == kHeaderSize) {
    first_is_metadata = type == kScriptTag && is_metadata(tag.body, tag.body_got);
    if (first_is_metadata) dropped = kTagHeaderSize + tag.body_size + kBackPointerSize;
  }
  const bool timed = type == kAudioTag || type == kVideoTag;
  if (timed && every > 0 && (!filled_once || time >= next_fill || time < last_fill_time)) {
    // The input taken up to here goes to FILE: the tags before this one
    // are whole there.
    if (filled_once) input_settle();
    if (filled_once && placed) fill(whole.key_count, whole.times, whole.file_end);
    filled_once = true;
    last_fill_time = time;
    next_fill = time + every;
  }
  // Past onMetaData, whose bytes FILE does not hold, as if the head were
  // not there either.
  const keyframe k = {tag.offset - dropped, time};
  // start_tag sees every keyframe tag, in order: a configuration tells it
  // how the frames after it are read.
  const bool frame = start_tag(tag);
  if (key_count == 0 && !frame && !(first_is_metadata && tag.offset == kHeaderSize))
    lead_count(leads, k, type == kVideoTag && configures_video(tag.body, tag.body_got));
  times_count(times, tag, time);
  if (frame) {
    if (key_count == kKeyframesMax)
      command_failed("%s: more than %zu keyframes, the most this index holds", path, kKeyframesMax);
    keys[key_count++] = k;
  }
  const std::uint64_t body_end = tag.offset + kTagHeaderSize + tag.body_size;
  pending[(pending_at + pending_count++) % kPendingMax] = {body_end, body_end + kBackPointerSize,
                                                           key_count, times};
  return true;
}

// The last fill: the tag the walk stood at counts where it came whole.
void fill_last() {
  if (!placed) {
    // The input ended before its first tag was whole: it follows the head
    // as it stands.
    if (passed < kHeaderSize) return;
    place_first();
  }
  // A last tag whose body came whole counts, without its back-pointer too.
  const whole_state *last = &whole;
  whole_state body_whole;
  if (pending_count > 0 && pending[pending_at].body_end <= passed) {
    const pending_tag &t = pending[pending_at];
    body_whole = {file_size, t.key_count, t.times};
    last = &body_whole;
  }
  fill(last->key_count, last->times, file_size);
}

[[noreturn]] void finish_on_signal() {
  // The tag the walk stopped in is left to the input: FILE ends with the
  // tags before it.
  if (!placed && passed >= kHeaderSize) place_first();
  if (placed) {
    if (file_size > whole.file_end && ftruncate(file, off_t(whole.file_end)) == 0)
      file_size = whole.file_end;
    fill(whole.key_count, whole.times, file_size);
  }
  std::signal(stop_signal, SIG_DFL);
  raise(stop_signal);
  std::_Exit(128 + stop_signal);
}

void file_failed(int error) {
  // FILE keeps its whole tags, described; where that fails too, its
  // message is the one given.
  if (!ending && placed) {
    ending = true;
    // The tags that ended in what FILE took are whole.
    if (file_size >= shift) whole_up_to(file_size - shift);
    if (ftruncate(file, off_t(whole.file_end)) != 0) file_failed(errno);
    file_size = whole.file_end;
    fill(whole.key_count, whole.times, whole.file_end);
  }
  ending = true;
  command_failed("%s: %s", path, std::strerror(error));
}

void out_failed(int error) {
  ending = true;
  fill_last();
  command_failed("write error: %s", std::strerror(error));
}

void read_failed(int error) {
  ending = true;
  if (stop_signal) finish_on_signal();
  fill_last();
  die("Fatal: Cannot read standard input: %s\n", std::strerror(error));
}

bool is_null_device(const struct stat &st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// A count of the call's: digits alone, within limit.
bool count_of(const char *s, std::uint64_t limit, std::uint64_t *n) {
  if (*s == '\0') return false;
  *n = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    *n = *n * 10 + std::uint64_t(*s - '0');
    if (*n > limit) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  command_start("flvkeys-record", kUsage);
  if (command_help(argc, argv)) return 0;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    std::uint64_t n;
    if (std::strcmp(argv[i], "--room") == 0 && count_of(argv[i + 1], kKeyframesMax, &n) && n >= 2)
      room = std::size_t(n);
    else if (std::strcmp(argv[i], "--every") == 0 &&
             count_of(argv[i + 1], UINT32_MAX / kMillisecondsPerSecond, &n))
      every = std::uint32_t(n) * kMillisecondsPerSecond;
    else
      command_misused();
  }
  if (i + 1 != argc || (argv[i][0] == '-' && argv[i][1] != '\0')) command_misused();
  path = argv[i];
  if (isatty(STDOUT_FILENO) == 1)
    fail(2, "flvkeys-record: standard output is a terminal: send it to a file or /dev/null\n");

  // A closed standard output would be the next descriptor opened: FILE.
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0)
    fail(2, "flvkeys-record: standard output is closed: send it to a file or /dev/null\n");
  file = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (file < 0) command_failed("%s: %s", path, std::strerror(errno));
  struct stat st, in, out;
  if (fstat(file, &st) != 0) command_failed("%s: %s", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) command_failed("%s: not a regular file", path);
  if (fstat(STDIN_FILENO, &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
    fail(2, "flvkeys-record: standard input is %s itself: record into another file\n", path);
  const bool out_open = fstat(STDOUT_FILENO, &out) == 0;
  if (out_open && out.st_dev == st.st_dev && out.st_ino == st.st_ino)
    fail(2, "flvkeys-record: standard output is %s itself: send it to another file\n", path);
  if (ftruncate(file, 0) != 0) command_failed("%s: %s", path, std::strerror(errno));

  // Standard output gets every byte, but where it is the null device.
  out_copy = out_open && !is_null_device(out);
  out_pipe = out_open && S_ISFIFO(out.st_mode);
  if (out_copy && !out_pipe && pipe2(out_through, O_CLOEXEC) != 0)
    command_failed("%s", std::strerror(errno));
  if (pipe2(through, O_CLOEXEC) != 0 || !waits_end_prepare())
    command_failed("%s", std::strerror(errno));
  in_pipe = direct = fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode);
  // A reader of standard output that goes away ends the copy to it, not
  // the recording.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop = {};
  stop.sa_handler = on_signal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGHUP, &stop, nullptr);

  input_open(nullptr);
  input_pass_to({pass_take, pass_read});
  start_walk();
  command_output();
  walk({kDataSizeMax, examined, nullptr, seen, read_failed});
  ending = true;
  if (stop_signal) finish_on_signal();
  fill_last();
  if (close(file) != 0) command_failed("%s: %s", path, std::strerror(errno));
  return 0;
}
