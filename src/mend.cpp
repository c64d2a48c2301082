#include "mend.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "command.hpp"
#include "output.hpp"

namespace {

// The record of a mend, beside FILE as .NAME.flvkeys-mend: this, then the
// `replaced` bytes that FILE held at `at` before the mend. FILE is the file
// numbered ino on the device dev (which a restart may number anew: only
// ino is asked for, on the record's own file system), of `size` bytes
// before the mend and size + grow after it; sum is an FNV-1a hash of the
// record (sum itself 0) and the bytes, so that a record cut short, which a
// run made before FILE changed, is known as one.
struct record {
  char magic[8];
  std::uint64_t dev, ino, size, at, grow, replaced, sum;
};
constexpr char kMagic[sizeof record::magic] = {'f', 'l', 'v', 'k', 'm', 'e', 'n', 'd'};

// The record being made or read: the record, then the bytes.
unsigned char saved[sizeof(record) + kMendHeadMax];

// The record's name beside FILE, and FILE's folder.
char record_path[PATH_MAX + 32];
char dir_path[PATH_MAX + 2];

// false: the name would be too long, and FILE is not mended in place.
bool name_record(const char *path) {
  const char *slash = std::strrchr(path, '/');
  const int dir_length = slash ? int(slash - path) + 1 : 0;
  std::snprintf(dir_path, sizeof dir_path, "%.*s", dir_length > 0 ? dir_length : 1,
                dir_length > 0 ? path : ".");
  return std::snprintf(record_path, sizeof record_path, "%.*s.%s.flvkeys-mend", dir_length, path,
                       path + dir_length) < int(sizeof record_path);
}

std::uint64_t record_sum(const record &r, const unsigned char *bytes) {
  record blank = r;
  blank.sum = 0;
  std::uint64_t h = 14695981039346656037u;
  const auto add = [&h](const unsigned char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211u;
  };
  add(reinterpret_cast<const unsigned char *>(&blank), sizeof blank);
  add(bytes, std::size_t(r.replaced));
  return h;
}

// The record's creation and removal made to last.
void sync_dir() {
  const int fd = open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void remove_record() {
  unlink(record_path);
  sync_dir();
}

bool read_at(int fd, unsigned char *bytes, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, bytes + got, n - got, off_t(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    got += std::size_t(r);
  }
  return true;
}

// Puts FILE back from the record r and its bytes: FILE now of now_size
// bytes. Where the room was inserted, the bytes replaced go back after it
// and the room is taken out; where it was not, or was taken out already,
// they go back where they were, which also mends the bytes of a write that
// reached the disk before the room did. false: errno says why.
bool put_back(int fd, const record &r, const unsigned char *bytes, std::uint64_t now_size) {
  if (r.grow > 0 && now_size == r.size + r.grow) {
    if (!mend_write(fd, bytes, std::size_t(r.replaced), r.at + r.grow) || fdatasync(fd) != 0 ||
        fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, off_t(r.at), off_t(r.grow)) != 0)
      return false;
  } else if (!mend_write(fd, bytes, std::size_t(r.replaced), r.at)) {
    return false;
  }
  return fdatasync(fd) == 0;
}

// A file system that refuses a call, rather than failing it: it does not
// know it, or not for this file.
bool refused(int error) {
  return error == EOPNOTSUPP || error == ENOTTY || error == ENOSYS || error == EINVAL ||
         error == EXDEV;
}

}  // namespace

bool mend_write(int fd, const unsigned char *bytes, std::size_t n, std::uint64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = pwrite(fd, bytes + done, n - done, off_t(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ENOSPC;
      return false;
    }
    done += std::size_t(r);
  }
  return true;
}

std::uint64_t mend_block(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return 0;
  if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC) return 0;
  return mend_clone_block(fd);
}

std::uint64_t mend_clone_block(int fd) {
  constexpr std::uint64_t kBlockMax = 65536;
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0 || fs.f_bsize <= 0 || std::uint64_t(fs.f_bsize) > kBlockMax) return 0;
  return std::uint64_t(fs.f_bsize);
}

bool mend_recover(const char *path, bool *put) {
  *put = false;
  if (!name_record(path)) return true;
  const int rec = open(record_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (rec < 0 && errno == ENOENT) return true;
  const char *why = nullptr;
  int error = 0;
  std::size_t got = 0;
  if (rec < 0) {
    why = record_path;
    error = errno;
  } else if (flock(rec, LOCK_EX | LOCK_NB) != 0) {
    complain("flvkeys-index: %s: being mended by another run (%s): left as it is\n", path,
             record_path);
    close(rec);
    return false;
  }
  for (ssize_t r; !why && got < sizeof saved &&
                  (r = pread(rec, saved + got, sizeof saved - got, off_t(got))) != 0;) {
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      why = record_path;
      error = errno;
    } else {
      got += std::size_t(r);
    }
  }
  record r = {};
  if (got >= sizeof r) std::memcpy(&r, saved, sizeof r);
  const unsigned char *bytes = saved + sizeof r;
  if (!why && (got < sizeof r || std::memcmp(r.magic, kMagic, sizeof kMagic) != 0 ||
               r.replaced > kMendHeadMax || got != sizeof r + r.replaced ||
               r.sum != record_sum(r, bytes))) {
    remove_record();
    close(rec);
    complain("flvkeys-index: %s: a mend of it had stopped before it changed it; %s removed\n", path,
             record_path);
    return true;
  }
  const int fd = why ? -1 : open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (!why && (fd < 0 || fstat(fd, &st) != 0)) {
    why = path;
    error = errno;
  }
  // A restart may number the disk anew: FILE's file system is the one of
  // the record beside it, and the device number recorded is not asked for.
  struct stat beside = {};
  if (!why && fstat(rec, &beside) != 0) {
    why = record_path;
    error = errno;
  }
  bool whole = why == nullptr;
  if (whole && (st.st_dev != beside.st_dev || st.st_ino != r.ino)) {
    remove_record();
    complain("flvkeys-index: %s: %s was of another file by that name; removed\n", path,
             record_path);
  } else if (whole) {
    const std::uint64_t now = std::uint64_t(st.st_size);
    whole = now == r.size || now == r.size + r.grow;
    if (!whole) {
      complain(
          "flvkeys-index: %s: changed since a mend of it stopped, whose record %s stays: left "
          "as it is\n",
          path, record_path);
    } else if (!put_back(fd, r, bytes, now)) {
      whole = false;
      complain("flvkeys-index: %s: not put back from a mend that stopped (%s); %s stays\n", path,
               std::strerror(errno), record_path);
    } else {
      remove_record();
      *put = true;
      complain("flvkeys-index: %s: a mend of it had stopped; put back as it was\n", path);
    }
  } else {
    complain("flvkeys-index: %s: %s: left as it is\n", why, std::strerror(error));
  }
  if (fd >= 0) close(fd);
  if (rec >= 0) close(rec);
  return whole;
}

bool mend_in_place(const char *path, int fd, const mend_head &head) {
  if (!name_record(path)) return false;
  const int rec = open(record_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (rec < 0) command_failed("%s: cannot make %s: %s", path, record_path, std::strerror(errno));
  // A run that finds the record while this one holds it leaves it alone;
  // one that found it before the lock took it for a record cut short and
  // removed it, and then FILE is not mended without one.
  flock(rec, LOCK_EX);
  struct stat st = {}, named;
  if (fstat(rec, &st) != 0 || stat(record_path, &named) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino)
    fail(kMendSaid, "flvkeys-index: %s: being mended by another run (%s): left as it is\n", path,
         record_path);
  record r = {{}, 0, 0, head.size, head.at, head.grow, head.n - head.grow, 0};
  std::memcpy(r.magic, kMagic, sizeof kMagic);
  unsigned char *bytes = saved + sizeof r;
  bool made = fstat(fd, &st) == 0 && read_at(fd, bytes, std::size_t(r.replaced), r.at);
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  r.sum = record_sum(r, bytes);
  std::memcpy(saved, &r, sizeof r);
  made =
      made && mend_write(rec, saved, sizeof r + std::size_t(r.replaced), 0) && fdatasync(rec) == 0;
  if (!made) {
    const int error = errno;
    remove_record();
    command_failed("%s: %s: %s", path, record_path, std::strerror(error));
  }
  sync_dir();

  if (head.grow > 0 &&
      fallocate(fd, FALLOC_FL_INSERT_RANGE, off_t(head.at), off_t(head.grow)) != 0) {
    const int error = errno;
    remove_record();
    close(rec);
    if (refused(error)) return false;
    command_failed("%s: %s", path, std::strerror(error));
  }
  if (!mend_write(fd, head.bytes, head.n, head.at) || fdatasync(fd) != 0) {
    const int error = errno;
    struct stat now;
    if (fstat(fd, &now) != 0 || !put_back(fd, r, bytes, std::uint64_t(now.st_size)))
      fail(kMendSaid, "flvkeys-index: %s: %s; not put back: %s stays, for the next run\n", path,
           std::strerror(error), record_path);
    remove_record();
    command_failed("%s: %s", path, std::strerror(error));
  }
  // A write by a caller other than root clears the set-user-ID and
  // set-group-ID bits: FILE's owner gives them back.
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) fchmod(fd, st.st_mode & 07777);
  remove_record();
  close(rec);
  return true;
}

bool mend_clone(int to, int from, std::uint64_t from_at, std::uint64_t to_at) {
  struct file_clone_range range = {from, from_at, 0, to_at};
  if (ioctl(to, FICLONERANGE, &range) == 0) return true;
  if (refused(errno)) return false;
  command_failed("write error: %s", std::strerror(errno));
}
