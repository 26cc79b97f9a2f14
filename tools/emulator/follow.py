"""Following a growing text file, as `tail -F` does: the file may not exist yet,
and a file that gets shorter (started anew) is read again from its start."""

import os
import time

POLL_S = 0.02


def follow(path, stopping, from_start=True):
    """Yields complete lines appended to `path` until `stopping()` is true.
    Never blocks for more than POLL_S between checks of `stopping`."""
    f = None
    inode = None
    rest = ""
    while not stopping():
        if f is None:
            try:
                f = open(path, "r", encoding="utf-8", errors="replace")
                inode = os.fstat(f.fileno()).st_ino
                if not from_start:
                    f.seek(0, os.SEEK_END)
                rest = ""
            except OSError:
                time.sleep(POLL_S)
                continue
        chunk = f.read()
        if chunk:
            rest += chunk
            *lines, rest = rest.split("\n")
            for line in lines:
                yield line
            continue
        try:
            st = os.stat(path)
            if st.st_ino != inode or st.st_size < f.tell():
                f.close()
                f = None
                from_start = True
                continue
        except OSError:
            pass
        time.sleep(POLL_S)
    if f is not None:
        f.close()
