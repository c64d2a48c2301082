#include "command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output.hpp"

namespace {

const char *command_name = "";
const char *command_usage = "";

// "NAME: write error: %s\n", made once the name is known.
char write_message[64];

}  // namespace

void command_start(const char *name, const char *usage) {
  command_name = name;
  command_usage = usage;
  std::snprintf(write_message, sizeof write_message, "%s: write error: %%s\n", name);
}

bool command_help(int argc, char **argv) {
  if (argc != 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0))
    return false;
  output_open(write_message, 1);
  output_text(command_usage);
  output_close();
  return true;
}

void command_misused() {
  complain("%s", command_usage);
  std::_Exit(2);
}

void command_failed(const char *format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  fail(1, "%s: %s\n", command_name, message);
}

void command_input(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) command_failed("%s: %s", path, std::strerror(errno));
  if (fd != STDIN_FILENO) {
    if (dup2(fd, STDIN_FILENO) < 0) command_failed("%s: %s", path, std::strerror(errno));
    close(fd);
  }
}

void command_output() { output_open(write_message, 1); }
