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

// One behaviour's result, written by run_behaviour and read by the reports. `behaviour` points
// into CheckRun's suite_, so that vector must not change once the behaviours have run. A
// default-made Outcome has no failures and so counts as passed; run_behaviours therefore ends the
// run on an error before such an entry can be reported.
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
    // The throw ends only this behaviour: the worker in run_behaviours catches it and keeps its
    // text, which later ends the command with the environment exit code.
    if (!errors.empty()) // the suite's own scenarios are tested to parse; this is a fault here
        throw std::logic_error("conformance scenario " + b.id + ":" +
                               std::to_string(errors[0].line) + ": " + errors[0].message);
    vb::Ring::Options ro;
    ro.threads = 1;
    // The image under test takes the place of node `node`. The loop below lists the nodes of the
    // ring and needs the scenario to name them, since sc.nodes is dereferenced without a test.
    ro.chips[node] = image;
    for (unsigned a : *sc.nodes)
        ro.nodes.push_back(node_spec(sc, a));
    vb::Ring ring(ro);
    // Inputs are put on the ring's schedule before it first moves, so that those due early in the
    // scenario are not missed.
    schedule_inputs(ring, sc);
    // The advance callback here returns true every time, so the run reaches sc.end and the result
    // of run_checks can be dropped. Only failed checks are kept, in the order they are decided;
    // failures[0] is thus the earliest one decided, which the reports show first.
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
    // The extra test looks at the ring as the scenario left it, after sc.end, and adds at most one
    // failure behind those of the checks.
    if (b.extra)
        if (auto f = b.extra(ring))
            out.failures.push_back(*f);
    out.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

// Works byte by byte: `a<b & "c"` becomes `a&lt;b &amp; &quot;c&quot;`. An apostrophe stays as it
// is, which is enough because junit puts its attributes in double quotes.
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
        // The cast matters where char is signed: without it the bytes of a multi-byte UTF-8
        // character would be negative, compare below 0x20 and turn into question marks.
        default:
            // Control characters have no place in XML 1.0 text.
            r += static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' ? '?' : c;
        }
    }
    return r;
}

// Builds the whole report as one string, with a single suite holding a test case for each outcome.
// The suite's time is the sum of the behaviours' own times, so it can exceed the time the command
// took when they ran side by side.
std::string junit(const std::vector<Outcome> &outcomes, const std::string &suite) {
    size_t failed = 0;
    double total = 0;
    for (const Outcome &o : outcomes) {
        failed += !o.passed();
        total += o.wall_seconds;
    }
    // snprintf cuts off what does not fit, so the suite name has to stay short enough for the tag
    // to fit in 256 bytes. The caller's longest name is "ring check node 15", 18 characters.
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
        // A passed case is closed at once as an empty element; a failed one stays open for its
        // failure element.
        if (o.passed()) {
            x += "/>\n";
            continue;
        }
        std::string all;
        for (const std::string &f : o.failures)
            all += f + "\n";
        // The attribute carries the title and the first failure as a summary, and the element's
        // text lists every failure, one to a line. failures[0] exists because passed() was false.
        x += ">\n      <failure message=\"" +
             xml_escape(o.behaviour->title + ": " + o.failures[0]) + "\" type=\"behaviour\">" +
             xml_escape(all) + "</failure>\n    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

// One `ring check`, step by step: the behaviours picked (--only, --skip), the image tried, the
// JUnit file opened, every behaviour run, and the result written. A step that returns an exit
// code ends it there.
class CheckRun {
  public:
    // Keeps a reference to the options, so they must outlive the object. The suite is made for the
    // address under test, which run_check has already found to be in range.
    explicit CheckRun(const CheckOptions &opt)
        : opt_(opt), suite_(conformance_suite(opt.address)) {}

    int run() {
        // The test is whether a step returned a code, not what its value is: an empty result goes
        // on to the next step. The order puts the cheap steps that can fail ahead of the long run,
        // so a bad id, image or report path shows up before the behaviours start.
        for (auto step : {&CheckRun::pick, &CheckRun::try_image, &CheckRun::open_junit,
                          &CheckRun::run_behaviours, &CheckRun::write_result})
            if (auto rc = (this->*step)())
                return *rc;
        // When --skip removes everything, 0 of 0 passed and the result is kExitOk.
        return passed() == outcomes_.size() ? kExitOk : kExitCheckFailed;
    }

  private:
    static Step fail(int rc, const std::string &message) {
        return fail_step("ring check", rc, message);
    }

    // Called from pick before suite_ is narrowed, so the list in the message names the full suite.
    std::optional<int> unknown(const char *option, const std::string &id) const {
        std::string ids;
        for (const Behaviour &b : suite_)
            ids += (ids.empty() ? "" : ", ") + b.id;
        std::fprintf(stderr, "ring check: %s: no behaviour '%s' (%s)\n", option, id.c_str(),
                     ids.c_str());
        return kExitBadInput;
    }

    // --only's behaviours in its order (each once), less --skip's.
    Step pick() {
        auto named = [&](const std::string &id) {
            return std::find_if(suite_.begin(), suite_.end(),
                                [&](const Behaviour &b) { return b.id == id; });
        };
        // Skipped ids are looked up in the full suite, before --only narrows it. Skipping a known
        // behaviour that --only did not pick is therefore no error.
        for (const std::string &id : opt_.skip)
            if (named(id) == suite_.end())
                return unknown("--skip", id);
        // With --only b,a,b the result is b, a. The picks are copied to a second vector and suite_
        // is replaced after the loop, because `named` still searches suite_ for the later ids.
        if (!opt_.only.empty()) {
            std::vector<Behaviour> picked;
            for (const std::string &id : opt_.only) {
                auto it = named(id);
                if (it == suite_.end())
                    return unknown("--only", id);
                if (std::none_of(picked.begin(), picked.end(),
                                 [&](const Behaviour &b) { return b.id == id; }))
                    picked.push_back(*it);
            }
            suite_ = picked;
        }
        // Runs after the picking, so --skip wins: --only a,b --skip b leaves a.
        std::erase_if(suite_, [&](const Behaviour &b) {
            return std::find(opt_.skip.begin(), opt_.skip.end(), b.id) != opt_.skip.end();
        });
        return kGoOn;
    }

    // The image and the engine first: a bad image is reported before anything runs.
    Step try_image() {
        if (auto why = vb::Chip::engine_missing())
            return fail(kExitEnvironment, *why);
        try {
            vb::Node::Options no;
            no.address = opt_.address;
            no.chip = true;
            no.image = opt_.image;
            // This node is built only to see whether the image loads, and is gone at the end of
            // the block; run_behaviour gives the image's path to each ring anew. A warning is
            // printed but does not end the run.
            vb::Node probe(no);
            if (auto w = probe.image_warning())
                std::fprintf(stderr, "ring check: warning: %s\n", w->c_str());
        } catch (const vb::ImageError &e) {
            // A fault in the image is bad input; other standard exceptions count as trouble with
            // the environment, hence the two handlers and their order.
            return fail(kExitBadInput, e.what());
        } catch (const std::exception &e) {
            return fail(kExitEnvironment, e.what());
        }
        return kGoOn;
    }

    // Without --junit junit_file_ stays null, which write_result takes to mean that no report is
    // wanted.
    Step open_junit() {
        try {
            if (!opt_.junit.empty())
                junit_file_ = std::make_unique<OutputFile>(opt_.junit, "JUnit report");
        } catch (const OutputError &e) {
            return fail(kExitEnvironment, e.what());
        }
        return kGoOn;
    }

    // Every behaviour on its own ring, as many side by side as there are cores.
    Step run_behaviours() {
        // Both vectors get their full size before a thread starts. Each worker writes only to the
        // entry of the index it took, so no lock is needed, but neither vector may be resized
        // while workers run.
        outcomes_.resize(suite_.size());
        std::vector<std::string> errors(suite_.size());
        std::atomic<size_t> next{0};
        auto worker = [&] {
            // fetch_add hands out each index once. With 3 behaviours and 2 threads, 0, 1 and 2 are
            // run, then the threads draw 3 and 4 and stop.
            for (size_t k; (k = next.fetch_add(1)) < suite_.size();) {
                // An exception that left a pool thread's function would end the program, so its
                // text is stored for the calling thread to report.
                try {
                    outcomes_[k] = run_behaviour(suite_[k], opt_.address, opt_.image);
                } catch (const std::exception &e) {
                    errors[k] = e.what();
                }
            }
        };
        // No more threads than behaviours: 8 CPUs and 5 behaviours give 5. The inner max keeps the
        // upper bound at 1 for an empty suite, as std::clamp needs a lower bound no greater than
        // the upper.
        const unsigned threads =
            std::clamp<unsigned>(opt_.threads ? *opt_.threads : vb::usable_cpus(), 1,
                                 static_cast<unsigned>(std::max<size_t>(1, suite_.size())));
        std::vector<std::thread> pool;
        // Counts from 1 because the calling thread is a worker too; with one thread the pool stays
        // empty.
        for (unsigned t = 1; t < threads; ++t)
            pool.emplace_back(worker);
        worker();
        // The workers use this function's locals by reference, and their results may be read only
        // once they have all been joined.
        for (std::thread &t : pool)
            t.join();
        // Reports the first error in suite order, whichever thread met one first. No result is
        // written in that case.
        for (size_t k = 0; k < suite_.size(); ++k)
            if (!errors[k].empty())
                return fail(kExitEnvironment, suite_[k].id + ": " + errors[k]);
        return kGoOn;
    }

    // A line for each behaviour (or --json's document) on stdout, and the JUnit file.
    Step write_result() {
        try {
            write_stdout(opt_.json ? result_json() : result_text());
        } catch (const OutputError &e) {
            return fail(kExitEnvironment, e.what());
        }
        // The JUnit file comes after stdout, so a failed write there leaves it without its report.
        // Whether the report was written is judged at close().
        if (junit_file_) {
            junit_file_->write(junit(outcomes_, "ring check node " + std::to_string(opt_.address)));
            if (!junit_file_->close())
                return fail(kExitEnvironment, junit_file_->error());
        }
        return kGoOn;
    }

    size_t passed() const {
        size_t n = 0;
        for (const Outcome &o : outcomes_)
            n += o.passed();
        return n;
    }

    std::string result_json() const {
        // The ordered type keeps the keys in the order they are set here.
        nlohmann::ordered_json doc;
        doc["image"] = opt_.image;
        doc["address"] = opt_.address;
        doc["ring"] = conformance_ring(opt_.address);
        doc["passed"] = passed();
        doc["failed"] = outcomes_.size() - passed();
        auto list = nlohmann::ordered_json::array();
        for (const Outcome &o : outcomes_)
            list.push_back({{"id", o.behaviour->id},
                            {"title", o.behaviour->title},
                            {"passed", o.passed()},
                            {"failures", o.failures}});
        doc["behaviours"] = list;
        return doc.dump(2) + "\n";
    }

    std::string result_text() const {
        std::string ring_text;
        for (unsigned a : conformance_ring(opt_.address))
            ring_text += (ring_text.empty() ? "" : ">") + std::to_string(a);
        std::string s = "ring check: " + opt_.image + " as node " + std::to_string(opt_.address) +
                        " in the ring " + ring_text + "\n";
        for (const Outcome &o : outcomes_) {
            s += (o.passed() ? "  pass  " : "  FAIL  ") + o.behaviour->title;
            if (!o.passed())
                s += ": " + o.failures[0];
            s += "\n";
            // Starts at 1 since failure 0 already stands on the behaviour's own line.
            for (size_t k = 1; k < o.failures.size(); ++k)
                s += "          " + o.failures[k] + "\n";
        }
        return s + std::to_string(passed()) + " of " + std::to_string(outcomes_.size()) +
               " behaviours passed\n";
    }

    const CheckOptions &opt_;
    std::vector<Behaviour> suite_;
    std::unique_ptr<OutputFile> junit_file_;
    std::vector<Outcome> outcomes_;
};

} // namespace

int run_check(const CheckOptions &opt) {
    // Tested before CheckRun exists, because its constructor already builds the suite from the
    // address.
    if (opt.address < 1 || opt.address > 15) {
        std::fprintf(stderr, "ring check: --addr: a node address is 1 to 15, not %u\n",
                     opt.address);
        return kExitBadInput;
    }
    return CheckRun(opt).run();
}

} // namespace ringtool
