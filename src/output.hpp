// The writing layer: the offsets on standard output, the messages on
// standard error, and the one way a run ends on a failure.
#pragma once

#include <cstdint>

// Chooses standard output's buffering, before the first offset: by line on
// a terminal, in blocks otherwise. A failed write ends the run with
// write_failed, a message whose %s is the error's text, and status.
void output_open(const char *write_failed = "Fatal: Cannot write standard output: %s\n",
                 int status = 255);

// Writes one offset and its newline. A write error ends the run.
void output_offset(std::uint64_t offset);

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
