// What the commands beside flvkeys share: their call, their input and their
// own stops. Each command is a page: its usage text, its plan for the walk,
// and its main.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flv_layout.hpp"
#include "walk.hpp"

// Names the running command ("flvkeys-past") and its usage text, which
// --help prints. Called first in main.
void command_start(const char *name, const char *usage);

// Whether the call is `NAME --help` (or -h): then the usage is on standard
// output, and main returns 0.
bool command_help(int argc, char **argv);

// A wrong call: the usage on standard error, status 2.
[[noreturn]] void command_misused();

// A failure of the command's own: "NAME: " and the message on standard
// error, the input settled and what is buffered written first, status 1.
[[noreturn]] void command_failed(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A note of the command's own that the run goes on after: "NAME: " and the
// message on standard error.
void command_note(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The whole run of a command that lists tags (flvkeys-past, -frames,
// -times): --help; a call of `NAME [FILE]`, or where decodable is given
// `NAME [--decodable] [FILE]`, anything else a wrong call; FILE, where
// given, made standard input (a directory there fails the command); the
// walk with no limit and the plan's examined and seen (with --decodable,
// start_bytes and decodable, which lists by start_tag), the lines found
// going out before any wait; standard output closed. Returns main's status.
int command_list(int argc, char **argv,
                 std::size_t (*examined)(const unsigned char *header, unsigned char first),
                 bool (*seen)(const tag_seen &tag),
                 bool (*decodable)(const tag_seen &tag) = nullptr);

// Makes the file at path standard input, where the reading layer finds it.
// Where it cannot be opened, the command fails with its name and why.
void command_input(const char *path);

// The commands that write a copy of a regular FILE (flvkeys-cut and
// flvkeys-index) open it with this: made standard input, and its size as
// it was then returned. Anything but a regular file is refused with "not a
// regular file", a FIFO before it could wait for a writer; standard output
// that is FILE itself, by any name, with status 2, since FILE would be read
// back as it is written.
// A standard output that is closed is refused too, status 2, since FILE
// would be opened there.
std::uint64_t command_file_input(const char *path);

// The same for a FILE already opened as standard input, a regular file
// (flvkeys-index -i opens it itself): its size now returned, and the
// messages of FILE below name it path.
std::uint64_t command_file_opened(const char *path);

// FILE's own stops: a read of it failed; it holds fewer bytes than its size
// said when it was opened: "cut short while it was copied" where its size
// went down since, "holds fewer bytes than its size says" where it never
// held them.
[[noreturn]] void file_read_failed(int error);
[[noreturn]] void file_holds_fewer();

// Reads up to n bytes of FILE at offset at and returns how many: fewer
// only where FILE ends before them. Interrupted reads are made again; one
// that fails ends the run with file_read_failed.
std::size_t file_read_upto(unsigned char *bytes, std::size_t n, std::uint64_t at);

// Reads n bytes of FILE at offset at, or fails with one of those.
void file_read(unsigned char *bytes, std::size_t n, std::uint64_t at);

// Copies FILE's bytes [at, at + n) to standard output; a file that ends
// before them, or a read that fails, ends the run: the copy would not be
// whole.
void file_copy(std::uint64_t at, std::uint64_t n);

// Standard output's buffering, with the command's own write message
// ("NAME: write error: %s"), status 1.
void command_output();

// The frame rule, for the commands that print the keyframes that hold a
// frame: a plan's examined, which asks for as many of a keyframe tag's body
// bytes as tell whether it holds one (1 for any other tag, as flvkeys
// asks), and whether a tag is a keyframe tag whose bytes that came say it
// holds a frame.
std::size_t frame_bytes(const unsigned char *header, unsigned char first);
bool frame_tag(const tag_seen &tag);

// The start rule, for the index of flvkeys-index and flvkeys-cut: a plan's
// examined, which asks for up to kStartExamined bytes of a keyframe tag's
// body (past a ModEx header), and whether a tag is a keyframe tag that holds
// a frame a decoder can start at, by the frame rule and starts_decoding,
// with what the configuration tag walked before it said. Each walk starts
// with start_walk, and start_tag sees every keyframe tag in the order walked.
std::size_t start_bytes(const unsigned char *header, unsigned char first);
void start_walk();
// start_tag's work on a keyframe tag; the test before it, made for every
// tag, stays in the walk's loop.
bool start_keyframe(const tag_seen &tag);
inline bool start_tag(const tag_seen &tag) {
  return tag.header[kTagTypeAt] == kVideoTag && tag.body_got > 0 && is_keyframe(tag.body[0]) &&
         start_keyframe(tag);
}
