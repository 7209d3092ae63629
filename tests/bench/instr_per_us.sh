#!/usr/bin/env bash
# Host instructions per virtual microsecond of one idle node, counted exactly by valgrind's
# cachegrind: the instructions of a run to TO seconds minus those of a run to FROM seconds (both
# one node alone, one thread), so that loading, start-up and the end of the run cancel out and
# what is left is TO - FROM seconds of the idle node's steady state.
#
#   instr_per_us.sh RING [--chip] [--from S] [--to S] [--profile]
#
# RING is build/host/ring (an optimised build). --chip: node 3 as a chip node (the stm32 images
# must be built). The default span is 4 s to 6 s. --profile: also the functions that make up the
# difference, most first (cg_diff and cg_annotate). The two runs go side by side. Prints one line,
#   instr_per_us: host node  209.5 host instructions per virtual us (4 s to 6 s)
# Exit 0; 2 for bad arguments; 3 when valgrind is missing or a run fails.
set -euo pipefail

usage() {
    echo "usage: $0 RING [--chip] [--from S] [--to S] [--profile]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
ring=$1
shift
chip=() kind=host from=4 to=6 profile=0
while [ $# -gt 0 ]; do
    case $1 in
    --chip) chip=(--chip 3) kind=chip ;;
    --from) [ $# -ge 2 ] || usage; from=$2; shift ;;
    --to) [ $# -ge 2 ] || usage; to=$2; shift ;;
    --profile) profile=1 ;;
    *) usage ;;
    esac
    shift
done
number='^[0-9]+([.][0-9]+)?$'
[[ $from =~ $number && $to =~ $number ]] || usage
awk -v a="$from" -v b="$to" 'BEGIN { exit !(b > a) }' || usage
[ -x "$ring" ] || { echo "$0: no ring program at $ring" >&2; exit 3; }
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 3; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count SECONDS: runs the node under cachegrind, leaving its counts in $work/SECONDS.out.
count() {
    valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file="$work/$1.out" \
        "$ring" sim --nodes 3 "${chip[@]}" --seconds "$1" --threads 1 \
        >"$work/$1.log" 2>&1 || {
        echo "$0: the run to $1 s failed:" >&2
        tail -5 "$work/$1.log" >&2
        return 3
    }
}
count "$from" &
first=$!
count "$to" || exit 3
wait "$first" || exit 3

total() { awk '$1 == "summary:" { print $2 }' "$work/$1.out"; }
a=$(total "$from")
b=$(total "$to")
[ -n "$a" ] && [ -n "$b" ] || { echo "$0: no counts in cachegrind's output" >&2; exit 3; }
awk -v a="$a" -v b="$b" -v f="$from" -v t="$to" -v k="$kind" 'BEGIN {
    printf "instr_per_us: %s node %8.1f host instructions per virtual us (%g s to %g s)\n",
           k, (b - a) / ((t - f) * 1e6), f, t }'

if [ "$profile" = 1 ]; then
    cg_diff "$work/$from.out" "$work/$to.out" >"$work/diff.out"
    cg_annotate --auto=no "$work/diff.out" | sed -n '/^Ir/,$p' | head -40
fi
