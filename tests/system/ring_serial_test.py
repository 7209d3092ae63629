#!/usr/bin/env python3
"""`ring node` on a serial device, and `ring send` talking to a virtual node.

  ring_serial_test.py PATH_TO_RING

1. A pseudo-terminal opened here stands in for a real serial device: its slave side, first set
   to something else entirely (38400 baud, even parity, canonical with echo), is given to
   `ring node --serial`. The node must set it to 9600 8N1 raw, answer a frame written on the
   other side with exactly its 4-byte acknowledge, and hold the device so that `ring send` and
   `ring sniff` on it are told it is busy (exit 3).
2. `ring send --wait-ack` on the pseudo-terminal of `ring node`: the node's acknowledge ends it
   with exit 0; a frame for a node that is not there comes back unanswered, exit 1.
Real time; every wait is bounded.
"""
import os
import re
import select
import subprocess
import sys
import termios
import threading
import queue
import time
import tty

from ringtest import check, failures

READY_TIMEOUT = 90.0


class Node:
    """A `ring node` process whose output lines are read in the background."""

    def __init__(self, ring, *args):
        self.proc = subprocess.Popen([ring, "node", *args, "--seconds", "300"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_ready(self):
        """The serial port path the node printed, once its status screen is up."""
        path = None
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
            m = re.search(r"serial port (/dev/\S+)", line)
            if m:
                path = m.group(1)
            if line.strip() == "ready":
                return path
        print("ring node said:", *self.seen[-10:], sep="\n  ")
        return None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def read_for(fd, seconds, want):
    got = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and len(got) < want:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            got += os.read(fd, 64)
    return got


def node_on_a_device(ring):
    master, slave = os.openpty()
    tty.setraw(master)
    path = os.ttyname(slave)
    attrs = termios.tcgetattr(slave)
    attrs[2] = (attrs[2] & ~termios.CSIZE) | termios.CS7 | termios.PARENB
    attrs[3] |= termios.ICANON | termios.ECHO
    attrs[4] = attrs[5] = termios.B38400
    termios.tcsetattr(slave, termios.TCSANOW, attrs)

    node = Node(ring, "--addr", "5", "--serial", path)
    try:
        if not check(node.wait_ready() == path, "ring node names %s and comes up" % path):
            return
        iflag, oflag, cflag, lflag, ispeed, ospeed, _ = termios.tcgetattr(slave)
        check(ispeed == termios.B9600 and ospeed == termios.B9600, "9600 baud both ways")
        check(cflag & termios.CSIZE == termios.CS8, "8 data bits")
        check(not cflag & (termios.PARENB | termios.CSTOPB), "no parity, 1 stop bit")
        check(cflag & termios.CREAD and cflag & termios.CLOCAL, "receiver on, no modem lines")
        check(not lflag & (termios.ICANON | termios.ECHO | termios.ISIG), "raw: no line editing")
        check(not iflag & (termios.ICRNL | termios.IXON | termios.ISTRIP), "raw: bytes unchanged")
        check(not oflag & termios.OPOST, "raw: no output processing")

        # From node 1 to node 5, "HI" with a carriage return and a line feed that a cooked line
        # would have changed.
        os.write(master, bytes([0x40, 0x15, 0x04, 0x48, 0x0D, 0x0A, 0x49]))
        got = read_for(master, 10, 4)
        got += read_for(master, 0.3, 64)  # nothing may follow
        check(got == bytes([0x40, 0x51, 0x01, 0x06]),
              "the acknowledge 40 51 01 06, got %s" % (got.hex(" ") or "nothing"))

        for args in (["send", "-d", path, "--from", "1", "--to", "5", "HI"],
                     ["sniff", "-d", path, "--seconds", "1"]):
            p = subprocess.run([ring, *args], stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=20)
            check(p.returncode == 3 and "busy" in p.stderr,
                  "ring %s on the node's device: exit %d, %r" % (args[0], p.returncode,
                                                                  p.stderr.strip()))
    finally:
        node.stop()
        os.close(master)
        os.close(slave)


def send_to_a_node(ring):
    node = Node(ring, "--addr", "3")
    try:
        path = node.wait_ready()
        if not check(path is not None, "ring node names its pseudo-terminal and comes up"):
            return
        p = subprocess.run([ring, "send", "-d", path, "--from", "1", "--to", "3", "--wait-ack",
                            "5", "HELLO"], capture_output=True, text=True, timeout=30)
        check(p.returncode == 0 and "acknowledged: 40 31 01 06" in p.stdout,
              "send --wait-ack to node 3: exit %d, %r %r" % (p.returncode, p.stdout, p.stderr))
        p = subprocess.run([ring, "send", "-d", path, "--from", "1", "--to", "9", "--wait-ack",
                            "1", "--hex", "41 42"], capture_output=True, text=True, timeout=30)
        check(p.returncode == 1 and "no acknowledge from node 9" in p.stderr,
              "send --wait-ack to a node not there: exit %d, %r" % (p.returncode, p.stderr))
        # Node 3 passed that frame on, back out of its port: send saw it come by.
        check("received  1>9" in p.stdout, "the frame for node 9 was passed on: %r" % p.stdout)
    finally:
        node.stop()


def main():
    ring = sys.argv[1]
    node_on_a_device(ring)
    send_to_a_node(ring)
    if failures:
        print("%d problem(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
