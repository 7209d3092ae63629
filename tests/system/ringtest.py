"""What the Python system tests share: the list of failed checks, the ring program in a
pseudo-terminal of a given size, and a reader of what programs write, with bounded waits.

    from ringtest import check, failures, in_terminal, Reader, shown
"""
import fcntl
import os
import pty
import re
import select
import struct
import termios
import time

ROWS, COLS = 24, 80
# Terminal control sequences, left out of what a failure shows.
CSI = re.compile(rb"\x1b\[[0-9;?]*[@-~]")

failures = []
say_passed = False  # also print a line for each check that holds


def check(ok, what, detail=""):
    """Records `what` as failed unless `ok`; returns `ok`."""
    if say_passed or not ok:
        print(("ok   " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures.append(what)
        if detail:
            print(detail)
    return ok


def shown(data, tail=1500):
    """The end of a program's output as text, without its control sequences."""
    return CSI.sub(b"", data[-2 * tail:]).decode("utf-8", "replace")[-tail:]


def in_terminal(argv, env=None, rows=ROWS, cols=COLS):
    """Starts argv[0] with `argv` on a new pseudo-terminal of rows x cols: (pid, its fd)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(env or {})
        os.execv(argv[0], argv)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    return pid, fd


def kill(pid):
    """Ends a program that failed its test, if it is still there."""
    try:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    except OSError:
        pass


class Reader:
    """Output of one program; waiting on one reads them all (a terminal left unread blocks the
    program that draws on it)."""
    every = []

    def __init__(self, fd):
        self.fd, self.data = fd, b""
        Reader.every.append(self)

    @staticmethod
    def pump(timeout):
        ready, _, _ = select.select([r.fd for r in Reader.every], [], [], timeout)
        for r in list(Reader.every):
            if r.fd in ready:
                try:
                    chunk = os.read(r.fd, 65536)
                except OSError:
                    chunk = b""
                if chunk:
                    r.data += chunk
                else:
                    Reader.every.remove(r)

    def open(self):
        return self in Reader.every

    def close(self):
        """Closes the descriptor; nothing more is read from it."""
        if self.open():
            Reader.every.remove(self)
        os.close(self.fd)

    def until(self, pattern, seconds=60, start=0):
        """Waits for `pattern` in what came from `start` on: the offset after it, or None when
        it did not come in time or the program's output ended."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            m = re.search(pattern, self.data[start:])
            if m:
                return start + m.end()
            if not self.open():
                break
            Reader.pump(0.1)
        return None

    def read_for(self, seconds):
        """Reads what comes for `seconds` (or until the output ends)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.open():
            Reader.pump(min(0.1, max(0, deadline - time.monotonic())))
