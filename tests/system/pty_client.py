#!/usr/bin/env python3
"""A serial client talks to a virtual node over its pseudo-terminal.

Starts `ring node --addr 3`, waits until the node has drawn its status screen, opens the
node's pseudo-terminal with pyserial at 9600 8N1, sends a frame from node 1 to node 3 and
expects exactly the node's 4-byte acknowledge back: 40 31 01 06.

This test runs in real time; every wait is bounded.
Usage: pty_client.py PATH_TO_RING
"""
import queue
import re
import subprocess
import sys
import threading
import time

import serial

READY_TIMEOUT = 90.0  # wall seconds for start-up (about 3 s of virtual time, paced)
ACK_TIMEOUT = 10.0
FRAME = bytes([0x40, 0x13, 0x02, 0x48, 0x49])  # from 1 to 3, "HI"
ACK = bytes([0x40, 0x31, 0x01, 0x06])  # from 3 back to 1


def main():
    ring = sys.argv[1]
    proc = subprocess.Popen(
        [ring, "node", "--addr", "3", "--seconds", "300"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    lines = queue.Queue()

    def pump():
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    seen = []
    try:
        path = None
        ready = False
        deadline = time.monotonic() + READY_TIMEOUT
        while not ready:
            left = deadline - time.monotonic()
            if left <= 0:
                return fail("the node did not report ready in time", seen)
            try:
                line = lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                return fail("ring node ended early (exit %s)" % proc.wait(), seen)
            seen.append(line)
            m = re.search(r"serial port (/dev/\S+)", line)
            if m:
                path = m.group(1)
            if line.strip() == "ready":
                ready = True
        if not path:
            return fail("ring node did not name its pseudo-terminal", seen)

        with serial.Serial(path, 9600, bytesize=8, parity="N", stopbits=1, timeout=0.2) as port:
            port.reset_input_buffer()
            port.write(FRAME)
            port.flush()
            got = b""
            deadline = time.monotonic() + ACK_TIMEOUT
            while len(got) < len(ACK) and time.monotonic() < deadline:
                got += port.read(len(ACK) - len(got))
            # Nothing more may follow the acknowledge.
            time.sleep(0.3)
            got += port.read(64)
        if got != ACK:
            return fail("expected %s, got %s" % (ACK.hex(" "), got.hex(" ") or "nothing"), seen)
        print("acknowledge received:", got.hex(" "))
        return 0
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def fail(message, seen):
    print("FAIL:", message)
    for line in seen[-20:]:
        print("  ring node:", line)
    return 1


if __name__ == "__main__":
    sys.exit(main())
