// flvkeys-past [FILE]: what flvkeys prints for the FLV file FILE, or for
// standard input, going on past tags over its limit.
#include "command.hpp"
#include "flv_layout.hpp"
#include "input.hpp"
#include "output.hpp"
#include "walk.hpp"

namespace {

constexpr char kUsage[] =
    "usage: flvkeys-past [FILE]\n"
    "  prints every keyframe offset of the FLV file FILE, or of standard input\n"
    "  (any input: a file, a pipe, a socket), one per line, as flvkeys does,\n"
    "  going on past tags over flvkeys's limit of 262,144 bytes\n";

}  // namespace

int main(int argc, char **argv) {
  command_start("flvkeys-past", kUsage);
  if (command_help(argc, argv)) return 0;
  command_file(argc, argv);
  input_open(output_flush);
  command_output();
  walk({kDataSizeMax, nullptr, nullptr, print_keyframe, nullptr});
  output_close();
  return 0;
}
