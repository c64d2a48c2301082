// flvkeys: prints the byte offset of every video keyframe tag of the FLV
// file on standard input, one decimal number per line.
#include "flv_layout.hpp"
#include "input.hpp"
#include "output.hpp"
#include "walk.hpp"

int main(int argc, char **argv) {
  if (argc > 1) {
    complain("Usage : %s \n  Spits out (stdout) the stdin-passed flv file keyframe offsets.\n",
             argv[0]);
    return 255;
  }

  // Where the input can keep the run waiting, the offsets found so far go
  // out first: a recording indexed as it is made shows each keyframe as
  // soon as its body came.
  input_open(output_flush);
  output_open();
  walk({kBodyLimit, nullptr, nullptr, print_keyframe, nullptr});
  output_close();
  return 0;
}
