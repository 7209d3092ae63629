#!/usr/bin/env bash
# digests.sh on a run that differs from its reference: exit 1, naming the output that differs and
# showing the difference of the final state. The reference is a scratch copy whose stored frame
# count and digest were altered, so the real references are untouched.
#   digests_mismatch_test.sh RING OUTDIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
ring=$1 out=$2
rm -rf "$out" && mkdir -p "$out/reference"
cp "$here/digests.sh" "$here/back_to_back.scn" "$out/"
cp "$here/reference/back_to_back.json" "$out/reference/"
sed -i 's/"consumed": 1,/"consumed": 7,/' "$out/reference/back_to_back.json"
awk '$2 == "back_to_back.json" { $1 = "0" } { print $1 "  " $2 }' "$here/reference.sha256" >"$out/reference.sha256"
rc=0
"$out/digests.sh" check "$ring" "$out/run" "$out/back_to_back.scn" 2>"$out/stderr" || rc=$?
fail() { echo "digests_mismatch_test: $*" >&2; cat "$out/stderr" >&2; exit 1; }
[ "$rc" -eq 1 ] || fail "exit $rc, not 1"
grep -q '^back_to_back.json .*differs from the reference' "$out/stderr" || fail "the output that differs is not named"
grep -q '^back_to_back.jsonl' "$out/stderr" && fail "the trace is named though it matches"
grep -q '^-  *"consumed": 7,' "$out/stderr" || fail "the reference's count is not shown"
grep -q '^+  *"consumed": 1,' "$out/stderr" || fail "the run's count is not shown"
echo "digests.sh shows the difference of the final state"
