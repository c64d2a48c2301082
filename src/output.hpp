// The writing layer: the offsets on standard output, the messages on
// standard error, and the one way a run ends on a failure.
#pragma once

#include <cstdint>

// Chooses standard output's buffering, before the first offset: by line on
// a terminal, in blocks otherwise.
void output_open();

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
