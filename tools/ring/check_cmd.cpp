// `ring check IMAGE --addr N`: the conformance suite, with the image as node N among reference
// nodes; one line per behaviour, a JUnit XML file and a JSON report on request.
#include "checks.h"
#include "commands.h"
#include "conformance.h"
#include "output.h"
#include "scenario.h"

#include "vboard/chip.h"
#include "vboard/ring.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace ringtool {

namespace {

struct Outcome {
    const Behaviour *behaviour = nullptr;
    std::vector<std::string> failures; // "line 4: by 4.4 s: ...", empty when it passed
    double wall_seconds = 0;
    bool passed() const { return failures.empty(); }
};

// Runs one behaviour's scenario on its own ring (one thread: the behaviours themselves run side
// by side).
Outcome run_behaviour(const Behaviour &b, unsigned node, const std::string &image) {
    const auto start = std::chrono::steady_clock::now();
    Outcome out;
    out.behaviour = &b;
    std::vector<ScenarioError> errors;
    const Scenario sc = parse_scenario(b.scenario, b.id, errors);
    if (!errors.empty()) // the suite's own scenarios are tested to parse; this is a fault here
        throw std::logic_error("conformance scenario " + b.id + ":" +
                               std::to_string(errors[0].line) + ": " + errors[0].message);
    vb::Ring::Options ro;
    ro.threads = 1;
    ro.chips[node] = image;
    for (unsigned a : *sc.nodes)
        ro.nodes.push_back(node_spec(sc, a));
    vb::Ring ring(ro);
    schedule_inputs(ring, sc);
    run_checks(
        ring, sc, sc.end, ro.quantum,
        [&](vb::Tick t) {
            ring.run_until(t);
            return true;
        },
        [&](const CheckResult &r) {
            if (!r.passed)
                out.failures.push_back(r.message);
        });
    if (b.extra)
        if (auto f = b.extra(ring))
            out.failures.push_back(*f);
    out.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

std::string xml_escape(std::string_view s) {
    std::string r;
    for (char c : s) {
        switch (c) {
        case '&':
            r += "&amp;";
            break;
        case '<':
            r += "&lt;";
            break;
        case '>':
            r += "&gt;";
            break;
        case '"':
            r += "&quot;";
            break;
        default:
            // Control characters have no place in XML 1.0 text.
            r += static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' ? '?' : c;
        }
    }
    return r;
}

std::string junit(const std::vector<Outcome> &outcomes, const std::string &suite) {
    size_t failed = 0;
    double total = 0;
    for (const Outcome &o : outcomes) {
        failed += !o.passed();
        total += o.wall_seconds;
    }
    char head[256];
    std::snprintf(head, sizeof head,
                  "<testsuite name=\"%s\" tests=\"%zu\" failures=\"%zu\" errors=\"0\" "
                  "skipped=\"0\" time=\"%.3f\">\n",
                  xml_escape(suite).c_str(), outcomes.size(), failed, total);
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    x += std::string("  ") + head;
    for (const Outcome &o : outcomes) {
        char t[32];
        std::snprintf(t, sizeof t, "%.3f", o.wall_seconds);
        x += "    <testcase classname=\"" + xml_escape(suite) + "\" name=\"" +
             xml_escape(o.behaviour->id) + "\" time=\"" + t + "\"";
        if (o.passed()) {
            x += "/>\n";
            continue;
        }
        std::string all;
        for (const std::string &f : o.failures)
            all += f + "\n";
        x += ">\n      <failure message=\"" +
             xml_escape(o.behaviour->title + ": " + o.failures[0]) + "\" type=\"behaviour\">" +
             xml_escape(all) + "</failure>\n    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

} // namespace

int run_check(const CheckOptions &opt) {
    if (opt.address < 1 || opt.address > 15) {
        std::fprintf(stderr, "ring check: --addr: a node address is 1 to 15, not %u\n",
                     opt.address);
        return kExitBadInput;
    }
    std::vector<Behaviour> suite = conformance_suite(opt.address);
    auto unknown = [&](const char *option, const std::string &id) {
        std::string ids;
        for (const Behaviour &b : suite)
            ids += (ids.empty() ? "" : ", ") + b.id;
        std::fprintf(stderr, "ring check: %s: no behaviour '%s' (%s)\n", option, id.c_str(),
                     ids.c_str());
        return kExitBadInput;
    };
    for (const std::string &id : opt.skip) {
        auto it = std::find_if(suite.begin(), suite.end(),
                               [&](const Behaviour &b) { return b.id == id; });
        if (it == suite.end())
            return unknown("--skip", id);
    }
    if (!opt.only.empty()) {
        std::vector<Behaviour> picked;
        for (const std::string &id : opt.only) {
            auto it = std::find_if(suite.begin(), suite.end(),
                                   [&](const Behaviour &b) { return b.id == id; });
            if (it == suite.end())
                return unknown("--only", id);
            if (std::none_of(picked.begin(), picked.end(),
                             [&](const Behaviour &b) { return b.id == id; }))
                picked.push_back(*it);
        }
        suite = picked;
    }
    std::erase_if(suite, [&](const Behaviour &b) {
        return std::find(opt.skip.begin(), opt.skip.end(), b.id) != opt.skip.end();
    });

    // The image and the engine first: a bad image is reported before anything runs.
    if (auto why = vb::Chip::engine_missing()) {
        std::fprintf(stderr, "ring check: %s\n", why->c_str());
        return kExitEnvironment;
    }
    try {
        vb::Node::Options no;
        no.address = opt.address;
        no.chip = true;
        no.image = opt.image;
        vb::Node probe(no);
        if (auto w = probe.image_warning())
            std::fprintf(stderr, "ring check: warning: %s\n", w->c_str());
    } catch (const vb::ImageError &e) {
        std::fprintf(stderr, "ring check: %s\n", e.what());
        return kExitBadInput;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ring check: %s\n", e.what());
        return kExitEnvironment;
    }
    std::unique_ptr<OutputFile> junit_file;
    try {
        if (!opt.junit.empty())
            junit_file = std::make_unique<OutputFile>(opt.junit, "JUnit report");
    } catch (const OutputError &e) {
        std::fprintf(stderr, "ring check: %s\n", e.what());
        return kExitEnvironment;
    }

    // Every behaviour on its own ring, as many side by side as there are cores.
    std::vector<Outcome> outcomes(suite.size());
    std::vector<std::string> errors(suite.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t k; (k = next.fetch_add(1)) < suite.size();) {
            try {
                outcomes[k] = run_behaviour(suite[k], opt.address, opt.image);
            } catch (const std::exception &e) {
                errors[k] = e.what();
            }
        }
    };
    const unsigned threads =
        std::clamp<unsigned>(opt.threads ? *opt.threads : std::thread::hardware_concurrency(), 1,
                             static_cast<unsigned>(std::max<size_t>(1, suite.size())));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(worker);
    worker();
    for (std::thread &t : pool)
        t.join();
    for (size_t k = 0; k < suite.size(); ++k)
        if (!errors[k].empty()) {
            std::fprintf(stderr, "ring check: %s: %s\n", suite[k].id.c_str(), errors[k].c_str());
            return kExitEnvironment;
        }

    const std::vector<unsigned> ring = conformance_ring(opt.address);
    std::string ring_text;
    for (unsigned a : ring)
        ring_text += (ring_text.empty() ? "" : ">") + std::to_string(a);
    size_t passed = 0;
    for (const Outcome &o : outcomes)
        passed += o.passed();
    try {
        if (opt.json) {
            nlohmann::ordered_json doc;
            doc["image"] = opt.image;
            doc["address"] = opt.address;
            doc["ring"] = ring;
            doc["passed"] = passed;
            doc["failed"] = outcomes.size() - passed;
            auto list = nlohmann::ordered_json::array();
            for (const Outcome &o : outcomes)
                list.push_back({{"id", o.behaviour->id},
                                {"title", o.behaviour->title},
                                {"passed", o.passed()},
                                {"failures", o.failures}});
            doc["behaviours"] = list;
            write_stdout(doc.dump(2) + "\n");
        } else {
            std::string s = "ring check: " + opt.image + " as node " + std::to_string(opt.address) +
                            " in the ring " + ring_text + "\n";
            for (const Outcome &o : outcomes) {
                s += (o.passed() ? "  pass  " : "  FAIL  ") + o.behaviour->title;
                if (!o.passed())
                    s += ": " + o.failures[0];
                s += "\n";
                for (size_t k = 1; k < o.failures.size(); ++k)
                    s += "          " + o.failures[k] + "\n";
            }
            s += std::to_string(passed) + " of " + std::to_string(outcomes.size()) +
                 " behaviours passed\n";
            write_stdout(s);
        }
    } catch (const OutputError &e) {
        std::fprintf(stderr, "ring check: %s\n", e.what());
        return kExitEnvironment;
    }
    if (junit_file) {
        junit_file->write(junit(outcomes, "ring check node " + std::to_string(opt.address)));
        if (!junit_file->close()) {
            std::fprintf(stderr, "ring check: %s\n", junit_file->error().c_str());
            return kExitEnvironment;
        }
    }
    return passed == outcomes.size() ? kExitOk : kExitCheckFailed;
}

} // namespace ringtool
