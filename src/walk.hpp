// The walk: one pass over the tags of the FLV file on standard input, front
// to back, in the order of the layout. flvkeys and every command beside it
// walk with it; what differs between them is a plan.
#pragma once

#include <cstddef>
#include <cstdint>

// One tag as the walk has it: its header and the first bytes of its body
// that the plan examines. Bytes that did not arrive read as zero.
struct tag_seen {
  std::uint64_t offset;         // where its TagType byte stands in the input
  const unsigned char *header;  // its kTagHeaderSize header bytes
  std::uint64_t body_size;      // DataSize
  const unsigned char *body;    // the body's first bytes, as many as examined
  std::size_t body_got;         // how many of those arrived
};

struct walk_plan {
  // A body larger than this stops the run with the size message.
  std::uint64_t body_limit;
  // How many of a body's first bytes are examined, given its tag's header
  // and the body's first byte: 1 up to kExaminedMax, never more than the
  // body. Null: the first byte alone.
  std::size_t (*examined)(const unsigned char *header, unsigned char first);
  // Where the first tag begins, given the 9 header bytes after the version
  // (flags, DataOffset, PreviousTagSize0). Null: right after them, at
  // kHeaderSize, whatever DataOffset says, and those bytes unexamined.
  std::uint64_t (*first_tag)(const unsigned char *rest_of_header);
  // Each tag whose TagType byte arrived, once its examined bytes are in;
  // false ends the walk at that tag, as the input's end would.
  bool (*seen)(const tag_seen &tag);
  // A read failed where the walk needed its bytes (an errno value): ends the
  // run, never returning. Null: flvkeys's read message.
  void (*read_failed)(int error);
};

// The most of a body's first bytes that one plan may examine: a ModEx
// header of up to 65,536 bytes and the 1,024 that follow it.
constexpr std::size_t kExaminedMax = 65536 + 1024;

// Walks the input as the plan says, from its signature to its end or to
// the first tag that seen refuses, and returns where the walk stopped: the
// offset of the tag whose header did not arrive, or that seen refused.
// A stop on the way (not FLV, not version 1, a body over the limit, a read
// error) ends the run with its message.
std::uint64_t walk(const walk_plan &plan);

// Whether a tag is a keyframe tag as flvkeys counts it: a video tag whose
// body's first byte came and says keyframe.
bool keyframe_tag(const tag_seen &tag);

// flvkeys's seen: writes the offset of each keyframe tag.
bool print_keyframe(const tag_seen &tag);
