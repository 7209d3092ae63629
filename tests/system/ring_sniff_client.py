#!/usr/bin/env python3
"""`ring sniff` on a pseudo-terminal decodes what is written to the other side.

Writes stray bytes, two good frames, a frame with a bad length byte and a frame that stops
half-way, and checks the JSON lines sniff prints for them: frames that did not complete are frame
events with the trace's fate words. Then a frame still coming in when sniff stops is reported
as incomplete. Real time; every wait is bounded.
Usage: ring_sniff_client.py PATH_TO_RING
"""
import json
import os
import subprocess
import sys
import tty

LINE = bytes([0x41, 0x42,                     # outside any frame
              0x40, 0x13, 0x02, 0x48, 0x49,   # 1>3 "HI"
              0x40, 0x31, 0x01, 0x06,         # 3>1 acknowledge
              0x40, 0x12, 0x00,               # bad length
              0x40, 0x13, 0x05, 0x41])        # stops after one of five data bytes


def sniff(ring, line, seconds):
    """Runs sniff --json for `seconds` on a pseudo-terminal while `line` is written to it;
    returns its events, or None after saying what went wrong."""
    master, slave = os.openpty()
    tty.setraw(master)
    p = subprocess.Popen(
        [ring, "sniff", "--device", os.ttyname(slave), "--json", "--seconds", str(seconds)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # It says so on stderr once the device is open and set up.
        if "listening" not in p.stderr.readline():
            print("FAIL: sniff did not start")
            p.kill()
            return None
        os.write(master, line)
        out, err = p.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        print("FAIL: sniff did not stop after --seconds")
        return None
    finally:
        os.close(master)
        os.close(slave)
    if p.returncode != 0:
        print("FAIL: exit", p.returncode, err)
        return None
    return [json.loads(line) for line in out.splitlines()]


def main():
    ring = sys.argv[1]
    events = sniff(ring, LINE, 4)
    if events is None:
        return 1
    got = [(e["ev"], e.get("fate"), e.get("bytes") or e.get("data")) for e in events]
    want = [("ignored", None, "41 42"), ("frame", None, "48 49"), ("frame", None, "06"),
            ("frame", "bad-length", "40 12 00"), ("frame", "abandoned", "40 13 05 41")]
    if got != want:
        print("FAIL: expected", want)
        print("      got     ", got)
        return 1
    frame = events[1]
    if (frame["src"], frame["dst"], frame["len"], frame["text"]) != (1, 3, 2, "HI"):
        print("FAIL: frame fields", frame)
        return 1

    # Stopped before the 2 s after which a frame is given up: what was on the line is told.
    partial = sniff(ring, bytes([0x40, 0x21, 0x03, 0x41]), 1)
    if partial is None:
        return 1
    got = [(e["ev"], e.get("fate"), e.get("bytes")) for e in partial]
    if got != [("frame", "incomplete", "40 21 03 41")]:
        print("FAIL: a frame cut off by the stop:", got)
        return 1
    print("ok:", len(events) + len(partial), "events")
    return 0


if __name__ == "__main__":
    sys.exit(main())
