// The writing layer: the offsets on standard output, the messages on
// standard error, and the one way a run ends on a failure.
#pragma once

#include <cstddef>
#include <cstdint>

// Chooses standard output's buffering, before the first offset: by line on
// a terminal, in blocks otherwise. A failed write ends the run with
// write_failed, a message whose %s is the error's text, and status.
void output_open(const char *write_failed = "Fatal: Cannot write standard output: %s\n",
                 int status = 255);

// Writes one offset and its newline. A write error ends the run.
void output_offset(std::uint64_t offset);

// Writes numbers, separated by blanks, and a newline: one line. A write
// error ends the run.
void output_line(const std::uint64_t *numbers, std::size_t count);

// Writes text, or n bytes, through the same buffer. A write error ends the
// run.
void output_text(const char *text);
void output_bytes(const void *bytes, std::size_t n);

// Copies n bytes of the regular file fd from offset at to standard output,
// after what is buffered: with copy_file_range(2) where the kernel takes it,
// sendfile(2) where it takes that, read and write otherwise; where the bytes
// would stand at another place within a page of a regular output than in
// the file, with splice(2) through a private pipe first. Returns how many
// were copied: fewer where the file ended before them, or where a read of it
// failed, and then *read_error is that error (0 at an end). A write error
// ends the run.
std::uint64_t output_copy(int fd, std::uint64_t at, std::uint64_t n, int *read_error);

// Writes out the offsets not yet written. A write error ends the run.
void output_flush();

// Writes what is buffered and closes standard output, so that an error that
// shows only at the close is seen. An error ends the run.
void output_close();

// Writes one message to standard error, whole.
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Ends the run on a failure: the input settled, the offsets found so far
// written, then one message on standard error, status 255. Where those
// offsets cannot be written, the message is the write error's instead.
[[noreturn]] void die(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The same, with a status of the caller's.
[[noreturn]] void fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
