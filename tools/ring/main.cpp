// The `ring` program: a ring of virtual nodes, and the PC-side tools of a ring of real boards.
// Each subcommand sets up and checks its own options (cli/); here the one given is picked.
#include "cli/cli.h"
#include "output.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *kSubcommands[] = {"sim", "web", "node", "send", "sniff", "check", "explore"};

} // namespace

int main(int argc, char **argv) {
    using namespace ringtool;
    report_closed_pipes();
    CLI::App app{"Ring network of virtual nodes, and tools for a ring of real boards.\n"
                 "Start with: ring sim",
                 "ring"};
    app.require_subcommand(1);

    std::vector<std::unique_ptr<cli::Subcommand>> subcommands;
    for (auto add : {cli::add_sim, cli::add_web, cli::add_node, cli::add_send, cli::add_sniff,
                     cli::add_explore, cli::add_check})
        subcommands.push_back(add(app));

    app.footer("Exit codes: 0 done, 1 a check failed (a scenario's, a behaviour of check, or no "
               "acknowledge for send "
               "--wait-ack),\n2 bad input (arguments, scenario), 3 a device or node image "
               "failed.\nEach subcommand has its own --help.");

    // A mistyped subcommand would otherwise only be told that one is required.
    if (argc >= 2 && argv[1][0] != '-') {
        bool known = false;
        for (const char *name : kSubcommands)
            known = known || std::strcmp(argv[1], name) == 0;
        if (!known) {
            std::fprintf(stderr,
                         "ring: unknown subcommand '%s' (sim, web, node, send, sniff, check, "
                         "explore)\nRun 'ring --help' for more.\n",
                         argv[1]);
            return kExitBadInput;
        }
    }
    if (argc == 1) {
        std::fprintf(stderr, "ring: a subcommand is required\n\n%s", app.help().c_str());
        return kExitBadInput;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) // --help
            return app.exit(e);
        // The message and where to look, not the whole help text.
        std::string cmd = "ring";
        std::string message = e.what();
        for (const CLI::App *sub : app.get_subcommands()) {
            cmd += " " + sub->get_name();
            // A mistyped option is what to fix first: the option it was meant to be is then
            // reported missing too. The parser checks what is required before what is unknown.
            std::string unknown;
            for (const std::string &arg : sub->remaining())
                if (!arg.empty() && arg[0] == '-')
                    unknown += (unknown.empty() ? "" : " ") + arg;
            if (!unknown.empty())
                message = "unknown option " + unknown;
        }
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", cmd.c_str(),
                     message.c_str(), cmd.c_str());
        return kExitBadInput;
    }

    for (const auto &sub : subcommands)
        if (sub->app->parsed())
            return sub->run();
    return kExitBadInput;
}
