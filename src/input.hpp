// The reading layer: standard input, taken exactly as the walk asks for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flv_layout.hpp"

// The most the walk asks for at once: a whole body, its back-pointer and the
// header of the tag after it.
constexpr std::size_t kTakeLimit = kBodyLimit + kBackPointerSize + kTagHeaderSize;

// Chooses how standard input is read, before its first read.
void input_open();

// Takes the next n bytes (n <= kTakeLimit) of standard input and returns
// where they stand. They stay valid until the next take. Bytes that the
// input did not have read as zero. A read error ends the run.
const unsigned char *input_take(std::size_t n);

// Bytes taken so far: where the input stands, counted from where the run
// began. It falls short of what the walk asked for only once the input ended.
std::uint64_t input_taken();

// Leaves standard input's position at exactly the bytes taken.
void input_settle();

// Ends the run on a failure: the input settled, one message on standard
// error, standard output flushed, status 255.
[[noreturn]] void die(const char *format, ...) __attribute__((format(printf, 1, 2)));
