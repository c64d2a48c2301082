// The reading layer: standard input, taken exactly as the walk asks for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flv_layout.hpp"

// Chooses how standard input is read, before its first read. On an input
// that can keep the run waiting (anything but a regular file),
// before_waiting is called before every call that may wait for it.
void input_open(void (*before_waiting)());

// Takes the next n bytes of standard input and returns where they stand: n
// is at most a whole body with its back-pointer and the next tag's header.
// They stay valid until the next take. Bytes that the input did not have
// read as zero: the input ended there, or a read failed.
const unsigned char *input_take(std::size_t n);

// Bytes taken so far: where the input stands, counted from where the run
// began. It falls short of what the walk asked for only once the input ended.
std::uint64_t input_taken();

// The error (an errno value) of a read that failed where the walk asked for
// a byte, or 0. The walk's input ended there.
int input_error();

// Leaves standard input's position at exactly the bytes taken.
void input_settle();
