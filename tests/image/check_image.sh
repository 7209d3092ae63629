#!/usr/bin/env bash
# Checks on the chip image: vector table, RAM and stack budget, no heap, worst-case stack depth;
# prints the size figures. See check_image.py.
#
#   tests/image/check_image.sh [build/stm32/node.elf]
set -euo pipefail
exec python3 "$(dirname "$0")/check_image.py" "$@"
