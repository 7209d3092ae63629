# For gdb-multiarch on a chip node of the ring program:
#   gdb-multiarch -q -x tools/gdb/chip_node.gdb build/stm32/nodes/node3.elf \
#       -ex 'target remote 127.0.0.1:3333'
# gdb keeps the registers it has read until the target next stops, and a `monitor reset` is no
# stop to it: after any monitor command, read them again, so that the frame shown is the reset
# entry the node waits at.
define hookpost-monitor
  maintenance flush register-cache
end
