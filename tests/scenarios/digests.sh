#!/usr/bin/env bash
# Digests of what a scenario gives: its trace (NAME.jsonl), its waveform (NAME.vcd) and the final
# state printed by --json with every node's cycle and exception counts (NAME.json), as
# `ring sim --scenario NAME.scn --trace NAME.jsonl --vcd NAME.vcd --json` writes them.
#
#   digests.sh check RING OUTDIR SCENARIO [sim options]   compare with reference.sha256 (exit 1)
#   digests.sh write RING OUTDIR                          rewrite reference.sha256 from every
#                                                         scenario here, host nodes only and
#                                                         with node 3 a chip node, and keep
#                                                         each final state in reference/
#
# The final states (NAME.json) are kept beside the digests, so that a run whose outputs differ
# shows what moved: the difference of its final state from the reference's (screens, LEDs, frame
# counts, cycle and exception counts), with its trace and waveform left in OUTDIR.
#
# With `--chip LIST` among the options the outputs are those of a ring with chip nodes, named
# NAME.chip-LIST.* (commas as dashes): the chip face's counts and times are its own, and its
# digests pin them as firmly as the host face's (the stm32 images must be built).
#
# A change that alters the models on purpose rewrites the references in the same commit.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
reference="$here/reference.sha256"
states="$here/reference"

# run RING OUTDIR SCENARIO [options]: prints "digest  NAME.ext" for the three outputs.
run() {
    local ring=$1 out=$2 scn=$3
    shift 3
    local name chips="" prev=""
    for a in "$@"; do
        [ "$prev" = "--chip" ] && chips=$a
        prev=$a
    done
    name=$(basename "$scn" .scn)${chips:+.chip-${chips//,/-}}
    mkdir -p "$out"
    local rc=0
    "$ring" sim --scenario "$scn" --trace "$out/$name.jsonl" --vcd "$out/$name.vcd" --json \
        "$@" >"$out/$name.json" || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "digests.sh: ring sim --scenario $scn $* exited with $rc" >&2
        return "$rc"
    fi
    (cd "$out" && sha256sum "$name.jsonl" "$name.vcd" "$name.json")
}

case "${1:-}" in
check)
    [ $# -ge 4 ] || { echo "usage: $0 check RING OUTDIR SCENARIO [options]" >&2; exit 2; }
    ring=$2 out=$3 scn=$4
    shift 4
    got=$(run "$ring" "$out" "$scn" "$@")
    status=0
    while read -r digest file; do
        want=$(awk -v f="$file" '$2 == f { print $1 }' "$reference")
        if [ -z "$want" ]; then
            echo "$file: no reference digest in $reference" >&2
            status=1
        elif [ "$want" != "$digest" ]; then
            echo "$file ($*): differs from the reference (kept in $out)" >&2
            status=1
            differs=1
        fi
    done <<<"$got"
    if [ "${differs:-0}" -eq 1 ]; then
        state=$(awk '$2 ~ /\.json$/ { print $2 }' <<<"$got")
        if [ -f "$states/$state" ]; then
            if cmp -s "$states/$state" "$out/$state"; then
                echo "the final state is the reference's: what differs lies in the trace or waveform" >&2
            else
                echo "the final state against the reference's (first 60 lines of the difference):" >&2
                diff -u "$states/$state" "$out/$state" | head -n 60 >&2 || true
            fi
        else
            echo "no reference final state $states/$state to compare with" >&2
        fi
    fi
    [ "$status" -eq 0 ] && echo "$(basename "$scn"): trace, waveform and counts as the reference ${*:+($*)}"
    exit "$status"
    ;;
write)
    [ $# -eq 3 ] || { echo "usage: $0 write RING OUTDIR" >&2; exit 2; }
    tmp=$(mktemp)
    for scn in "$here"/*.scn; do
        run "$2" "$3" "$scn" >>"$tmp"
        run "$2" "$3" "$scn" --chip 3 >>"$tmp"
    done
    sort -k2 "$tmp" >"$reference"
    rm -f "$tmp"
    mkdir -p "$states"
    rm -f "$states"/*.json
    for f in $(awk '$2 ~ /\.json$/ { print $2 }' "$reference"); do
        cp "$3/$f" "$states/$f"
    done
    echo "wrote $reference and the final states in $states"
    ;;
*)
    echo "usage: $0 check RING OUTDIR SCENARIO [options] | write RING OUTDIR" >&2
    exit 2
    ;;
esac
