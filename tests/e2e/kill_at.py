#!/usr/bin/env python3
"""Runs a program and kills it (SIGKILL: no chance to clean up) as soon as
one of its log files shows a line ending in " NEEDLE".

usage: kill_at.py NEEDLE LIMIT_S TRANSCRIPT LOGS PROGRAM [ARGS...]

LOGS is a list of log files separated by ":"; each may be missing, appear
later or be replaced by a new file while the program runs (the installer
logs to its temporary log first, then to the final one). Only lines written
after the start count. The logs are read every millisecond: the installer
flushes each line, so the kill lands about a millisecond after the line,
normally inside the step that the line opens. Under Wine the process started
is the Windows program itself.

Every new line, including those written between the match and the kill, is
written to TRANSCRIPT. Exit status: 0 when the program was killed, 1 when it
ended without the line (its exit code is then in TRANSCRIPT.rc), 2 when
LIMIT_S passed first (the program is killed then too).
"""
import os
import signal
import subprocess
import sys
import time


class Follower:
    """New lines of one file, across replacement of the file."""

    def __init__(self, path):
        self.path = path
        self.ino, self.offset = self.identity()
        self.pending = b""

    def identity(self):
        try:
            st = os.stat(self.path)
            return st.st_ino, st.st_size
        except OSError:
            return None, 0

    def lines(self):
        ino, size = self.identity()
        if ino is None:
            return []
        if ino != self.ino or size < self.offset:
            self.ino, self.offset, self.pending = ino, 0, b""
        if size == self.offset:
            return []
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        self.offset += len(data)
        self.pending += data
        *done, self.pending = self.pending.split(b"\n")
        return [l.rstrip(b"\r") for l in done]


def main():
    needle = b" " + sys.argv[1].encode()
    limit = float(sys.argv[2])
    transcript = sys.argv[3]
    followers = [Follower(p) for p in sys.argv[4].split(":") if p]
    proc = subprocess.Popen(sys.argv[5:], stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + limit
    status = None
    with open(transcript, "wb") as out:
        while status is None:
            ended = proc.poll() is not None
            for f in followers:
                for line in f.lines():
                    out.write(line + b"\n")
                    if status is None and not ended and line.endswith(needle):
                        os.kill(proc.pid, signal.SIGKILL)
                        status = 0
            if status is None and ended:
                status = 1
            elif status is None and time.monotonic() > deadline:
                proc.kill()
                status = 2
            elif status is None:
                time.sleep(0.001)
        proc.wait()
        # what the program wrote between the match and its end
        for f in followers:
            for line in f.lines():
                out.write(line + b"\n")
    with open(transcript + ".rc", "w") as f:
        f.write("%d\n" % (proc.returncode & 0xff))
    return status


if __name__ == "__main__":
    sys.exit(main())
