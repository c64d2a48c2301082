// Exact reads: every ask is one read of just its bytes, which waits for no
// byte beyond them, and walked bytes are read too. The way of a terminal, a
// device, a datagram socket and a regular file that says it holds nothing,
// and of every way that cannot go on its own.
#include "way.hpp"

way_result exact_ask(unsigned char *dst, std::size_t n) { return read_fully(dst, n); }

way_result exact_take(unsigned char *scratch, std::uint64_t n) {
  const std::size_t asked = at_most(n, kWindowSize);
  way_result got = read_fully(scratch, asked);
  got.gone = got.bytes < asked;
  return got;
}
