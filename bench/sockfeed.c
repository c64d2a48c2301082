/* Runs a command with standard input on a stream socket and sends it a file,
 * the way a socket-activated service or a command run on a connection gets
 * its input.
 *
 *   sockfeed FILE COMMAND [ARG...]
 *   sockfeed --file FILE COMMAND [ARG...]
 *
 * The first form makes a socketpair(AF_UNIX, SOCK_STREAM), starts COMMAND
 * with standard input on one end, sends FILE into the other with
 * sendfile(2), as a server sends a file, ends the stream and exits with
 * COMMAND's status. The second gives COMMAND the file
 * itself as standard input, for the start-up cases that hyperfine runs
 * without a shell. Built by bench/run.sh. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static void fail(const char *what) {
  fprintf(stderr, "sockfeed: %s: %s\n", what, strerror(errno));
  exit(125);
}

int main(int argc, char **argv) {
  int as_file = argc > 1 && strcmp(argv[1], "--file") == 0;
  if (argc < 3 + as_file) {
    fprintf(stderr, "usage: sockfeed [--file] FILE COMMAND [ARG...]\n");
    return 125;
  }
  const char *path = argv[1 + as_file];
  char **command = argv + 2 + as_file;
  int file = open(path, O_RDONLY);
  if (file < 0) fail(path);

  if (as_file) {
    if (dup2(file, STDIN_FILENO) < 0) fail("dup2");
    close(file);
    execvp(command[0], command);
    fail(command[0]);
  }

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) fail("socketpair");
  pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    if (dup2(ends[1], STDIN_FILENO) < 0) fail("dup2");
    close(ends[0]);
    close(ends[1]);
    close(file);
    execvp(command[0], command);
    fail(command[0]);
  }
  close(ends[1]);

  /* A command that stops early closes its end: the rest is not sent. */
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    ssize_t sent = sendfile(ends[0], file, NULL, 1 << 20);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
  }
  shutdown(ends[0], SHUT_WR);

  int status;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid");
  close(ends[0]);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
