/* Runs flvkeys on the fuzzer's test case twice, with standard input as the
   regular file itself (read ahead) and through a pipe (read exactly), and
   aborts when the two runs differ in what they print, their status, or the
   bytes they took: the fuzzer then keeps the case as a crash. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kOutputMax = 1 << 20 };

struct result {
  char out[kOutputMax], err[4096];
  size_t out_size, err_size;
  int status;
  long long taken;
};

static size_t slurp(int fd, char *dst, size_t max) {
  size_t got = 0;
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while (got < max && (n = read(fd, dst + got, max - got)) > 0) got += (size_t)n;
  return got;
}

static void run(const char *flvkeys, const char *path, int piped, struct result *r) {
  FILE *out = tmpfile(), *err = tmpfile();
  int in = open(path, O_RDONLY), ends[2];
  struct stat st;
  if (!out || !err || in < 0 || fstat(in, &st) != 0 || (piped && pipe(ends) != 0)) exit(2);
  if (piped && fork() == 0) {
    /* The writer: the whole case, into the pipe. */
    char buf[65536];
    ssize_t n;
    close(ends[0]);
    while ((n = read(in, buf, sizeof buf)) > 0)
      if (write(ends[1], buf, (size_t)n) != n) break;
    _exit(0);
  }
  if (piped) close(ends[1]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(piped ? ends[0] : in, 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    execl(flvkeys, flvkeys, (char *)0);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  r->status = status;
  if (piped) {
    /* What flvkeys left in the pipe is what it did not take. */
    char buf[65536];
    ssize_t n;
    long long left = 0;
    while ((n = read(ends[0], buf, sizeof buf)) > 0) left += n;
    close(ends[0]);
    wait(NULL);
    r->taken = (long long)st.st_size - left;
  } else {
    r->taken = (long long)lseek(in, 0, SEEK_CUR);
  }
  r->out_size = slurp(fileno(out), r->out, sizeof r->out);
  r->err_size = slurp(fileno(err), r->err, sizeof r->err);
  fclose(out);
  fclose(err);
  close(in);
}

static struct result file_run, pipe_run;

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FLVKEYS CASE\n", argv[0]);
    return 2;
  }
  run(argv[1], argv[2], 0, &file_run);
  run(argv[1], argv[2], 1, &pipe_run);
  /* A signal that ended either run ends this one the same way. */
  for (int i = 0; i < 2; ++i) {
    const int status = i ? pipe_run.status : file_run.status;
    if (WIFSIGNALED(status)) {
      signal(WTERMSIG(status), SIG_DFL);
      raise(WTERMSIG(status));
    }
  }
  if (file_run.status != pipe_run.status || file_run.taken != pipe_run.taken ||
      file_run.out_size != pipe_run.out_size ||
      memcmp(file_run.out, pipe_run.out, file_run.out_size) != 0 ||
      file_run.err_size != pipe_run.err_size ||
      memcmp(file_run.err, pipe_run.err, file_run.err_size) != 0)
    abort();
  return 0;
}
