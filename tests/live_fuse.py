#!/usr/bin/env python3
"""A live recording served by FUSE, for tests/live_fuse_test.cpp.

live_fuse.py MOUNTPOINT SOURCE AVAILABLE mounts, in the foreground, a
filesystem holding one file, live.flv, opened with direct I/O and whose
size is 0, as a recording just begun. Its first AVAILABLE bytes are those
of SOURCE; a read that starts at or past them waits until the rest is
released (one line on standard input), then sees the whole of SOURCE. At
the end of standard input, reads that wait fail with EIO and the
filesystem unmounts itself, so that a test that goes away leaves no mount
behind.

live_fuse.py --check exits 0 where fusepy and libfuse can be loaded.
"""

import errno
import os
import stat
import subprocess
import sys
import threading

try:
    from fusepy import FUSE, FuseOSError, Operations
except ImportError:  # fusepy installed by pip is named fuse
    from fuse import FUSE, FuseOSError, Operations

NAME = "/live.flv"


class Live(Operations):
    def __init__(self, data, available):
        self.data = data
        self.available = available
        self.closing = False
        self.changed = threading.Condition()

    def release_rest(self):
        with self.changed:
            self.available = len(self.data)
            self.changed.notify_all()

    def close(self):
        with self.changed:
            self.closing = True
            self.changed.notify_all()

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o555, "st_nlink": 2}
        if path == NAME:
            return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": 0}
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", NAME[1:]]

    def open(self, path, flags):
        if path != NAME:
            raise FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        # What is there now, as a recording's reader gets it; nothing there
        # yet: wait for it.
        with self.changed:
            while offset >= self.available and self.available < len(self.data):
                if self.closing:
                    raise FuseOSError(errno.EIO)
                self.changed.wait()
            return self.data[offset : min(offset + size, self.available)]


def unmount(mountpoint):
    for program in ("fusermount3", "fusermount"):
        try:
            subprocess.run([program, "-u", "-z", mountpoint], stderr=subprocess.DEVNULL)
            return
        except FileNotFoundError:
            pass


def main():
    if sys.argv[1:] == ["--check"]:
        return
    mountpoint, source, available = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(source, "rb") as f:
        live = Live(f.read(), available)

    def control():
        for _ in sys.stdin:
            live.release_rest()
        live.close()
        unmount(mountpoint)

    threading.Thread(target=control, daemon=True).start()
    try:
        FUSE(live, mountpoint, foreground=True, direct_io=True, ro=True)
    except RuntimeError:  # libfuse has said why
        sys.exit(1)


if __name__ == "__main__":
    main()
