#!/usr/bin/env python3
"""What `ring sim` writes for other programs: the final JSON document, the trace and the VCD.

  ring_outputs_test.py PATH_TO_RING SCENARIO_DIR WORK_DIR

- `--seconds T --json`: one JSON document with, per node, its address, the two 16-character
  display lines, the cursor, the five LEDs and the frame counts, after a button frame went round;
  and the board's log of a node without its crystal, which runs cleanly on its internal oscillator.
- `--trace` of two frames sent back to back: the second is lost at the node still forwarding the
  first; its bytes are marked discarded there, the trace is in time order, every line is JSON.
- `--vcd`: a header that declares every node's lines, display bus and LEDs, then value changes
  of declared signals only, at times that never go back.
Virtual time only; runs in a few seconds.
"""
import json
import os
import subprocess
import sys

from ringtest import check, failures



def run(ring, *args):
    p = subprocess.run([ring, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=600)
    if p.returncode != 0:
        print(p.stdout[-2000:], p.stderr[-2000:])
    return p


def final_json(ring, work):
    # Node 3's BTN1 goes to node 1, whose acknowledge comes back round to node 3.
    scn = os.path.join(work, "json.scn")
    with open(scn, "w") as f:
        f.write("nodes 1,2,3,4\nat 4 click 3 BTN1\nrun 4.5\n")
    p = run(ring, "sim", "--scenario", scn, "--json")
    check(p.returncode == 0, "sim --scenario --json exits 0")
    doc = json.loads(p.stdout)
    check(doc["ring"] == [1, 2, 3, 4], "ring order in the document: %s" % doc["ring"])
    nodes = {n["address"]: n for n in doc["nodes"]}
    check(sorted(nodes) == [1, 2, 3, 4], "one entry per node")
    for a, n in nodes.items():
        check(len(n["lines"]) == 2 and all(len(l) == 16 for l in n["lines"]),
              "node %d: two 16-character lines: %r" % (a, n["lines"]))
        check(set(n["cursor"]) >= {"row", "column", "visible"}, "node %d: cursor" % a)
        check(set(n["leds"]) == {"live", "rx", "d1", "d2", "d3"}, "node %d: LEDs" % a)
        check(all(isinstance(v, bool) for v in n["leds"].values()), "node %d: LED levels" % a)
        # One count per fate, under the fate's name in the trace.
        check(set(n["frames"]) == {"delivered", "consumed", "forwarded", "dropped", "lost",
                                   "bad-length", "abandoned", "other"},
              "node %d: frame counts %s" % (a, n["frames"]))
    check(nodes[1]["lines"] == ["T>03 Q>08 C>001 ", "->KORVAX-8      "],
          "node 1 shows the frame: %r" % nodes[1]["lines"])
    check(nodes[1]["cursor"]["row"] == 1 and nodes[1]["cursor"]["column"] == 10,
          "node 1's cursor after the text: %s" % nodes[1]["cursor"])
    check(nodes[1]["frames"]["delivered"] == 1, "node 1 delivered 1")
    check(nodes[3]["frames"]["consumed"] == 1, "node 3 took the acknowledge")
    check(nodes[3]["leds"]["d1"] and not nodes[3]["leds"]["d2"], "node 3 lit LED1 only")
    check(nodes[4]["frames"]["forwarded"] == 1 and nodes[2]["frames"]["forwarded"] == 1,
          "nodes 4 and 2 passed the frame and the acknowledge on")

    # Without a scenario, --seconds runs that long and prints the same document.
    p = run(ring, "sim", "--nodes", "2,5", "--seconds", "3.5", "--json")
    check(p.returncode == 0, "sim --seconds --json exits 0")
    doc = json.loads(p.stdout)
    check(abs(doc["time"] - 3.5) < 1e-9, "ran 3.5 s: %s" % doc["time"])
    check([n["address"] for n in doc["nodes"]] == [2, 5], "nodes 2 and 5")
    check(all(n["lines"][0] == "T>   Q>   C>    " for n in doc["nodes"]), "status screens up")


def no_crystal_log(ring, scenarios):
    # The board's own account of the node without its crystal, in the JSON document.
    p = run(ring, "sim", "--scenario", os.path.join(scenarios, "no_crystal.scn"), "--json")
    check(p.returncode == 0, "no_crystal.scn passes")
    doc = json.loads(p.stdout)
    check(doc["checks"]["failed"] == [], "no failed checks: %s" % doc["checks"]["failed"])
    logs = {n["address"]: n["log"] for n in doc["nodes"]}
    check(all(not logs[a] for a in (1, 2, 3, 4)), "no node logged anything: %s" % logs)
    node3 = [n for n in doc["nodes"] if n["address"] == 3][0]
    check(node3["frames"]["delivered"] == 1 and node3["frames"]["forwarded"] == 1,
          "node 3 delivered and forwarded: %s" % node3["frames"])


def tolerances_log(ring, scenarios):
    # Boards at the edges of their parts' tolerances: no node logs a misuse (a display wait too
    # short for a slow controller, a byte received with errors).
    p = run(ring, "sim", "--scenario", os.path.join(scenarios, "board_tolerances.scn"), "--json")
    check(p.returncode == 0, "board_tolerances.scn passes")
    doc = json.loads(p.stdout)
    logs = {n["address"]: n["log"] for n in doc["nodes"]}
    check(all(not l for l in logs.values()), "no node logged anything: %s" % logs)


def trace(ring, scenarios, work):
    path = os.path.join(work, "back_to_back.jsonl")
    p = run(ring, "sim", "--scenario", os.path.join(scenarios, "back_to_back.scn"), "--trace",
            path)
    check(p.returncode == 0, "back_to_back.scn passes")
    events = [json.loads(line) for line in open(path)]
    times = [e["t"] for e in events]
    check(times == sorted(times), "trace in time order")
    frames = [e for e in events if e["ev"] == "frame" and e["node"] == 2]
    fates = [(e.get("text"), e["fate"]) for e in frames]
    # The second is lost, cut off at the first byte node 2 took once it was free again.
    check(fates == [("FIRST", "forwarded"), (None, "lost")], "node 2's frames: %s" % fates)
    if len(frames) == 2:
        first, second = frames
        # Lost while node 2 was sending the first one on.
        check(first["received"] < second["received"] <= first["t"] + 0.002,
              "the second arrived while the first was forwarded")
        check(first["answer"] == "40 14 05 46 49 52 53 54", "forwarded unchanged")
        discarded = [e["byte"] for e in events
                     if e["ev"] == "byte" and e["node"] == 2 and e["dir"] == "rx"
                     and e.get("discarded")]
        # From its header on, as many of its bytes as came while node 2 was sending.
        second_bytes = ["40", "14", "06", "53", "45", "43", "4F", "4E", "44"]
        check(len(discarded) >= 3 and discarded == second_bytes[:len(discarded)],
              "node 2 discarded the second frame's bytes: %s" % discarded)
        check(second.get("bytes") == " ".join(discarded),
              "the lost frame is the bytes node 2 discarded: %s" % second.get("bytes"))
    check(any(e["ev"] == "frame" and e["node"] == 4 and e["fate"] == "delivered"
              and e.get("text") == "FIRST" for e in events), "node 4 got the first")


def vcd(ring, work):
    path = os.path.join(work, "ring.vcd")
    p = run(ring, "sim", "--nodes", "1,2", "--seconds", "3.5", "--vcd", path)
    check(p.returncode == 0, "sim --vcd exits 0")
    declared, scopes = {}, []
    in_header, last_time, changes = True, -1, 0
    for line in open(path):
        w = line.split()
        if not w:
            continue
        if in_header:
            if w[0] == "$scope":
                scopes.append(w[2])
            elif w[0] == "$var":
                check(w[1] == "wire" and w[2] == "1", "1-bit wires: %s" % line.strip())
                declared[w[3]] = scopes[-1] + "." + w[4]
            elif w[0] == "$upscope":
                scopes.pop()
            elif w[0] == "$enddefinitions":
                in_header = False
            continue
        if w[0].startswith("#"):
            t = int(w[0][1:])
            check(t >= last_time, "time goes back at %s" % w[0])
            last_time = t
        elif w[0] in ("$dumpvars", "$end"):
            continue
        else:
            check(w[0][0] in "01xz" and w[0][1:] in declared, "undeclared change %s" % w[0])
            changes += 1
    names = set(declared.values())
    for node in ("node1", "node2"):
        for sig in ("tx", "rx", "lcd_rs", "lcd_rw", "lcd_en", "lcd_d4", "lcd_d5", "lcd_d6",
                    "lcd_d7", "led_live", "led_rx", "led_d1", "led_d2", "led_d3"):
            check(node + "." + sig in names, "%s.%s declared" % (node, sig))
    # 3.5 s: both displays have been set up, so the bus has moved a great deal.
    check(changes > 1000, "value changes: %d" % changes)
    check(last_time >= 3_000_000_000, "dump reaches the end of the run: %d ns" % last_time)


def main():
    ring, scenarios, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    final_json(ring, work)
    no_crystal_log(ring, scenarios)
    tolerances_log(ring, scenarios)
    trace(ring, scenarios, work)
    vcd(ring, work)
    if failures:
        print("%d problem(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
