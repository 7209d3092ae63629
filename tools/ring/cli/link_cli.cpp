/*
 * Puts `send` and `sniff`, the two subcommands that work on a serial device, on the command line.
 * In both, parsing fills an options struct directly, except for the optional limits: these land in
 * plain members first and are copied by run() only if they were typed. run_send and run_sniff can
 * thus tell an absent limit from a number. What run() gets back from them is the exit code.
 */
#include "cli.h"

#include <cstdio>

namespace ringtool::cli {

namespace {

class SendCommand final : public Subcommand {
  public:
    explicit SendCommand(CLI::App &ring) {
        auto *sd =
            ring.add_subcommand("send", "Send one frame on a serial device or pseudo-terminal");
        sd->add_option("-d,--device", send.device, "Serial device or pseudo-terminal")
            ->required()
            ->type_name("DEVICE");
        // Address 0 is accepted as a sender, although `ring node` takes only 1 to 15 for a node of
        // its own.
        sd->add_option("--from", send.from, "Source address, 0 to 15")
            ->required()
            ->check(CLI::Range(0u, 15u).description(""))
            ->type_name("N");
        sd->add_option("--to", send.to, "Destination address, 0 to 15")
            ->required()
            ->check(CLI::Range(0u, 15u).description(""))
            ->type_name("N");
        // Positional and not marked as required, because --hex can take its place. run() sees to
        // it that exactly one of the two was given.
        sd->add_option("text", send.text, "Text of the frame, 1 to 14 characters");
        sd->add_option("--hex", send.hex, "Data bytes in hex, e.g. \"41 42 0A\"")
            ->type_name("BYTES");
        ack_opt = sd->add_option("--wait-ack", wait_ack,
                                 "Wait this many seconds for the acknowledge (exit 1 without)")
                      ->check(kPositive)
                      ->type_name("SECONDS");
        sd->footer("Example: ring send -d /dev/ttyUSB0 --from 0 --to 3 HELLO --wait-ack 1");
        app = sd;
    }

    int run() override {
        // The test is on the content and not on count(), so an empty text in quotes is refused
        // like a missing one.
        if (send.text.empty() && send.hex.empty()) {
            std::fprintf(stderr, "ring send: give the frame's text or --hex bytes\n");
            return kExitBadInput;
        }
        // Most often `--hex 41 42`: the bytes after the first are taken for the text.
        if (!send.text.empty() && !send.hex.empty()) {
            std::fprintf(stderr,
                         "ring send: give the frame's text or --hex bytes, not both (--hex takes "
                         "its bytes as one argument: --hex \"41 42\")\n");
            return kExitBadInput;
        }
        // Left unset without the option, so that the 0 in the member is not taken for a waiting
        // time.
        if (ack_opt->count())
            send.wait_ack = wait_ack;
        return run_send(send);
    }

  private:
    // The parser writes into these members by reference, so the object must not move before
    // parsing is done.
    SendOptions send;
    double wait_ack = 0;
    CLI::Option *ack_opt = nullptr;
};

class SniffCommand final : public Subcommand {
  public:
    explicit SniffCommand(CLI::App &ring) {
        auto *sn =
            ring.add_subcommand("sniff", "Decode the frames on a serial device or pseudo-terminal");
        sn->add_option("-d,--device", sniff.device, "Serial device or pseudo-terminal")
            ->required()
            ->type_name("DEVICE");
        sn->add_flag("--json", sniff.json, "JSON lines, as in the trace of ring sim");
        sn->add_flag("--bytes", sniff.bytes, "Show every byte too");
        sn_secs = sn->add_option("--seconds", sniff_seconds, "Stop after this many seconds")
                      ->check(kPositive)
                      ->type_name("SECONDS");
        sn_count = sn->add_option("--count", sniff_count, "Stop after this many frames")
                       ->check(kPositive)
                       ->type_name("N");
        sn->footer("Example: ring sniff -d /dev/ttyUSB0 --json");
        app = sn;
    }

    int run() override {
        // Both limits may be given together. One that was not typed stays unset instead of passing
        // on its 0, which would read as a limit of no seconds or no frames.
        if (sn_secs->count())
            sniff.seconds = sniff_seconds;
        if (sn_count->count())
            sniff.count = sniff_count;
        return run_sniff(sniff);
    }

  private:
    SniffOptions sniff;
    double sniff_seconds = 0;
    uint64_t sniff_count = 0;
    // These belong to the parser; the class only asks them whether they were given.
    CLI::Option *sn_secs = nullptr;
    CLI::Option *sn_count = nullptr;
};

} // namespace

// The caller owns the result and must keep it until run() has returned, since the parser's options
// point into it.
std::unique_ptr<Subcommand> add_send(CLI::App &ring) {
    return std::make_unique<SendCommand>(ring);
}

std::unique_ptr<Subcommand> add_sniff(CLI::App &ring) {
    return std::make_unique<SniffCommand>(ring);
}

} // namespace ringtool::cli
