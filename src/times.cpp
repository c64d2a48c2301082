// flvkeys-times [FILE]: "OFFSET TIME" for every keyframe tag of the FLV
// file FILE, or of standard input, that holds a frame, one per line: the
// offsets flvkeys-frames prints, each with its tag's timestamp in
// milliseconds, which is what a seek index needs.
#include <cstdint>

#include "command.hpp"
#include "flv_layout.hpp"
#include "output.hpp"
#include "walk.hpp"

namespace {

constexpr char kUsage[] =
    "usage: flvkeys-times [--decodable] [FILE]\n"
    "  prints \"OFFSET TIME\" for every keyframe tag of the FLV file FILE, or of\n"
    "  standard input (any input: a file, a pipe, a socket), that holds a\n"
    "  frame, one per line, going on past tags over flvkeys's limit of 262,144\n"
    "  bytes: its offset in bytes and its timestamp (Timestamp and\n"
    "  TimestampExtended) in milliseconds, which is the frame's decoding time\n"
    "  (ffprobe's dts; where B-frames are used, its pts is later); with\n"
    "  --decodable, only the keyframes a decoder can start at, as\n"
    "  flvkeys-index lists them\n";

void print(const tag_seen &tag) {
  const std::uint64_t line[] = {tag.offset, tag_time(tag.header)};
  output_line(line, 2);
}

bool print_time(const tag_seen &tag) {
  if (frame_tag(tag)) print(tag);
  return true;
}

bool print_start(const tag_seen &tag) {
  if (start_tag(tag)) print(tag);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  command_start("flvkeys-times", kUsage);
  return command_list(argc, argv, frame_bytes, print_time, print_start);
}
