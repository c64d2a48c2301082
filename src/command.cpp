#include "command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flv_layout.hpp"
#include "input.hpp"
#include "output.hpp"

namespace {

const char *command_name = "";
const char *command_usage = "";

// "NAME: write error: %s\n", made once the name is known.
char write_message[64];

}  // namespace

void command_start(const char *name, const char *usage) {
  command_name = name;
  command_usage = usage;
  std::snprintf(write_message, sizeof write_message, "%s: write error: %%s\n", name);
}

bool command_help(int argc, char **argv) {
  if (argc != 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0))
    return false;
  output_open(write_message, 1);
  output_text(command_usage);
  output_close();
  return true;
}

void command_misused() {
  complain("%s", command_usage);
  std::_Exit(2);
}

void command_failed(const char *format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  fail(1, "%s: %s\n", command_name, message);
}

void command_note(const char *format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  complain("%s: %s\n", command_name, message);
}

int command_list(int argc, char **argv,
                 std::size_t (*examined)(const unsigned char *header, unsigned char first),
                 bool (*seen)(const tag_seen &tag), bool (*decodable)(const tag_seen &tag)) {
  if (command_help(argc, argv)) return 0;
  int at = 1;
  if (decodable && argc > 1 && std::strcmp(argv[1], "--decodable") == 0) {
    examined = start_bytes;
    seen = decodable;
    ++at;
  }
  // "-" alone is a file of that name; any other word starting with "-"
  // would be an option, and there are no others.
  const char *file = at < argc ? argv[at] : nullptr;
  if (argc > at + 1 || (file && file[0] == '-' && file[1] != '\0')) command_misused();
  if (file) {
    command_input(file);
    // Any file can be read (a FIFO, a device); a directory opens, but holds
    // no bytes to read.
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISDIR(st.st_mode))
      command_failed("%s: %s", file, std::strerror(EISDIR));
  }
  input_open(output_flush);
  command_output();
  start_walk();
  walk({kDataSizeMax, examined, nullptr, seen, nullptr});
  output_close();
  return 0;
}

namespace {

// FILE as command_file_input opened it.
const char *file_path = "";
std::uint64_t file_size;

}  // namespace

std::uint64_t command_file_input(const char *path) {
  // A closed standard output would be the next descriptor opened: FILE.
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0)
    fail(2, "%s: standard output is closed: send it to a file\n", command_name);
  // Opened without waiting, so that a FIFO is refused at once; the flag
  // means nothing to a regular file, and it is cleared all the same.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) command_failed("%s: %s", path, std::strerror(errno));
  struct stat in, out;
  if (fstat(fd, &in) != 0) command_failed("%s: %s", path, std::strerror(errno));
  if (!S_ISREG(in.st_mode)) command_failed("%s: not a regular file", path);
  if (fcntl(fd, F_SETFL, O_RDONLY) != 0) command_failed("%s: %s", path, std::strerror(errno));
  if (fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
    // `> FILE` emptied it before the command began; `>>` and `1<>` did not.
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (in.st_size == 0 && flags >= 0 && (flags & O_APPEND) == 0)
      fail(2,
           "%s: standard output is %s itself, which the shell emptied before %s ran: "
           "nothing more done; send it to another file\n",
           command_name, path, command_name);
    fail(2, "%s: standard output is %s itself: send it to another file\n", command_name, path);
  }
  if (fd != STDIN_FILENO) {
    if (dup2(fd, STDIN_FILENO) < 0) command_failed("%s: %s", path, std::strerror(errno));
    close(fd);
  }
  return command_file_opened(path);
}

std::uint64_t command_file_opened(const char *path) {
  file_path = path;
  // Its size as standard input says it, which the reading layer believes.
  struct stat in;
  if (fstat(STDIN_FILENO, &in) != 0) file_read_failed(errno);
  file_size = std::uint64_t(in.st_size);
  return file_size;
}

void file_read_failed(int error) { command_failed("%s: %s", file_path, std::strerror(error)); }

void file_holds_fewer() {
  // A file whose size still says it holds the bytes never held them; one
  // whose size went down was cut shorter while the run read it.
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == 0 && std::uint64_t(st.st_size) < file_size)
    command_failed("%s: cut short while it was copied", file_path);
  command_failed("%s: holds fewer bytes than its size says (%" PRIu64 ")", file_path, file_size);
}

std::size_t file_read_upto(unsigned char *bytes, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(STDIN_FILENO, bytes + got, n - got, off_t(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) file_read_failed(errno);
    if (r == 0) break;
    got += std::size_t(r);
  }
  return got;
}

void file_read(unsigned char *bytes, std::size_t n, std::uint64_t at) {
  if (file_read_upto(bytes, n, at) < n) file_holds_fewer();
}

void file_copy(std::uint64_t at, std::uint64_t n) {
  int error = 0;
  if (output_copy(STDIN_FILENO, at, n, &error) == n) return;
  if (error != 0) file_read_failed(error);
  file_holds_fewer();
}

void command_input(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) command_failed("%s: %s", path, std::strerror(errno));
  if (fd != STDIN_FILENO) {
    if (dup2(fd, STDIN_FILENO) < 0) command_failed("%s: %s", path, std::strerror(errno));
    close(fd);
  }
}

void command_output() { output_open(write_message, 1); }

std::size_t frame_bytes(const unsigned char *header, unsigned char first) {
  return header[kTagTypeAt] == kVideoTag && is_keyframe(first) ? frame_examined(first) : 1;
}

bool frame_tag(const tag_seen &tag) {
  return keyframe_tag(tag) && holds_frame(tag.body, tag.body_got);
}

namespace {

// What the last configuration tag walked said of the frames after it.
video_config config;

}  // namespace

std::size_t start_bytes(const unsigned char *header, unsigned char first) {
  return header[kTagTypeAt] == kVideoTag && is_keyframe(first)
             ? frame_examined(first, kStartExamined)
             : 1;
}

void start_walk() { config = video_config{}; }

bool start_keyframe(const tag_seen &tag) {
  if (!holds_frame(tag.body, tag.body_got)) {
    read_config(tag.body, tag.body_got, config);
    return false;
  }
  return starts_decoding(tag.body, tag.body_got, tag.body_got == tag.body_size, config);
}
