#!/usr/bin/env bash
# Runs every test: the host tests under AddressSanitizer and UndefinedBehaviorSanitizer, the chip
# image build with its checks, the bounded fuzz run, and the figures (sizes, benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_deps

jobs=$(nproc)

echo "== chip image (stm32, NR_DISP=3)"
cmake --preset stm32 >/dev/null
cmake --build --preset stm32 -j "$jobs"
tests/image/check_image.sh build/stm32/node.elf
tests/image/check_debug_info.sh build/stm32

echo "== host build with sanitizers"
cmake --preset host-asan >/dev/null
cmake --build --preset host-asan -j "$jobs"

if [ -x tests/fuzz/run_fuzz.sh ]; then
  echo "== fuzzing the frame receiver and dispatcher"
  tests/fuzz/run_fuzz.sh build/fuzz 20000
fi

echo "== figures"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
[ -x tests/image/link_figures.sh ] && tests/image/link_figures.sh build/stm32/node.elf || true
echo "-- stack depth: the static estimate of the image check, and as measured on a chip node"
tests/image/check_image.sh build/stm32/node.elf | grep "worst case" || true
build/host/tests/chip_tests --gtest_filter='ChipFigures.*' | grep "deepest stack" || true
echo "-- time on each face: the host face's costs from the chip image, and user-visible durations"
# Tests as well as figures: a host face table that no longer matches the image, or faces that
# disagree, fail the test command here.
build/host/tests/chip_tests --gtest_filter='ChipCalibration.*:FaceDurations.*' --gtest_brief=1
[ -x build/host/tests/lcd_bench ] && build/host/tests/lcd_bench || true
# Short runs keep CI quick; the full figures: build/host/tests/ring_bench [--threads 1] --json
[ -x build/host/tests/ring_bench ] && build/host/tests/ring_bench --seconds 3 --runs 2 --json || true
if command -v valgrind >/dev/null; then
  # Exact counts; the chip node over a shorter span (its runs take the longest).
  # The breakdown by function: tests/bench/instr_per_us.sh build/host/ring [--chip] --profile
  echo "-- host instructions per virtual us of an idle node (cachegrind)"
  tests/bench/instr_per_us.sh build/host/ring || true
  tests/bench/instr_per_us.sh build/host/ring --chip --from 3.5 --to 4 || true
fi

echo "== host tests that need an optimised build (real-time terminal view)"
ctest --preset host -L '^optimised-only$'

echo "== chip nodes on the optimised build (a little faster than real time; side by side)"
ctest --preset host -j "$jobs" -L '^chip-optimised$'

echo "== host tests (sanitized)"
ctest --preset host-asan -j "$jobs" -LE optimised
