// flvkeys-frames [FILE]: the offset of every keyframe tag of the FLV file
// FILE, or of standard input, that holds a frame, one per line: what
// flvkeys-past prints, less the codec configurations and ends of sequence.
#include "command.hpp"
#include "output.hpp"
#include "walk.hpp"

namespace {

constexpr char kUsage[] =
    "usage: flvkeys-frames [--decodable] [FILE]\n"
    "  prints the offset of every keyframe tag of the FLV file FILE, or of\n"
    "  standard input (any input: a file, a pipe, a socket), that holds a\n"
    "  frame, one per line: what flvkeys prints, less the codec configuration\n"
    "  and end-of-sequence tags, and going on past tags over flvkeys's limit\n"
    "  of 262,144 bytes; with --decodable, only those a decoder can start at,\n"
    "  as flvkeys-index lists them\n";

bool print_frame(const tag_seen &tag) {
  if (frame_tag(tag)) output_offset(tag.offset);
  return true;
}

bool print_start(const tag_seen &tag) {
  if (start_tag(tag)) output_offset(tag.offset);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  command_start("flvkeys-frames", kUsage);
  return command_list(argc, argv, frame_bytes, print_frame, print_start);
}
