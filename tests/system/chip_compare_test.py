#!/usr/bin/env python3
"""The same ring on both faces: a scenario run with host nodes only and again with chip nodes
(the chip image on the emulated core) must show the same thing and put the same thing on the
wire.

    chip_compare_test.py RING SCENARIO OUTDIR [CHIP_NODES]

CHIP_NODES is what goes to --chip (default 3). Both runs must pass the scenario's own checks
(screens and LEDs at their times). Then, compared in order:
  - every trace event: bytes sent, received and injected (with their error flags and whether the
    node discarded them), frames with their fate and what the node answered, notes;
  - the final state of every node (--json): both display lines, the cursor, the LEDs, the frame
    counts;
  - per signal of the VCD, the serial lines and the LEDs: the same sequence of levels.
Times may differ by the cycle estimates: the chip face counts each instruction's cycles, the
host face a cost per register access (measured or fitted on the chip image, see CpuCosts). A byte's start moves by a few
microseconds at most; the ring sees a frame's fate at the end of its 500 us lock-step round. So
every event's time may differ by at most TOLERANCE_S (1 ms), and the order (a frame's by its
reception time) may not differ at all.
"""
import json
import os
import subprocess
import sys

TOLERANCE_S = 0.001
COMPARED_SIGNALS = ("tx", "rx", "led_live", "led_rx", "led_d1", "led_d2", "led_d3")


def run(ring, scenario, outdir, tag, chip):
    trace = os.path.join(outdir, tag + ".jsonl")
    vcd = os.path.join(outdir, tag + ".vcd")
    cmd = [ring, "sim", "--scenario", scenario, "--trace", trace, "--vcd", vcd, "--json"]
    if chip:
        cmd += ["--chip", chip]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=1200)
    if p.returncode != 0:
        sys.exit("%s: %s failed (exit %d):\n%s%s" % (tag, " ".join(cmd), p.returncode, p.stdout,
                                                     p.stderr))
    with open(trace) as f:
        events = [json.loads(line) for line in f]
    return events, json.loads(p.stdout), vcd_levels(vcd)


def vcd_levels(path):
    """Per node and signal name, the levels in the order they were written."""
    names, levels, scope = {}, {}, None
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "$scope":
                scope = w[2]
            elif w[0] == "$var":
                names[w[3]] = (scope, w[4])
            elif w[0][0] in "01" and w[0][1:] in names:
                key = names[w[0][1:]]
                if key[1] in COMPARED_SIGNALS:
                    levels.setdefault(key, []).append(w[0][0])
    return levels


def node_state(doc):
    return [{k: n[k] for k in ("address", "lines", "cursor", "leds", "frames")}
            for n in doc["nodes"]]


def main():
    ring, scenario, outdir = sys.argv[1:4]
    chip = sys.argv[4] if len(sys.argv) > 4 else "3"
    os.makedirs(outdir, exist_ok=True)
    name = os.path.splitext(os.path.basename(scenario))[0]
    h_ev, h_doc, h_vcd = run(ring, scenario, outdir, name + ".host", None)
    c_ev, c_doc, c_vcd = run(ring, scenario, outdir, name + ".chip", chip)
    failures = []

    if len(h_ev) != len(c_ev):
        failures.append("trace: %d events on the host face, %d with chip nodes %s"
                        % (len(h_ev), len(c_ev), chip))
    worst = 0.0
    # In the order things happened: a frame's fate is written at the end of the ring's round in
    # which it was decided, and a frame decided a few microseconds apart on the two faces may
    # fall on either side of a round's end; its reception time tells when it happened.
    h_ev = sorted(h_ev, key=lambda e: e.get("received", e["t"]))
    c_ev = sorted(c_ev, key=lambda e: e.get("received", e["t"]))
    for i, (h, c) in enumerate(zip(h_ev, c_ev)):
        strip = lambda e: {k: v for k, v in e.items() if k not in ("t", "received")}
        if strip(h) != strip(c):
            failures.append("trace event %d differs:\n  host %s\n  chip %s" % (i, h, c))
            break
        for k in ("t", "received"):
            if k in h:
                d = abs(h[k] - c[k])
                worst = max(worst, d)
                if d > TOLERANCE_S:
                    failures.append("trace event %d: %s %.6f s on the host face, %.6f s with "
                                    "chip nodes (more than %g s apart): %s"
                                    % (i, k, h[k], c[k], TOLERANCE_S, h))
    if node_state(h_doc) != node_state(c_doc):
        failures.append("final state differs:\n  host %s\n  chip %s"
                        % (node_state(h_doc), node_state(c_doc)))
    chip_marks = [n["address"] for n in c_doc["nodes"] if n.get("chip")]
    if not chip_marks:
        failures.append("no node reported as a chip node in --json")
    # The chip's own checks through the scenario: nothing outside flash, RAM and the models, and
    # the stack within its 1 KiB.
    deepest = 0
    for n in c_doc["nodes"]:
        if n.get("chip"):
            if n["chip_bus_faults"] != 0:
                failures.append("node %d: %d bus faults" % (n["address"], n["chip_bus_faults"]))
            if not 0 < n["chip_stack_bytes"] <= 1024:
                failures.append("node %d: stack depth %d bytes" % (n["address"],
                                                                 n["chip_stack_bytes"]))
            deepest = max(deepest, n["chip_stack_bytes"])
    if h_vcd != c_vcd:
        for key in sorted(set(h_vcd) | set(c_vcd)):
            if h_vcd.get(key) != c_vcd.get(key):
                failures.append("VCD %s.%s: %d level changes on the host face, %d with chip "
                                "nodes" % (key[0], key[1], len(h_vcd.get(key, [])),
                                           len(c_vcd.get(key, []))))
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("%s: the same %d trace events, screens, LEDs and frame counts with chip node(s) %s; "
          "times at most %.1f us apart (tolerance %g ms); deepest chip stack %d bytes"
          % (name, len(h_ev), ",".join(map(str, chip_marks)), worst * 1e6, TOLERANCE_S * 1e3,
             deepest))


if __name__ == "__main__":
    main()
