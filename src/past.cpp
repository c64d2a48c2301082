// flvkeys-past [FILE]: what flvkeys prints for the FLV file FILE, or for
// standard input, going on past tags over its limit.
#include "command.hpp"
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
  return command_list(argc, argv, nullptr, print_keyframe);
}
