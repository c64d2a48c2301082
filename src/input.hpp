// The reading layer: standard input, taken exactly as the walk asks for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flv_layout.hpp"
#include "walk.hpp"

// The most the walk asks for at once: a tag header, or the first bytes of a
// body that a plan examines.
constexpr std::size_t kAskMax = kTagHeaderSize + kExaminedMax;

// Chooses how standard input is read, before its first read. On an input
// that can keep the run waiting, before_waiting is called before every
// call that may wait for it.
void input_open(void (*before_waiting)());

// Where walked bytes go as they leave standard input, for a command that
// copies its input (flvkeys-record); by default they are dropped. take
// moves up to n of them off standard input from its position, where they
// stand at `at` in the input, waiting for them as a read does: how many
// (0 at the input's end), or 0 with *error set where a call failed. read
// is handed the bytes that an ask read off standard input into memory.
// Set after input_open, before the first take.
struct input_pass {
  std::uint64_t (*take)(std::uint64_t at, std::uint64_t n, int *error);
  void (*read)(const unsigned char *bytes, std::size_t n, std::uint64_t at);
};
void input_pass_to(const input_pass &pass);

// Takes the next n bytes of standard input, which the walk examines, and
// returns where they stand: n is at most kAskMax. They stay valid
// until the next take. Bytes that the input did not have read as zero: the
// input ended there, or a read failed.
const unsigned char *input_take(std::size_t n);

// Walks over the next n bytes without examining them, any number of them.
// They are taken all the same, with the next take; a regular file need not
// read them.
void input_skip(std::uint64_t n);

// Bytes walked so far, counted from where the run began. Once the input
// ended it may count bytes walked over that were not there; a take there
// finds nothing.
std::uint64_t input_taken();

// The error (an errno value) of a read that failed where the walk asked for
// a byte, or 0. The walk's input ended there.
int input_error();

// Leaves standard input's position at exactly the bytes walked, as far as
// the input had them.
void input_settle();

// Makes a regular file's walk begin again where the run began, for a
// command that walks FILE twice: what the first walk took, met or looked at
// is forgotten.
void input_rewind();
