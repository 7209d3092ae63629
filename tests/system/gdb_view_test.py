#!/usr/bin/env python3
"""The terminal view of `ring sim` with a debugger on chip node 3: it says which node is halted
and where, and while node 3 is halted the other nodes' displays and LEDs do not change.

  gdb_view_test.py PATH_TO_RING NODE3_ELF

The ring runs as fast as it goes (--fast), its nodes on four threads, in an 80x24 pseudo-terminal,
node 3 halted at its reset vector until gdb-multiarch (driven over pipes) continues it. Node 3's BTN1 sends a frame to node 1;
the acknowledge that comes back stops node 3 at a breakpoint in trata_rx. The view must say so,
and the screens it draws over many redraws of that halt must show the same boxes. Then q ends the
run after the debugger continued, and the debugger sees the target exit. Every wait is bounded
and waits for output.
"""
import os
import re
import subprocess
import sys
import time

from ringtest import CSI, Reader, in_terminal, shown

RING, ELF = sys.argv[1], sys.argv[2]


def fail(msg, detail=b""):
    print("FAIL:", msg)
    if detail:
        print(shown(detail, 2500))
    sys.exit(1)


def expect(reader, pattern, what, seconds=60, start=None):
    """Waits for `pattern` in what `reader` gets from `start` on (default: from now)."""
    if reader.until(pattern, seconds, len(reader.data) if start is None else start) is None:
        fail(what, reader.data)


def frames(data):
    """The screens drawn: each redraw starts by homing the cursor."""
    return [f for f in data.split(b"\x1b[H") if f]


pid, fd = in_terminal([RING, "sim", "--chip", "3", "--gdb", "3:0", "--fast", "--threads", "4"],
                      {"LANG": "C.UTF-8"})
view = Reader(fd)
# The view itself (not only the line before it takes the screen) says where to attach: on the
# status line, and in the log with the command to run.
if view.until(rb"\x1b\[\?1049h", 30) is None:
    fail("the view did not start", view.data)
in_view = len(view.data)
WAITING = rb"t 0\.000 s   node 3 waiting for a debugger on 127\.0\.0\.1:(\d+)"
if view.until(WAITING, 30, in_view) is None:
    fail("the view does not say where node 3 waits for a debugger", view.data)
port = int(re.search(WAITING, view.data[in_view:]).group(1))
if view.until(rb"node 3 waits for a debugger on 127\.0\.0\.1:%d \(gdb-multiarch" % port, 30,
              in_view) is None:
    fail("the view's log does not say how to attach", view.data)
# Once attached, the status line says where it is halted; the log says it with the time.
STATUS = rb"t +\d+\.\d{3} s   node 3 halted at "

gdb = subprocess.Popen(["gdb-multiarch", "-q", "-nx", "-ex", "set pagination off",
                        "-ex", "set confirm off", ELF], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
g = Reader(gdb.stdout.fileno())


def gdb_cmd(line, pattern, seconds=60):
    start = len(g.data)
    gdb.stdin.write(line.encode() + b"\n")
    gdb.stdin.flush()
    if g.until(pattern, seconds, start) is None:
        fail(f"gdb: no {pattern!r} after {line!r}", g.data)


gdb_cmd(f"target remote 127.0.0.1:{port}", rb"Reset_Handler")
expect(view, STATUS + rb"Reset_Handler \(startup_stm32\.S:\d+\)",
       "the view does not show node 3 halted at its reset vector", 30, in_view)
gdb_cmd("break trata_rx", rb"\(gdb\) ")
gdb_cmd("disable 1.2", rb"\(gdb\) ")
gdb_cmd("continue", rb"Continuing")
# Running: wait for the status screens, select node 3 (two Tabs) and press BTN1.
expect(view, rb"T>   Q>   C>", "no status screens")
os.write(fd, b"\t\t1")
mark = len(view.data)
expect(g, rb"Breakpoint 1\.1, .*trata_rx", "node 3 did not stop in trata_rx", start=0)
expect(view, STATUS + rb"trata_rx \(ring_comm\.cpp:24\)",
       "the view does not show node 3 halted in trata_rx", 30, mark)
expect(view, rb" 3\.\d{6}  node 3 halted at trata_rx", "no halt line with its time in the log", 30,
       mark)
# Many redraws of the halt (about 20 a second): the node boxes and the time are the same in all.
start = len(view.data)
for _ in range(40):
    expect(view, rb"\x1b\[H", "the view stopped drawing while node 3 was halted", 10)
# Whole screens only: the first and the last may have been read in part.
drawn = [CSI.sub(b"", f) for f in frames(view.data[start:])[1:-1] if b"halted at trata_rx" in f]
if len(drawn) < 20:
    fail(f"only {len(drawn)} screens of the halt", view.data)
if any(d != drawn[0] for d in drawn[1:]):
    fail("the screen changed while node 3 was halted",
         b"\n=====\n".join([drawn[0], next(d for d in drawn if d != drawn[0])]))
if b"KORVAX-8" not in drawn[0]:
    fail("node 1 did not show the frame before the acknowledge stopped node 3", drawn[0])

# Going on; then the debugger interrupts and, with it at its prompt, q ends the run: the
# debugger sees the target exit at its next continue, and the program leaves with 0.
gdb_cmd("delete", rb"\(gdb\) ")
gdb_cmd("continue", rb"Continuing")
expect(view, rb"t 3\.[3-9]\d\d s", "the ring did not go on after continue")
gdb.send_signal(2)
expect(g, rb"SIGINT", "the debugger's interrupt did not stop node 3", 30)
os.write(fd, b"q")
expect(view, rb"told so at its next continue", "no line saying the debugger is told of the end",
       30)
gdb_cmd("continue", rb"exited normally", 30)
gdb.stdin.write(b"quit\n")
gdb.stdin.flush()
gdb.wait(timeout=30)
deadline = time.monotonic() + 30
status = None
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    Reader.pump(0.2)
else:
    fail("the ring did not end after q", view.data)
if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
    fail(f"ring exit status {status}", view.data)
print("terminal view with a debugger: halted node shown, screens unchanged while halted")
