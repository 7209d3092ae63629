/*
 * Puts `node` on the command line: one virtual node, as a host build or as a chip image. Most
 * options go straight into NodeOptions while parsing. run() converts the rest, which are the time,
 * the port and the two flags that say what the node lacks, and refuses chip-only options without
 * --chip. run_node is reached only when all of that holds.
 */
#include "cli.h"

#include <cstdio>

namespace ringtool::cli {

namespace {

class NodeCommand final : public Subcommand {
  public:
    explicit NodeCommand(CLI::App &ring) {
        auto *n =
            ring.add_subcommand("node", "Run one virtual node in real time on a pseudo-terminal "
                                        "or a serial device");
        // Required, so the address that NodeOptions starts with is never the one used.
        n->add_option("--addr", node.address, "Node address, 1 to 15")
            ->required()
            ->check(CLI::Range(1u, 15u).description(""))
            ->type_name("N");
        n->add_option("--serial", node.serial,
                      "Serial device to use, set to 9600 8N1 raw (default: a new pseudo-terminal, "
                      "its path printed)")
            ->type_name("DEVICE");
        // Taken as text, because take_time also reads units such as 250ms.
        node_seconds_opt =
            n->add_option("--seconds", node_seconds, "Stop after this many virtual seconds")
                ->type_name("TIME");
        n->add_option("--speed", node.speed, "Virtual time per wall time (default 1)")
            ->check(kPositive)
            ->type_name("X");
        n->add_flag("--nocrystal", no_crystal, "The node has no 8 MHz crystal");
        n->add_flag("--unplug-display", no_display, "The node's display is unplugged");
        n->add_flag("--chip", node.chip, "Run the node's chip image on the emulated core");
        image_opt = n->add_option("--image", node.image,
                                  "With --chip: run this image (ELF, Intel HEX, or raw binary "
                                  ".bin) instead of build/stm32/nodes/nodeN.elf")
                        ->type_name("FILE");
        node_gdb_opt =
            n->add_option(
                 "--gdb", node_gdb,
                 "Serve a debugger (gdb remote protocol) on 127.0.0.1:PORT (with --chip); the "
                 "node waits halted for it")
                ->type_name("PORT");
        n->footer(
            "In a terminal it shows the node's display and LEDs; keys 1 4 7 press BTN1 BTN4 "
            "BTN7,\nq quits. Example: ring node --addr 3, then open the printed /dev/pts/N at "
            "9600 8N1\n(ring send -d /dev/pts/N --from 1 --to 3 HI --wait-ack 1).");
        app = n;
    }

    int run() override {
        // Without --seconds this succeeds and leaves node.seconds unset, so the node gets no time
        // limit.
        if (!take_time("ring node", node_seconds, node_seconds_opt->count() > 0, "--seconds",
                       node.seconds))
            return kExitBadInput;
        // The flags say what is missing while the options say what is present, hence the negation:
        // with neither flag the node has both.
        node.crystal = !no_crystal;
        node.display = !no_display;
        // Checked after parsing, so --image may stand before or after --chip on the command line.
        if (image_opt->count() && !node.chip) {
            std::fprintf(stderr, "ring node: --image is a chip image: give --chip too\n");
            return kExitBadInput;
        }
        if (node_gdb_opt->count()) {
            // The result serves as value and as verdict: a bad text leaves it empty. Port 0 is a
            // value like any other, so `--gdb 0` passes the test below and asks for a free port.
            node.gdb = parse_port(node_gdb);
            if (!node.gdb) {
                std::fprintf(stderr,
                             "ring node: --gdb: expected a TCP port 0 to 65535 (0: any free "
                             "one), not '%s'\n",
                             node_gdb.c_str());
                return kExitBadInput;
            }
            // The text is checked first, so a bad port without --chip is reported as a bad port.
            if (!node.chip) {
                std::fprintf(stderr, "ring node: --gdb debugs a chip node: give --chip too\n");
                return kExitBadInput;
            }
        }
        return run_node(node);
    }

  private:
    NodeOptions node;
    std::string node_seconds;
    bool no_crystal = false, no_display = false;
    std::string node_gdb;
    // Set in the constructor and owned by the parser, which must therefore outlive the call of
    // run().
    CLI::Option *node_seconds_opt = nullptr;
    CLI::Option *image_opt = nullptr;
    CLI::Option *node_gdb_opt = nullptr;
};

} // namespace

std::unique_ptr<Subcommand> add_node(CLI::App &ring) {
    return std::make_unique<NodeCommand>(ring);
}

} // namespace ringtool::cli
