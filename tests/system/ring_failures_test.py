#!/usr/bin/env python3
"""What the ring program does when things go wrong around it, so that its outputs can be trusted.

  ring_failures_test.py PATH_TO_RING WORK_DIR

- Outputs that cannot be written (/dev/full for a full disk, a pipe whose reader has gone): a
  message naming the output and exit 3, in every subcommand that writes.
- SIGINT and SIGTERM in the middle of a traced run: exit 130 and 143, where it stopped on
  standard error, every trace line complete JSON and the trace and VCD exactly what an unstopped
  run wrote up to that time, the VCD ending at a whole timestep. The signal is sent once the
  trace (read from a pipe) shows the run under way, not after a blind wait.
- Outputs that would overwrite an input or each other: refused before anything is written.
- `ring node` stopped by SIGINT or SIGTERM: 130 and 143, and where it stopped; one that cannot
  keep up with the pace asked for says so.
- Progress of a headless run on standard error when that is a terminal (cleared before the
  output that follows), nothing otherwise.
- `ring send` warns that a frame its destination takes for an acknowledge gets no answer.
Virtual time, apart from the send and sniff cases, whose waits are bounded.
"""
import json
import math
import os
import pty
import re
import signal
import subprocess
import sys
import tty

from ringtest import check, failures



def read_to_close(master):
    """Everything the terminal's other side writes until it closes; the master is closed."""
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return seen


def scenario(work, name, end):
    """Two nodes, node 2's BTN1 clicked four times a second from 4 s on, run to `end`."""
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write("nodes 1,2\n")
        t = 4.0
        while t + 0.1 <= end:
            f.write("at %.2f click 2 BTN1\n" % t)
            t += 0.25
        f.write("run %g\n" % end)
    return path


def unwritable_outputs(ring, work):
    scn = scenario(work, "short.scn", 4.5)
    tiny = os.path.join(work, "tiny.scn")  # a trace of a few lines
    with open(tiny, "w") as f:
        f.write('nodes 1,2\nat 0.01 inject 1 frame 2>1 "A"\nrun 0.02\n')
    full = open("/dev/full", "w")
    # A pipe whose reader is gone before anything is written.
    r, w = os.pipe()
    os.close(r)
    closed = os.fdopen(w, "w")
    cases = [
        (["sim", "--scenario", scn, "--trace", "/dev/full"], None, "cannot write the trace /dev/full"),
        (["sim", "--scenario", scn, "--vcd", "/dev/full"], None, "cannot write the VCD /dev/full"),
        # Outputs smaller than the stdio buffer: only the flush and the close see the failure.
        (["sim", "--nodes", "1", "--seconds", "0.01", "--vcd", "/dev/full"], None,
         "cannot write the VCD /dev/full"),
        (["sim", "--scenario", tiny, "--trace", "/dev/full"], None,
         "cannot write the trace /dev/full"),
        (["sim", "--scenario", scn, "--json"], full, "cannot write the standard output"),
        (["sim", "--nodes", "1", "--seconds", "1"], full, "cannot write the standard output"),
        (["sim", "--nodes", "1", "--seconds", "1", "--json"], closed, "Broken pipe"),
        (["node", "--addr", "3", "--seconds", "1"], full, "cannot write the standard output"),
    ]
    for args, out, message in cases:
        p = subprocess.run([ring, *args], stdin=subprocess.DEVNULL,
                           stdout=out if out else subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True, timeout=300)
        prefix = "ring %s: " % args[0]
        last = p.stderr.strip().splitlines()[-1] if p.stderr.strip() else ""
        check(p.returncode == 3 and last.startswith(prefix) and message in last,
              "%s: exit %d, %r" % (" ".join(args), p.returncode, p.stderr.strip()))
    full.close()
    closed.close()


def clashing_outputs(ring, work):
    """An output that would overwrite an input or another output: exit 2 before anything is
    written, the files as they were; /dev/null twice is no clash. --seconds "" is an error, not
    the default."""
    scn = os.path.join(work, "clash.scn")
    with open(scn, "w") as f:
        f.write("nodes 1,2\nrun 0.01\n")
    original = open(scn).read()
    out = os.path.join(work, "clash.out")
    link = os.path.join(work, "clash.link")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(scn, link)
    cases = [
        (["--scenario", scn, "--trace", scn], "--trace %s is the scenario" % scn),
        (["--scenario", scn, "--vcd", link], "--vcd %s is the scenario" % link),
        (["--scenario", scn, "--trace", out, "--vcd", os.path.join(work, ".", "clash.out")],
         "--trace and --vcd name the same file"),
        (["--seconds", "", "--nodes", "1"], "--seconds: bad time ''"),
    ]
    for args, message in cases:
        if os.path.exists(out):
            os.remove(out)
        p = subprocess.run([ring, "sim", *args], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=60)
        check(p.returncode == 2 and message in p.stderr and p.stdout == "",
              "%s: exit %d, %r" % (" ".join(args), p.returncode, p.stderr.strip()))
        check(open(scn).read() == original and not os.path.exists(out),
              "%s: a file was written" % " ".join(args))
    p = subprocess.run([ring, "sim", "--scenario", scn, "--trace", "/dev/null", "--vcd",
                        "/dev/null"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=60)
    check(p.returncode == 0, "/dev/null as trace and VCD: exit %d, %r" % (p.returncode, p.stderr))


def node_stopped_by_signal(ring):
    """ring node stopped by SIGINT or SIGTERM: 130 or 143 and where it stopped, as ring sim. The
    signal goes once the node has said where its port is (on stderr, at once)."""
    for sig, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
        name = signal.Signals(sig).name
        p = subprocess.Popen([ring, "node", "--addr", "3", "--seconds", "300"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        first = p.stderr.readline()
        check("ring node 3: serial port /dev/" in first, "node: first line %r" % first)
        p.send_signal(sig)
        out, err = p.communicate(timeout=60)
        check(p.returncode == code and
              re.search(r"ring node: stopped by %s at [0-9.]+ s of virtual time" % name, err),
              "node %s: exit %d, %r" % (name, p.returncode, err))


def node_cannot_keep_up(ring):
    """A real-time node asked for more than it can do (x1000) says so once, with its pace."""
    p = subprocess.run([ring, "node", "--addr", "3", "--speed", "1000", "--seconds", "20"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    warnings = re.findall(r"ring node: warning: node 3 cannot keep up with x1000: it runs at "
                          r"x[0-9.]+, so its serial timing is slower than the port's", p.stderr)
    check(p.returncode == 0 and len(warnings) == 1,
          "node at x1000: exit %d, %r" % (p.returncode, p.stderr))


def pseudo_terminal():
    master, slave = os.openpty()
    tty.setraw(master)
    return master, slave


def unwritable_tool_outputs(ring):
    # sniff and send write a line per frame; on /dev/full that is exit 3, not a silent success.
    master, slave = pseudo_terminal()
    try:
        with open("/dev/full", "w") as full:
            sniff = subprocess.Popen([ring, "sniff", "-d", os.ttyname(slave), "--seconds", "3"],
                                     stdout=full, stderr=subprocess.PIPE, text=True)
            if check("listening" in sniff.stderr.readline(), "sniff started"):
                os.write(master, bytes([0x40, 0x13, 0x02, 0x48, 0x49]))
            err = sniff.communicate(timeout=20)[1]
            check(sniff.returncode == 3 and "ring sniff: cannot write the standard output" in err,
                  "sniff to /dev/full: exit %d, %r" % (sniff.returncode, err.strip()))
            send = subprocess.Popen([ring, "send", "-d", os.ttyname(slave), "--from", "1", "--to",
                                     "3", "HI"], stdout=full, stderr=subprocess.PIPE, text=True)
            got = b""
            while len(got) < 5:  # send waits for its frame to be read
                got += os.read(master, 64)
            err = send.communicate(timeout=20)[1]
            check(send.returncode == 3 and "ring send: cannot write the standard output" in err,
                  "send to /dev/full: exit %d, %r" % (send.returncode, err.strip()))
    finally:
        os.close(master)
        os.close(slave)


def trace_times(lines):
    return [json.loads(l)["t"] for l in lines]


def stopped_by_signal(ring, work):
    long_scn = scenario(work, "long.scn", 300)
    for sig, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
        name = signal.Signals(sig).name
        vcd = os.path.join(work, "stopped.vcd")
        p = subprocess.Popen([ring, "sim", "--scenario", long_scn, "--trace", "/dev/stdout",
                              "--vcd", vcd], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        head = []
        # Under way: a second of button traffic in the trace.
        for raw in p.stdout:
            head.append(raw)
            if json.loads(raw)["t"] >= 5.0:
                break
        p.send_signal(sig)
        # Through the same buffered reader as the head (communicate() would skip its buffer);
        # standard error holds a line or two, so reading it after the trace cannot block.
        rest = p.stdout.read()
        err = p.stderr.read().decode()
        p.wait(timeout=300)
        raw_lines = head + rest.splitlines(keepends=True)
        check(p.returncode == code, "%s: exit %d, want %d (%s)" % (name, p.returncode, code, err))
        m = re.search(r"ring sim: stopped by %s at ([0-9.]+) s of virtual time \(of 300 s\)" % name,
                      err)
        if not check(m is not None, "%s: where it stopped: %r" % (name, err)):
            continue
        stop = float(m.group(1))
        check(5.0 <= stop < 300, "%s: stopped at %s" % (name, stop))
        check(all(l.endswith(b"\n") for l in raw_lines), "%s: every trace line ends" % name)
        lines = [l.decode() for l in raw_lines]
        try:
            times = trace_times(lines)
        except ValueError as e:
            check(False, "%s: a trace line is not JSON: %s" % (name, e))
            continue
        check(times == sorted(times) and times[-1] <= stop + 1e-9,
              "%s: trace in time order up to the stop" % name)

        # The same scenario run to just after the stop, without a signal: the stopped run's
        # trace and VCD are exactly the beginning of it.
        ref_scn = scenario(work, "reference.scn", math.ceil(stop) + 1)
        ref_vcd = os.path.join(work, "reference.vcd")
        ref_trace = os.path.join(work, "reference.jsonl")
        r = subprocess.run([ring, "sim", "--scenario", ref_scn, "--trace", ref_trace,
                            "--vcd", ref_vcd], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=300)
        check(r.returncode == 0, "reference run: %s" % r.stderr)
        ref = open(ref_trace).readlines()
        upto = [l for l, t in zip(ref, trace_times(ref)) if t <= stop - 0.005]
        check(lines == ref[:len(lines)] and len(lines) >= len(upto),
              "%s: trace of %d lines, the unstopped run has %d up to the stop" %
              (name, len(lines), len(upto)))
        got_vcd = open(vcd).read().splitlines()
        want_vcd = open(ref_vcd).read().splitlines()
        # The last timestep is the stop (only changes at that very time may follow it).
        steps = [l for l in got_vcd if l.startswith("#")]
        last = steps[-1] if steps else ""
        check(last == "#%d" % round(stop * 1e9),
              "%s: the VCD ends at the stop's timestep, not %r" % (name, last))
        check(got_vcd[:-1] == want_vcd[:len(got_vcd) - 1] and len(got_vcd) > 1000,
              "%s: the VCD is the unstopped run's up to the stop (%d lines)" %
              (name, len(got_vcd)))


def progress(ring):
    args = [ring, "sim", "--nodes", "1", "--seconds", "4", "--progress-after", "0"]
    # Standard error a terminal: the progress line, rewritten in place and cleared at the end.
    master, slave = pty.openpty()
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = read_to_close(master)
    p.wait(timeout=300)
    text = seen.decode(errors="replace")
    check(p.returncode == 0, "progress run exits 0")
    check(re.search(r"\rring sim: [0-9.]+ of 4\.0 s virtual, x[0-9.]+, about [0-9]+ s left", text)
          is not None, "progress on a terminal: %r" % text[:200])
    check(text.endswith("\r\x1b[K"), "the progress line is cleared at the end: %r" % text[-40:])
    # Standard output on the same terminal: the progress line is gone before the output's
    # first line, which starts a line of its own.
    master, slave = pty.openpty()
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    seen = read_to_close(master)
    p.wait(timeout=300)
    text = seen.decode(errors="replace")
    at = text.find("ring 1 after 4 s of virtual time")
    check(at > 0 and "\x1b[K" in text[:at] and text[:at].endswith("\r\x1b[K"),
          "the output's first line is glued to the progress line: %r" % text[max(0, at - 80):at + 40])
    # Not a terminal: nothing.
    p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    check(p.returncode == 0 and p.stderr == "", "no progress into a pipe: %r" % p.stderr[:200])


def send_warnings(ring):
    master, slave = pseudo_terminal()
    try:
        cases = [
            (["--hex", "41"], 4, "takes a frame with one data byte as an acknowledge"),
            (["--hex", "06 41 42"], 6, "takes a frame whose first data byte is 06 (ACK)"),
            (["HI"], 5, None),
        ]
        for data, size, warning in cases:
            args = [ring, "send", "-d", os.ttyname(slave), "--from", "1", "--to", "3", *data]
            p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            got = b""
            while len(got) < size:  # send waits for its frame to be read
                got += os.read(master, 64)
            out, err = p.communicate(timeout=20)
            if warning:
                check(p.returncode == 0 and "ring send: warning: node 3 " + warning in err,
                      "send %s: warns, %r" % (data, err))
            else:
                check(p.returncode == 0 and err == "", "send %s: no warning, %r" % (data, err))
    finally:
        os.close(master)
        os.close(slave)


def main():
    ring, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    unwritable_outputs(ring, work)
    unwritable_tool_outputs(ring)
    clashing_outputs(ring, work)
    stopped_by_signal(ring, work)
    node_stopped_by_signal(ring)
    node_cannot_keep_up(ring)
    progress(ring)
    send_warnings(ring)
    if failures:
        print("%d problem(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
