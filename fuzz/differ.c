/* Runs flvkeys on the fuzzer's test case three times, with standard input
   as the regular file itself, through a pipe and through a Unix stream
   socket, and aborts when any two runs differ in what they print, their
   status, or the bytes they took: the fuzzer then keeps the case as a
   crash. The fuzzer kills only this process when a case times out, so its
   children are killed when it ends. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kOutputMax = 1 << 20 };
enum way { kFile, kPipe, kSocket, kWays };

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

static pid_t self;

/* In a child: dies with this process, or at once if that has gone. */
static void bound(void) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) _exit(127);
}

static void run(const char *flvkeys, const char *path, enum way way, struct result *r) {
  FILE *out = tmpfile(), *err = tmpfile();
  int in = open(path, O_RDONLY), ends[2] = {-1, -1};
  struct stat st;
  if (!out || !err || in < 0 || fstat(in, &st) != 0) exit(2);
  /* flvkeys reads ends[0]; the writer writes ends[1]. */
  if (way == kPipe && pipe(ends) != 0) exit(2);
  if (way == kSocket && socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) exit(2);
  if (way != kFile && fork() == 0) {
    /* The writer: the whole case, then the end of input. */
    char buf[65536];
    ssize_t n;
    bound();
    close(ends[0]);
    while ((n = read(in, buf, sizeof buf)) > 0)
      if (write(ends[1], buf, (size_t)n) != n) break;
    if (way == kSocket) shutdown(ends[1], SHUT_WR);
    _exit(0);
  }
  if (way != kFile) close(ends[1]);
  pid_t pid = fork();
  if (pid == 0) {
    bound();
    dup2(way == kFile ? in : ends[0], 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    execl(flvkeys, flvkeys, (char *)0);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  r->status = status;
  if (way == kFile) {
    r->taken = (long long)lseek(in, 0, SEEK_CUR);
  } else {
    /* What flvkeys left in the pipe or socket is what it did not take. */
    char buf[65536];
    ssize_t n;
    long long left = 0;
    while ((n = read(ends[0], buf, sizeof buf)) > 0) left += n;
    close(ends[0]);
    wait(NULL);
    r->taken = (long long)st.st_size - left;
  }
  r->out_size = slurp(fileno(out), r->out, sizeof r->out);
  r->err_size = slurp(fileno(err), r->err, sizeof r->err);
  fclose(out);
  fclose(err);
  close(in);
}

static int same(const struct result *a, const struct result *b) {
  return a->status == b->status && a->taken == b->taken && a->out_size == b->out_size &&
         memcmp(a->out, b->out, a->out_size) == 0 && a->err_size == b->err_size &&
         memcmp(a->err, b->err, a->err_size) == 0;
}

static const char *const names[kWays] = {"file", "pipe", "socket"};
static struct result runs[kWays];

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FLVKEYS CASE\n", argv[0]);
    return 2;
  }
  self = getpid();
  for (int i = 0; i < kWays; ++i) run(argv[1], argv[2], (enum way)i, &runs[i]);
  /* A signal that ended any run ends this one the same way. */
  for (int i = 0; i < kWays; ++i)
    if (WIFSIGNALED(runs[i].status)) {
      signal(WTERMSIG(runs[i].status), SIG_DFL);
      raise(WTERMSIG(runs[i].status));
    }
  for (int i = 1; i < kWays; ++i)
    if (!same(&runs[0], &runs[i])) {
      /* Said on standard error for whoever replays the case by hand. */
      fprintf(stderr, "differ: file and %s differ:", names[i]);
      for (int j = 0; j < kWays; ++j)
        fprintf(stderr, " %s status %#x taken %lld out %zu err %zu;", names[j], runs[j].status,
                runs[j].taken, runs[j].out_size, runs[j].err_size);
      fputc('\n', stderr);
      abort();
    }
  return 0;
}
