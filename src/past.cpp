// flvkeys-past [FILE]: what flvkeys prints for the FLV file FILE, or for
// standard input, going on past tags over its limit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0')) {
    complain("%s", kUsage);
    return 2;
  }
  if (argc == 2) {
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) fail(1, "past: %s: %s\n", argv[1], std::strerror(errno));
    if (fd != STDIN_FILENO) {
      dup2(fd, STDIN_FILENO);
      close(fd);
    }
  }
  input_open(output_flush);
  output_open("past: write error: %s\n", 1);
  walk({kDataSizeMax, nullptr, nullptr, print_keyframe, nullptr});
  output_close();
  return 0;
}
