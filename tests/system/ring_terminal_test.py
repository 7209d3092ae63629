#!/usr/bin/env python3
"""`ring sim` in a terminal: an 80x24 pseudo-terminal, keys typed as a user would.

  ring_terminal_test.py PATH_TO_RING

Runs the four-node ring as fast as it goes (--fast), waits for the status screens, selects node 3
with two Tabs and presses 1 (BTN1, a frame to node 1), waits for node 1's delivery in the log,
then presses q. The program must leave within a few seconds with exit 0, switch back from the
alternate screen, show the cursor again and give the terminal back its settings; no row it
drew may be wider than 80 columns.

Then the same from an interactive bash, as a user's shell: Ctrl-Z stops the program and gives
the terminal back to the shell, `fg` brings it back, and its keys must work again at once (the
shell leaves the terminal in its own line mode), so that q alone quits with exit 0.

Last, the view with a VCD that cannot be written (/dev/full): it leaves by itself, gives the
terminal back, names the file and exits 3. And a press during start-up is said in the log, and
a scenario plays in the view (--view) with its checks in the log; and the keys that inject, cut,
add noise, hold a button and scroll the log.
Real time; every wait is bounded.
"""
import os
import re
import sys
import termios
import time

from ringtest import COLS, CSI, Reader, in_terminal, kill, shown


def direct(ring):
    pid, fd = in_terminal([ring, "sim", "--fast"], {"LANG": "C.UTF-8"})
    before = termios.tcgetattr(fd)
    out = Reader(fd)

    def read_until(pattern, seconds):
        return out.until(pattern, seconds) is not None

    def fail(msg):
        print("FAIL:", msg)
        print("last output:", shown(out.data))
        kill(pid)
        return 1

    if not read_until(rb"\x1b\[\?1049h", 20):
        return fail("no alternate screen")
    if not read_until(rb"node 4.*\n(.|\n)*T>   Q>   C>", 60):
        return fail("the status screens did not come up")
    os.write(fd, b"\t\t")
    if not read_until(rb"\[node 3\]", 10):
        return fail("Tab did not select node 3")
    os.write(fd, b"1")
    if not read_until(rb'node 1 +3>1  len 8  "KORVAX-8"  delivered', 30):
        return fail("BTN1 on node 3 did not reach node 1")
    if not read_until(rb"node 3 +1>3  len 1  ACK  consumed", 30):
        return fail("the acknowledge did not come back to node 3")
    start = len(out.data)
    os.write(fd, b"q")
    deadline = time.monotonic() + 10
    status = None
    while time.monotonic() < deadline:
        out.read_for(0.2)
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
    else:
        return fail("q did not quit")
    out.read_for(0.2)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        return fail("exit status %r" % status)
    tail = out.data[start:]
    if b"\x1b[?1049l" not in tail or b"\x1b[?25h" not in tail:
        return fail("the alternate screen or the cursor was not restored")
    if termios.tcgetattr(fd)[3] != before[3]:
        return fail("the terminal's local modes were not restored")
    # Every row drawn fits the width: screens start at the home position, rows end in a line
    # feed (the terminal adds a carriage return to each).
    for frame in out.data.split(b"\x1b[H")[1:]:
        for row in frame.split(b"\n"):
            text = CSI.sub(b"", row).decode("utf-8", "replace").rstrip("\r")
            if len(text) > COLS:
                return fail("a row of %d columns: %r" % (len(text), text))
    out.close()
    return 0


def from_a_shell(ring):
    pid, fd = in_terminal(["/bin/bash", "--norc", "--noprofile", "-i"],
                          {"LANG": "C.UTF-8", "PS1": "$ ", "TERM": "xterm"})
    out = Reader(fd)

    def read_until(pattern, seconds, since=0):
        return out.until(pattern, seconds, since) is not None

    def fail(msg):
        print("FAIL (from a shell):", msg)
        print("last output:", shown(out.data))
        kill(pid)
        return 1

    os.write(fd, b"%s sim --fast\n" % ring.encode())
    if not read_until(rb"T>   Q>   C>", 60):
        return fail("the status screens did not come up")
    os.write(fd, b"\x1a")
    if not read_until(rb"Stopped", 10):
        return fail("Ctrl-Z did not stop it")
    mark = len(out.data)
    os.write(fd, b"fg\n")
    if not read_until(rb"\x1b\[\?1049h(.|\n)*t \d+\.\d+ s", 10, mark):
        return fail("fg did not bring the view back")
    mark = len(out.data)
    os.write(fd, b"q")
    if not read_until(rb"\x1b\[\?1049l", 10, mark):
        return fail("q alone did not quit after fg")
    os.write(fd, b"echo rc=$?\n")
    if not read_until(rb"rc=0", 10, mark):
        return fail("exit status not 0")
    os.write(fd, b"exit\n")
    os.waitpid(pid, 0)
    out.close()
    return 0


def unwritable_vcd(ring):
    pid, fd = in_terminal([ring, "sim", "--fast", "--vcd", "/dev/full"])
    out = Reader(fd)
    deadline = time.monotonic() + 60
    status = None
    while time.monotonic() < deadline:
        Reader.pump(0.1)
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("FAIL (unwritable VCD): the view did not stop")
        return 1
    out.read_for(1)  # what it wrote as it left
    out.close()
    text = out.data.decode("utf-8", "replace")
    if (not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 3
            or "ring sim: cannot write the VCD /dev/full" not in text
            or "\x1b[?1049l" not in text):
        print("FAIL (unwritable VCD): status %r, output %r" % (status, text[-400:]))
        return 1
    return 0


def press_during_start_up(ring):
    """A press before the firmware reads its buttons (its start-up screens, the first 3 s at
    real-time pace) is said in the log rather than silently lost."""
    pid, fd = in_terminal([ring, "sim", "--nodes", "1"])
    out = Reader(fd)
    pressed = said = False
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not said and out.open():
        Reader.pump(0.1)
        if not pressed and b"\x1b[?1049h" in out.data and b"BTN1/4/7" in out.data:
            os.write(fd, b"1")
            pressed = True
        said = re.search(rb"node 1 +press BTN1 during start-up: not read", out.data) is not None
    os.write(fd, b"q")
    os.waitpid(pid, 0)
    out.close()
    if not said:
        print("FAIL (press during start-up): not in the log:", shown(out.data))
        return 1
    return 0


def scenario_in_the_view(ring, scenario):
    """--view plays a scenario in the terminal view: its checks are said in the log as they pass,
    the ring pauses at its end, and q leaves with the result on standard output and exit 0 (the
    README's demo: 11 checks)."""
    pid, fd = in_terminal([ring, "sim", "--scenario", scenario, "--view", "--fast"])
    out = Reader(fd)
    name = os.path.basename(scenario).encode()
    done = rb"the end: 11 of 11 checks passed \(paused; q quits\)"
    seen = out.until(done, 60) is not None
    passed = len(set(re.findall(rb"passed line (\d+)", out.data)))
    mark = len(out.data)
    os.write(fd, b"q")
    out.read_for(30)  # to the end of its output
    rest = out.data[mark:]
    _, status = os.waitpid(pid, 0)
    out.close()
    if not seen or passed != 11 or os.waitstatus_to_exitcode(status) != 0 or \
            not re.search(rb"scenario \S*%s: 11 of 11 checks passed\r?\n" % name, rest):
        print("FAIL (scenario in the view): end %s, %d checks said, status %r:" %
              (seen, passed, status), shown(out.data))
        return 1
    return 0


def keys(ring):
    """The view's other keys on node 1 (selected at the start): i injects a frame from the PC,
    which node 1 shows; c cuts and mends the line into it, n makes it noisy; h then 4 holds BTN4
    down (the key help says so) until h again; PgUp scrolls the log back."""
    pid, fd = in_terminal([ring, "sim", "--fast"], {"LANG": "C.UTF-8"})
    out = Reader(fd)

    def until(pattern, seconds=30, start=0):
        return out.until(pattern, seconds, start) is not None

    steps = [
        (b"", rb"T>   Q>   C>", "the status screens"),
        (b"i", rb'node 1 +0>1  len 2  "HI"  delivered', "the injected frame"),
        (b"c", rb"node 1 +cut", "the cut"),
        (b"c", rb"node 1 +mend", "the mend"),
        (b"n", rb"node 1 +noise 0\.01", "the noise"),
        (b"n", rb"node 1 +noise 0(?!\.)", "the noise ended"),
        (b"h4", rb"holding node 1 BTN4 \(h: let go\)", "the held button in the key help"),
        (b"h", rb"node 1 +release BTN4", "the release"),
    ]
    for typed, pattern, what in steps:
        mark = len(out.data)
        if typed:
            os.write(fd, typed)
        if not until(pattern, start=mark):
            print("FAIL (keys): no %s" % what, shown(out.data))
            kill(pid)
            return 1
    # Enough lines to scroll: a few more frames.
    for _ in range(6):
        os.write(fd, b"i")
        until(rb"$^", 0.3)
    os.write(fd, b"\x1b[5~")
    ok = until(rb"more recent lines below \(PgDn\)", 10)
    os.write(fd, b"q")
    os.waitpid(pid, 0)
    out.close()
    if not ok:
        print("FAIL (keys): PgUp did not scroll the log back", shown(out.data))
        return 1
    return 0


def main():
    ring = os.path.abspath(sys.argv[1])
    demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios",
                        "button_to_node1.scn")
    if direct(ring) or from_a_shell(ring) or unwritable_vcd(ring) or \
            press_during_start_up(ring) or scenario_in_the_view(ring, demo) or keys(ring):
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
