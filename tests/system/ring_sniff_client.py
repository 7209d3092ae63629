#!/usr/bin/env python3
"""`ring sniff` on a pseudo-terminal decodes what is written to the other side.

Writes stray bytes, two good frames, a frame with a bad length byte and a frame that stops
half-way, and checks the JSON lines sniff prints for them. Real time; every wait is bounded.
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


def main():
    master, slave = os.openpty()
    tty.setraw(master)
    sniff = subprocess.Popen(
        [sys.argv[1], "sniff", "--device", os.ttyname(slave), "--json", "--seconds", "4"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # It says so on stderr once the device is open and set up.
        if "listening" not in sniff.stderr.readline():
            print("FAIL: sniff did not start")
            return 1
        os.write(master, LINE)
        out, err = sniff.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        sniff.kill()
        print("FAIL: sniff did not stop after --seconds")
        return 1
    finally:
        os.close(master)
        os.close(slave)
    if sniff.returncode != 0:
        print("FAIL: exit", sniff.returncode, err)
        return 1
    events = [json.loads(line) for line in out.splitlines()]
    got = [(e["ev"], e.get("bytes") or e.get("data")) for e in events]
    want = [("ignored", "41 42"), ("frame", "48 49"), ("frame", "06"),
            ("bad-length", "40 12 00"), ("abandoned", "40 13 05 41")]
    if got != want:
        print("FAIL: expected", want)
        print("      got     ", got)
        return 1
    frame = events[1]
    if (frame["src"], frame["dst"], frame["len"], frame["text"]) != (1, 3, 2, "HI"):
        print("FAIL: frame fields", frame)
        return 1
    print("ok:", len(events), "events")
    return 0


if __name__ == "__main__":
    sys.exit(main())
