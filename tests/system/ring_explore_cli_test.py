#!/usr/bin/env python3
"""`ring explore` from the command line: --emit, shards and --merge, what bad input gives.

    ring_explore_cli_test.py RING OUTDIR
"""
import json
import os
import shutil
import subprocess
import sys

from ringtest import check, failures

RING, OUT = sys.argv[1], sys.argv[2]


def run(*args, timeout=600):
    return subprocess.run([RING, "explore", *args], capture_output=True, text=True,
                          timeout=timeout)


shutil.rmtree(OUT, ignore_errors=True)
os.makedirs(OUT)

# --emit prints the seed's scenario, the same every time, and ring sim runs it as it is.
a, b = run("--emit", "11"), run("--emit", "11")
check(a.returncode == 0 and a.stdout == b.stdout and "nodes 1,2,3,4" in a.stdout,
      "--emit 11 twice: %r / %r" % (a.stdout[:200], b.stdout[:200]))
check(run("--emit", "11", "--nodes", "3,1").stdout != a.stdout, "--emit ignores --nodes")
scn = os.path.join(OUT, "emitted.scn")
with open(scn, "w") as f:
    f.write(a.stdout)
sim = subprocess.run([RING, "sim", "--scenario", scn], capture_output=True, text=True,
                     timeout=600)
check(sim.returncode == 0, "ring sim on an emitted scenario: %d %s" % (sim.returncode,
                                                                       sim.stderr))

# Two shards of six seeds do three each, and their merge reports all six.
for i in (1, 2):
    p = run("--seeds", "6", "--shard", "%d/2" % i, "--seconds", "4", "--threads", "2",
            "--out", os.path.join(OUT, "shard%d" % i))
    check(p.returncode == 0, "shard %d: exit %d\n%s%s" % (i, p.returncode, p.stdout, p.stderr))
    check("seeds done" in p.stderr, "shard %d: no progress on stderr: %r" % (i, p.stderr))
    with open(os.path.join(OUT, "shard%d" % i, "report.json")) as f:
        r = json.load(f)
    check(r["seeds_done"] == 3 and r["shard"] == "%d/2" % i and r["failures"] == [],
          "shard %d report: %r" % (i, r))
m = run("--merge", os.path.join(OUT, "shard1"), os.path.join(OUT, "shard2", "report.json"),
        "--out", os.path.join(OUT, "merged"))
check(m.returncode == 0 and m.stdout.startswith("explore: 6 seeds, 0 failing"),
      "merge: %d %r %r" % (m.returncode, m.stdout, m.stderr))
with open(os.path.join(OUT, "merged", "report.json")) as f:
    check(json.load(f)["seeds_done"] == 6, "merged report")



def report_like(source, name, **change):
    """A copy of the report in OUT/source with some fields changed, in OUT/name."""
    with open(os.path.join(OUT, source, "report.json")) as f:
        r = json.load(f)
    r.update(change)
    os.makedirs(os.path.join(OUT, name))
    with open(os.path.join(OUT, name, "report.json"), "w") as f:
        json.dump(r, f)
    return os.path.join(OUT, name)


# A merged report with a failure in it names the failure and exits 1.
bad = report_like("shard2", "failed", failures=[
    {"seed": 3, "kind": "no-fate", "node": 2, "reason": "the frame got no fate",
     "scenario": "seed-3.scn", "lines": 4, "original_lines": 20}])
m = run("--merge", bad, os.path.join(OUT, "shard1"))
check(m.returncode == 1 and "no-fate, node 2: 1 seed (3)" in m.stdout and
      "seed-3.scn (4 lines)" in m.stdout, "merge with a failure: %d %r" % (m.returncode,
                                                                             m.stdout))

# Only the shards of one exploration merge: each share once, the same seeds and generator. A
# share no report holds is named (its seeds were not explored).
shard1, shard2 = os.path.join(OUT, "shard1"), os.path.join(OUT, "shard2")
for name, reports, code, says in (
        ("the same shard twice", [shard1, shard1], 2, "both shard 1/2"),
        ("another --seconds", [shard1, report_like("shard2", "other", max_seconds=9.0)], 2,
         "another exploration"),
        ("other shares", [shard1, report_like("shard2", "thirds", shard="2/3")], 2,
         "another exploration"),
        ("a share missing", [shard1], 0, "no report of shard 2/2")):
    m = run("--merge", *reports)
    check(m.returncode == code and says in m.stderr,
          "merge, %s: %d %r" % (name, m.returncode, m.stderr))

# Bad input: exit 2 with a message, nothing run; an output directory that cannot be made: 3.
for args in (["--shard", "3/2"], ["--shard", "0/2"], ["--shard", "x"], ["--seeds", "0"],
             ["--nodes", "1,1"], ["--chip", "9"], ["--seeds", "2", "--minutes", "1"],
             ["--merge", os.path.join(OUT, "nothing-here")], ["--merge", scn],
             ["--seconds", "0"]):
    p = run(*args)
    check(p.returncode == 2 and p.stderr.strip(), "%s: exit %d %r" % (args, p.returncode,
                                                                       p.stderr))
p = run("--seeds", "1", "--out", "/dev/null/explore")
check(p.returncode == 3 and "cannot write" in p.stderr, "unwritable --out: %d %r" % (
    p.returncode, p.stderr))

# SIGINT stops the taking of new seeds: the report has those done, exit 130.
import signal
import time
p = subprocess.Popen([RING, "explore", "--seeds", "1000", "--threads", "2", "--seconds", "4",
                      "--out", os.path.join(OUT, "stopped")], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, text=True)
time.sleep(2)
p.send_signal(signal.SIGINT)
out, err = p.communicate(timeout=300)
check(p.returncode == 130 and "stopped by a signal" in err, "SIGINT: %d %r" % (p.returncode, err))
with open(os.path.join(OUT, "stopped", "report.json")) as f:
    check(0 < json.load(f)["seeds_done"] < 1000, "SIGINT: report")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ring explore: emit, shards, merge and bad input as documented")
