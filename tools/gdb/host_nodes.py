# Helpers for debugging the ring program's host nodes with the host's gdb:
#   (gdb) source tools/gdb/host_nodes.py
#   (gdb) break trata_rx if $node(3)
# Each node runs its own copy of the firmware module, loaded as /tmp/vb-nodeN-XXXXXX.so; $node(N)
# is true when the selected frame's code lies in node N's copy.
import re

import gdb


class Node(gdb.Function):
    """$node(N): true when the current code is node N's firmware."""

    def __init__(self):
        super().__init__("node")

    def invoke(self, address):
        name = gdb.solib_name(int(gdb.selected_frame().pc())) or ""
        m = re.search(r"/vb-node(\d+)-[^/]*\.so$", name)
        return m is not None and int(m.group(1)) == int(address)


Node()
