// The reading layer: standard input, taken exactly as the walk asks for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flv_layout.hpp"

// Chooses how standard input is read, before its first read.
void input_open();

// Takes the next n bytes (n <= kBodyLimit, a whole body at most) of standard input and returns
// where they stand. They stay valid until the next take. Bytes that the
// input did not have read as zero: the input ended there, or a read failed.
const unsigned char *input_take(std::size_t n);

// Bytes taken so far: where the input stands, counted from where the run
// began. It falls short of what the walk asked for only once the input ended.
std::uint64_t input_taken();

// The error (an errno value) of a read that failed where the walk asked for
// a byte, or 0. The walk's input ended there.
int input_error();

// Whether a call on fd that failed (errno) is worth making again, for the
// reading and the writing layer alike: it was
// interrupted, or fd is non-blocking and was not ready, in which case this
// waits until it is.
bool io_again(int fd, short events);

// Leaves standard input's position at exactly the bytes taken.
void input_settle();
