#!/usr/bin/env python3
"""A debugger on a chip node in a ring of four: gdb-multiarch in batch mode, and a raw client.

  gdb_chip_test.py PATH_TO_RING NODE3_ELF WORK_DIR

Every run is the same scenario: two frames injected into node 3 (a chip node). A run without the
debugger, on one thread, gives the reference final state (--json: every node's screen, LEDs,
frame counts, log and core cycle and exception counts, the chip's instruction count) and trace;
the debugged runs use four worker threads (the raw one a single thread). Then:
  session  break at trata_rx; the received header byte, TxRxbuf, prima and counter at the first
           two bytes; a watchpoint on autoriza that fires with the whole frame in TxRxbuf; step;
           continue to the next frame; detach. The ring ends with the reference state and
           trace, byte for byte.
  halt     at the receive interrupt's entry the debugger reads the node's timers, the waiting
           byte (its flag stays set: reads have no side effect), spends a long while reading all
           of RAM, and reads them again: unchanged, virtual time stood still. Continue: the
           debugger sees the target exit, and the ring ends with the reference state and trace.
  raw      a client speaking the protocol by hand: a bad checksum, an unknown packet, memory
           outside every region, a second client, Ctrl-C while running, then it leaves in the
           middle of a packet; a new client stops the node again and detaches; the ring runs on
           to the reference end.
  stuck    a jump to nothing: the debugger continues into it and sees the fault, with the PC
           in the default handler; or it detaches first and the ring does not wait for a
           debugger when the chip gets stuck. Either way the ring runs on to its end.
  early    SIGINT while node 3 waits for a debugger at its start: nothing has moved.
  reset    monitor help, monitor reset and monitor reset ring: the whole ring (host nodes and
           chip nodes) restarts at node 3's breakpoint (node 1 shows its start-up text again at
           the end, after it had shown a frame) and gdb sees node 3 at its reset entry; a stuck
           node reset runs on and the run does not fail (in stuck, by hand).
  node     ring node --chip --gdb: says where its port is and where to attach on stderr at once,
           waits at the reset vector, runs on the debugger's continue to its end, and the
           debugger sees it exit.
  bad      --gdb with a bad port, on a node that is no chip node or not in the ring, a port in use.
Waits are bounded and wait for output (the server's line on stderr, the debugger's exit).
"""
import difflib
import os
import re
import socket
import subprocess
import sys
import threading

from ringtest import check, failures

RING, ELF, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
SCENARIO = os.path.join(WORK, "debug.scn")


def write_scenario():
    os.makedirs(WORK, exist_ok=True)
    with open(SCENARIO, "w") as f:
        f.write('nodes 1,2,3,4\n'
                'at 3.2 inject 3 frame 1>3 "HI"\n'
                'at 3.4 inject 3 frame 2>3 "OK"\n'
                'expect 3 delivered 2\n'
                'run 3.6\n')


def ring_args(name, extra=()):
    return [RING, "sim", "--chip", "3", "--scenario", SCENARIO, "--json",
            "--trace", os.path.join(WORK, name + ".jsonl"), *extra]


def read(name):
    with open(os.path.join(WORK, name + ".jsonl"), "rb") as f:
        return f.read()


def debugger_port(stream):
    """The port of the line saying where node 3 waits for a debugger, among the first lines of
    `stream`; None when there is none."""
    for _ in range(20):
        line = stream.readline()
        m = re.search(r"waits for a debugger on 127\.0\.0\.1:(\d+)", line)
        if m:
            return int(m.group(1))
        if not line:
            return None
    return None


def start_debugged(name, threads="4"):
    """Starts the ring with a debugger port on node 3, its nodes on `threads` worker threads (the
    run without debugger has one); returns the process and the port."""
    p = subprocess.Popen(ring_args(name, ["--gdb", "3:0", "--threads", threads]),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    port = debugger_port(p.stderr)
    if port is not None:
        return p, port
    p.kill()
    raise SystemExit("FAIL: the ring did not say where it waits for a debugger")


def finish(p):
    out, err = p.communicate(timeout=120)
    return p.returncode, out, err


CHIP_GDB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "gdb",
                        "chip_node.gdb")


def gdb(port, commands):
    args = ["gdb-multiarch", "-q", "-nx", "-batch", "-x", CHIP_GDB, "-ex", "set pagination off",
            "-ex", "set confirm off", "-ex", f"target remote 127.0.0.1:{port}"]
    for c in commands:
        args += ["-ex", c]
    r = subprocess.run(args + [ELF], capture_output=True, text=True, timeout=120)
    return r.stdout + r.stderr


def same_end(name, rc, out, ref_out, gdb_out):
    # The whole final state, every node's cycle and exception counts and the chip's instruction
    # count included: stops, steps and watches (in the interrupt handler too) change nothing of
    # the run.
    check(rc == 0, f"{name}: ring exit {rc}", gdb_out)
    check(out == ref_out, f"{name}: final state differs from the run without debugger",
          "\n".join(difflib.unified_diff(ref_out.splitlines(), out.splitlines(), "plain", name,
                                         lineterm="")))
    check(read(name) == read("plain"), f"{name}: trace differs from the run without debugger")


def session(ref_out):
    p, port = start_debugged("session")
    g = gdb(port, [
        # trata_rx is inlined in two pieces; location 1.1 is its entry.
        "break trata_rx", "disable 1.2", "continue",
        "up", "p/x mychar", "down", "p prima", "p counter",
        "continue", "up", "p/x mychar", "down", "p prima", "p counter", "p/x TxRxbuf[0]",
        "delete", "watch autoriza", "continue", "p TxRxbuf", "p counter",
        "delete", "stepi", "break trata_rx", "disable 3.2", "continue", "up", "p/x mychar",
        "info mem", "detach"])
    rc, out, err = finish(p)
    vals = re.findall(r"^\$\d+ = (.*)$", g, re.M)
    check(g.count("Breakpoint 1") >= 1 and "trata_rx" in g, "session: no stop in trata_rx", g)
    # First call: the header byte, idle receiver; second: the address byte, one byte stored.
    check(vals[:7] == ["0x40", "0 '\\000'", "0 '\\000'", "0x13", "1 '\\001'", "1 '\\001'", "0x40"],
          "session: header byte, address byte, prima and counter", g)
    check("Old value = 0 '\\000'" in g and "New value = 1 '\\001'" in g,
          "session: the watchpoint on autoriza did not fire", g)
    check(len(vals) > 8 and vals[7].startswith('"@\\023\\002HI"'),
          "session: TxRxbuf does not hold the whole frame when autoriza is set", g)
    check(len(vals) > 9 and vals[9] == "0x40", "session: the next frame's header byte", g)
    check("Detaching from program" in g or "detached" in g.lower(), "session: detach", g)
    # The memory map: flash and its alias read-only, RAM, the peripherals and the system
    # control space read-write.
    regions = re.findall(r"^\d+\s+y\s+(0x[0-9a-f]+) (0x[0-9a-f]+) (r[ow])", g, re.M)
    check(regions == [("0x00000000", "0x00010000", "ro"), ("0x08000000", "0x08010000", "ro"),
                      ("0x20000000", "0x20005000", "rw"), ("0x40000000", "0x40024000", "rw"),
                      ("0xe000e000", "0xe000f000", "rw")],
          "session: info mem", g[-1500:])
    check("halted at trata_rx (ring_comm.cpp:24)" in err, "session: the log does not say where",
          err)
    # The start, the three breakpoint stops and the watchpoint's: gdb's own single steps (over a
    # breakpoint, after the watchpoint, stepi) are no halts worth a line.
    check(err.count(" halted at ") == 5, "session: halts logged other than the debugger's stops",
          err)
    same_end("session", rc, out, ref_out, g)


def halt(ref_out):
    p, port = start_debugged("halt")
    timers = ["x/1xw 0xE000E018", "x/1xw 0x40000024", "x/1xw 0x40004800", "p/x $pc"]
    # Stopped at the receive interrupt's first instruction, the byte waits in USART3: the
    # debugger reads the data register, and the status register still says a byte waits (a read
    # by the core would clear it). Reading all of RAM a few times keeps the node halted for a
    # long while in wall time.
    g = gdb(port, ["break *USART3_IRQHandler", "continue", *timers, "x/1xw 0x40004804",
                   *["x/5120xw 0x20000000"] * 10, *timers, "delete", "continue"])
    rc, out, _ = finish(p)
    sr = re.findall(r"^0x40004800:\s+(0x[0-9a-f]+)", g, re.M)
    check(len(sr) == 2 and int(sr[0], 16) & 0x20 and "0x40004804:\t0x00000040" in g,
          "halt: the waiting byte (0x40, RXNE set) as the debugger reads it", g[:1500])
    seen = [re.sub(r"^\$\d+ = ", "", x) for x in
            re.findall(r"^(?:0x(?:e000e018|40000024|40004800):.*|\$\d+ = .*)$", g, re.M)]
    check(len(seen) == 8 and seen[:4] == seen[4:],
          "halt: the node's SysTick, TIM2, USART3 or PC moved while it was halted", "\n".join(seen))
    check("exited normally" in g, "halt: the debugger did not see the target exit", g[-2000:])
    same_end("halt", rc, out, ref_out, g[-2000:])


def packet(payload):
    s = sum(payload.encode("latin1")) & 0xFF
    return f"${payload}#{s:02x}".encode("latin1")


def recv_until(sock, pattern, limit=200):
    data = b""
    sock.settimeout(10)
    while not re.search(pattern, data) and limit:
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
        limit -= 1
    return data


def raw(ref_out):
    p, port = start_debugged("raw", threads="1")
    # Connections that do not speak the protocol (a port scan, a web browser) are not debuggers:
    # they neither attach nor, by going, start the ring (the first client's '?' below says the
    # node still waits at its start, T05, not stopped for it, T02).
    socket.create_connection(("127.0.0.1", port)).close()
    web = socket.create_connection(("127.0.0.1", port))
    web.sendall(b"GET / HTTP/1.0\r\n\r\n")
    check(recv_until(web, rb"#..") == b"", "raw: a connection speaking HTTP was not closed")
    web.close()
    a = socket.create_connection(("127.0.0.1", port))
    a.sendall(b"$m8000000,4#00")  # wrong checksum
    check(recv_until(a, rb"-") == b"-", "raw: a bad checksum is not answered with '-'")
    a.sendall(packet("qNoSuchThing"))
    check(recv_until(a, rb"#00") == b"+$#00", "raw: an unknown packet does not get the empty reply")
    a.sendall(packet("m60000000,4"))
    check(recv_until(a, rb"#..") == b"+" + packet("E14"), "raw: memory outside every region")
    a.sendall(packet("m8000000,4"))
    got = recv_until(a, rb"#..")
    check(re.fullmatch(rb"\+\$[0-9a-f]{8}#[0-9a-f]{2}", got) is not None, "raw: flash read", got)
    # A second debugger is told why it cannot attach, to each packet, in a reply it shows.
    b = socket.create_connection(("127.0.0.1", port))
    refusal = b"+" + packet("E.one debugger at a time: another one is attached to this node")
    for ask in ("qSupported", "?"):
        b.sendall(packet(ask))
        check(recv_until(b, rb"#..") == refusal, f"raw: a second client's {ask} not refused")
    b.close()
    a.sendall(packet("?"))
    check(recv_until(a, rb"#..") == b"+" + packet("T05"), "raw: the first client lost its session")
    # Running, then Ctrl-C: the node stops and says SIGINT.
    a.sendall(packet("c"))
    check(recv_until(a, rb"\+") == b"+", "raw: continue not acknowledged")
    a.sendall(b"\x03")
    check(recv_until(a, rb"#..") == packet("T02"), "raw: the interrupt did not stop the node")
    a.sendall(packet("c"))
    recv_until(a, rb"\+")
    a.sendall(b"$m2000")  # and gone in the middle of a packet, while the ring runs
    a.close()
    seen = ""
    for _ in range(50):  # the ring says when it has noticed
        seen += p.stderr.readline()
        if "debugger gone" in seen:
            break
    check("closed a connection that does not speak the debugger's protocol" in seen and
          seen.count("debugger attached") == 1 and seen.count("debugger gone") == 1,
          "raw: the stray connections counted as debuggers", seen)
    # A new client stops the running node again, and detaches.
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(packet("?"))
    check(recv_until(c, rb"#..") == b"+" + packet("T02"), "raw: a new client did not stop the node")
    c.sendall(packet("D"))
    check(recv_until(c, rb"#..") == b"+" + packet("OK"), "raw: detach")
    c.close()
    rc, out, err = finish(p)
    check("debugger gone" in seen, "raw: the ring did not notice the client leave", seen + err)
    same_end("raw", rc, out, ref_out, err)


def stuck():
    """A jump to nothing: the fetch's bus fault takes node 3 into its default handler. attached:
    the debugger continues into it and sees a fault (SIGSEGV) with the PC there, then detaches.
    alone: the debugger detaches at the jump, the chip gets stuck with no debugger, and the ring
    does not wait for one. Either way the ring runs on to its end and logs the hard fault, and the
    run fails (exit 1) saying where the node got stuck."""
    nm = subprocess.run(["arm-none-eabi-nm", ELF], capture_output=True, text=True).stdout
    handler = int(re.search(r"^([0-9a-f]+) T Default_Handler$", nm, re.M).group(1), 16)
    at_handler = packet(handler.to_bytes(4, "little").hex())
    attached = [("c", rb"T..#..", packet("T0b"), "the fault is not reported as SIGSEGV"),
                ("pf", rb"#..", b"+" + at_handler, "PC not in the default handler"),
                ("D", rb"#..", b"+" + packet("OK"), "detach")]
    alone = [("D", rb"#..", b"+" + packet("OK"), "detach")]
    reset_entry = int(re.search(r"^([0-9a-f]+) T Reset_Handler$", nm, re.M).group(1), 16)
    # Continued into the fault, then `monitor reset` (qRcmd, the command in hex): the node
    # restarts at its reset entry and runs on, no longer stuck.
    reset = [("c", rb"T..#..", packet("T0b"), "the fault is not reported as SIGSEGV"),
             ("qRcmd," + b"reset".hex(), rb"\$OK#..", packet("OK"), "monitor reset"),
             ("pf", rb"#..", b"+" + packet(reset_entry.to_bytes(4, "little").hex()),
              "PC not at the reset entry after monitor reset"),
             ("D", rb"#..", b"+" + packet("OK"), "detach")]
    for name, talk in [("attached", attached), ("alone", alone), ("reset", reset)]:
        p = subprocess.Popen([RING, "sim", "--chip", "3", "--gdb", "3:0", "--seconds", "0.5",
                              "--threads", "4"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        port = debugger_port(p.stderr)
        if port is None:
            p.kill()
            check(False, f"stuck {name}: no line saying where node 3 waits for a debugger")
            continue
        try:
            a = socket.create_connection(("127.0.0.1", port))
            a.sendall(packet("Pf=00000030"))  # PC = 0x30000000, little-endian
            check(recv_until(a, rb"#..") == b"+" + packet("OK"), f"stuck {name}: PC not written")
            for send, until, want, what in talk:
                a.sendall(packet(send))
                got = recv_until(a, until)
                check(got.endswith(want), f"stuck {name}: {what}", got)
            a.close()
        except OSError as e:
            check(False, f"stuck {name}: the connection failed: {e}")
        try:
            out, err = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            check(False, f"stuck {name}: the ring did not end (waits for a debugger?)", err)
            continue
        if name == "reset":
            check(p.returncode == 0 and "stuck" not in out and
                  "node 3 reset: halted at Reset_Handler" in err,
                  f"stuck reset: ring exit {p.returncode}", out + err)
            continue
        # A node that got stuck fails the run (no scenario expected it), said in the chip's
        # terms: the fetch from nothing.
        check(p.returncode == 1 and "hard fault (exception 3) taken into the default handler"
              in out and re.search(r"ring sim: node 3 stuck since [0-9.]+ s: bus fault \(fetch "
                                   r"from 0x30000000\)|ring sim: node 3 stuck since [0-9.]+ s: "
                                   r"bus fault", err),
              f"stuck {name}: ring exit {p.returncode}", out + err)


def reset():
    """monitor reset ring: node 3's button frame is delivered to node 1, and at node 3's first
    byte of the acknowledge the whole ring restarts; at the end node 1 shows its start-up text
    again. gdb sees node 3 at its reset entry. Node 1 a host node and a chip node; help lists
    the commands, and an unknown one is named."""
    scn = os.path.join(WORK, "reset.scn")
    with open(scn, "w") as f:
        f.write('nodes 1,2,3,4\n'
                'at 4 click 3 BTN1\n'
                'expect 1 delivered 1\n'
                'at 8.4 expect 1 line 0 "T>   Q>   C>    "\n'
                'at 8.4 expect 1 line 1 "->              "\n'
                'run 8.5\n')
    restart = ["break trata_rx", "continue", "monitor reset ring", "frame", "delete", "continue"]
    for chips, commands in [
        ("3", ["monitor help", "monitor frobnicate", *restart]),
        ("1,3", restart),
    ]:
        p = subprocess.Popen([RING, "sim", "--chip", chips, "--gdb", "3:0", "--scenario", scn,
                              "--threads", "4"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        port = debugger_port(p.stderr)
        if port is None:
            p.kill()
            check(False, f"reset --chip {chips}: no line saying where node 3 waits")
            continue
        g = gdb(port, commands)
        rc, out, err = finish(p)
        # (gdb prints the monitor's text on one stream and the frames on the other.)
        check("the ring reset: every node restarts; node 3 halted at Reset_Handler "
              "(startup_stm32.S:35)" in g and "Breakpoint 1.1" in g and
              re.search(r"^#0\s+Reset_Handler \(\) at .*startup_stm32\.S:35", g, re.M),
              f"reset {chips}: gdb does not see node 3 at its reset entry", g[-1500:])
        check(rc == 0 and "3 of 3 checks passed" in out and
              "node 3 reset: halted at Reset_Handler" in err,
              f"reset {chips}: ring exit {rc}: node 1 not restarted", out + err + g[-1500:])
        if chips == "3":
            for text in ["monitor reset       restarts node 3 from its reset entry",
                         "monitor reset ring  restarts every node of the ring",
                         "unknown monitor command 'frobnicate' (monitor help lists them)"]:
                check(text in g, f"reset 3: gdb does not show {text!r}", g[-1500:])


def bad():
    cases = [
        (["--chip", "3", "--gdb", "3:99999"], 2, "not '3:99999'"),
        (["--chip", "3", "--gdb", "3"], 2, "expected NODE:PORT"),
        (["--gdb", "3:3333"], 2, "node 3 is not a chip node"),
        (["--chip", "3", "--gdb", "7:3333"], 2, "node 7 is not in the ring"),
    ]
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    cases.append((["--chip", "3", "--gdb", f"3:{busy.getsockname()[1]}"], 3, "the port is in use"))
    # `ring web` shares `ring sim`'s run: its messages name the command that was run.
    runs = [("sim", ["--seconds", "1"]), ("web", ["--listen", "127.0.0.1:0", "--exit-at-end"])]
    for extra, code, message in cases:
        for command, args in runs:
            r = subprocess.run([RING, command, *args, *extra], capture_output=True, text=True,
                               timeout=60)
            check(r.returncode == code and f"ring {command}: " in r.stderr and message in r.stderr
                  and f"ring {'web' if command == 'sim' else 'sim'}:" not in r.stderr,
                  f"bad: {command} {' '.join(extra)}: exit {r.returncode}", r.stderr)
    busy.close()
    r = subprocess.run([RING, "node", "--addr", "3", "--gdb", "3333"], capture_output=True,
                       text=True, timeout=60)
    check(r.returncode == 2 and "--chip" in r.stderr, "bad: node --gdb without --chip", r.stderr)


def before_start():
    """Stopped by SIGINT while node 3 waits at its reset vector for a debugger that never came:
    nothing anywhere has moved (the bytes injected into nodes 1 and 2 at once are not in the
    trace), and the run says it stopped at 0 s."""
    scn = os.path.join(WORK, "early.scn")
    trace = os.path.join(WORK, "early.jsonl")
    with open(scn, "w") as f:
        f.write('at 0 inject 1 frame 2>1 "A"\nat 0 inject 2 frame 1>2 "B"\nrun 1\n')
    p = subprocess.Popen([RING, "sim", "--chip", "3", "--gdb", "3:0", "--scenario", scn,
                          "--trace", trace, "--threads", "4"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    port = debugger_port(p.stderr)
    check(port is not None, "before start: no line saying where node 3 waits")
    p.send_signal(2)
    out, err = p.communicate(timeout=60)
    check(p.returncode == 130 and "stopped by SIGINT at 0 s of virtual time" in err,
          f"before start: exit {p.returncode}", err)
    with open(trace) as f:
        check(f.read() == "", "before start: the ring moved before the debugger's continue")


def node():
    p = subprocess.Popen([RING, "node", "--addr", "3", "--chip", "--gdb", "0", "--seconds", "3.5"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # At once on stderr, before any debugger: where the serial port is and where to attach. (A
    # node that never says so is ended rather than waited for.)
    guard = threading.Timer(60, p.kill)
    guard.start()
    first = p.stderr.readline()
    while "warning:" in first:  # an image older than the sources is said first
        first = p.stderr.readline()
    check("ring node 3: serial port /dev/" in first, "node: the port is not the first line", first)
    port = debugger_port(p.stderr)
    guard.cancel()
    check(port is not None, "node: no line saying where it waits for a debugger on stderr")
    if port is None:
        p.kill()
        return
    g = gdb(port, ["p/x $pc", "info symbol $pc", "monitor reset ring", "stepi", "monitor reset",
                   "frame", "continue"])
    out, err = p.communicate(timeout=120)
    check("Reset_Handler" in g and "exited normally" in g, "node: reset vector and exit", g)
    check("node 3 runs alone here, with no ring to restart: monitor reset restarts it" in g and
          "node 3 reset: halted at Reset_Handler (startup_stm32.S:35)" in g and
          re.search(r"^#0\s+Reset_Handler \(\) at .*startup_stm32\.S:35", g, re.M),
          "node: monitor reset ring and monitor reset", g)
    check(p.returncode == 0 and "T>   Q>   C>" in out, f"node: exit {p.returncode}", out + err)


def main():
    write_scenario()
    r = subprocess.run(ring_args("plain", ["--threads", "1"]), capture_output=True, text=True,
                       timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"FAIL: the run without debugger failed:\n{r.stdout}{r.stderr}")
    bad()
    session(r.stdout)
    halt(r.stdout)
    raw(r.stdout)
    stuck()
    before_start()
    reset()
    node()
    if failures:
        raise SystemExit(f"{len(failures)} failure(s)")
    print("debugger on a chip node: session, halt, raw client, stuck, node and bad input passed")


main()
