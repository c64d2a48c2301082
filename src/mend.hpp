// Mending FILE in place, without a copy, for flvkeys-index -i: a new head
// put over FILE's own, with room inserted before it where the head grows,
// after a record of the bytes it replaces is made to last beside FILE, so
// that a run that stopped half way is put back as it was by the next; and
// the bytes after the head cloned, where the file system shares them
// between files.
#pragma once

#include <cstddef>
#include <cstdint>

// A new head for FILE: FILE's bytes [at, at + n - grow) give way to the n
// bytes at `bytes`, of which grow are room inserted at at first. Where grow
// is not 0, it is a multiple of the file system's block size and at a
// block's start.
struct mend_head {
  std::uint64_t size;  // FILE's size before
  std::uint64_t at, grow;
  const unsigned char *bytes;
  std::size_t n;
};

// The most a head may hold: FILE's bytes before onMetaData, onMetaData, and
// those after it to the next block's start.
constexpr std::size_t kMendHeadMax = std::size_t{1} << 20;

// The block size of the file system of fd where it inserts room into a
// file (ext4, XFS), or 0.
std::uint64_t mend_block(int fd);

// The block size of the file system of fd, which a clone's offsets are
// multiples of.
std::uint64_t mend_clone_block(int fd);

// Where a record of a mend that stopped stands beside the file at path:
// FILE put back as it was from it (the bytes it replaced written again, the
// room inserted taken out), synced, the record removed, *put set, and
// standard error says so. A record cut short was being made before FILE
// changed: removed. Returns false, with a message, where FILE must be left
// as it is: another run holds the record, FILE changed since, or a write
// failed; the record stays.
bool mend_recover(const char *path, bool *put);

// Puts head into FILE, open at fd to read and write: the record made to
// last, the room inserted, the head written with one call, FILE synced, the
// record removed. Returns false where the file system refused to insert the
// room, FILE as it was and no record left. A failure once FILE changed puts
// it back from the record and ends the run, with status kMendSaid where
// even that failed (the record stays, for the next run).
bool mend_in_place(const char *path, int fd, const mend_head &head);

// The status of a run that mends FILE and has said all there is to say of
// how it left FILE.
constexpr int kMendSaid = 4;

// Clones the bytes of the file at from past from_at into the file at to, at
// to_at: both multiples of the block size. Returns false where the file
// system does not share bytes between files; a failure of another kind
// ends the run.
bool mend_clone(int to, int from, std::uint64_t from_at, std::uint64_t to_at);

// Writes n bytes at offset at of fd, all of them; false (errno says why)
// where a write failed.
bool mend_write(int fd, const unsigned char *bytes, std::size_t n, std::uint64_t at);
