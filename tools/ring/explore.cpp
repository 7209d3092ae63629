// `ring explore`: seeds in, scenarios generated, run side by side on worker threads, checked and
// compared; failures shrunk and written out; a report per run, and reports of many runs merged.
#include "commands.h"
#include "explore.h"
#include "output.h"
#include "view.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace ringtool::explore {

namespace {

using Clock = std::chrono::steady_clock;

// What one seed is run with.
struct Plan {
    std::vector<unsigned> chips; // chip nodes for the faces' comparison, empty: none
    unsigned threads = 2;        // the run on several threads
};

// Which runs a check needs: the 1-thread host run always; the others by the failure's kind.
enum Need : unsigned { kThreads = 1, kFaces = 2, kAll = 3 };

unsigned needs(const Finding &f) {
    if (f.kind.rfind("threads-", 0) == 0)
        return kThreads;
    if (f.kind.rfind("faces-", 0) == 0 || f.kind.rfind("chip ", 0) == 0)
        return kFaces;
    return 0;
}

struct Checked {
    std::optional<Finding> failure;
    RunRecord host, more, chip; // what the runs gave (empty when not run)
};

// Parses and runs a scenario text as `plan` says, the runs side by side, and returns its first
// failure: a run that could not be made, a broken invariant of the host run, a difference
// between the thread counts, an invariant of the chip run, a difference between the faces.
Checked check_text(const std::string &text, const Plan &plan, unsigned need,
                   const std::string &scratch, bool beyond) {
    Checked out;
    std::vector<ScenarioError> errors;
    Scenario sc = parse_scenario(text, "explore", errors);
    const std::vector<unsigned> ring = sc.nodes ? *sc.nodes : std::vector<unsigned>{1, 2, 3, 4};
    if (errors.empty())
        check_nodes(sc, ring, errors);
    if (!errors.empty()) {
        out.failure = Finding{"scenario", 0,
                              "line " + std::to_string(errors[0].line) + ": " + errors[0].message};
        return out;
    }
    auto run = [&](unsigned threads, const std::vector<unsigned> &chips) {
        RunSpec spec;
        spec.threads = threads;
        spec.scratch = scratch;
        spec.beyond_tolerance = beyond;
        for (unsigned a : chips)
            spec.chips[a] = "";
        return run_scenario(sc, spec);
    };
    const bool threads = (need & kThreads) && plan.threads > 1 && ring.size() > 1;
    const bool faces = (need & kFaces) && !plan.chips.empty();
    std::future<RunRecord> more, chip;
    try {
        if (threads)
            more = std::async(std::launch::async, run, plan.threads, std::vector<unsigned>{});
        if (faces)
            chip = std::async(std::launch::async, run, 1u, plan.chips);
        out.host = run(1, {});
        if (threads)
            out.more = more.get();
        if (faces)
            out.chip = chip.get();
    } catch (const std::exception &e) {
        // Wait for the runs still going before the records they write to go away.
        if (more.valid())
            more.wait();
        if (chip.valid())
            chip.wait();
        out.failure = Finding{"run", 0, e.what()};
        return out;
    }
    if (!out.host.findings.empty()) {
        out.failure = out.host.findings.front();
    } else if (threads && (out.failure = compare_threads(out.host, out.more))) {
    } else if (faces && !out.chip.findings.empty()) {
        out.failure = out.chip.findings.front();
        out.failure->kind = "chip " + out.failure->kind;
    } else if (faces) {
        out.failure = compare_faces(out.host, out.chip, ring);
    }
    return out;
}

std::string list_text(const std::vector<unsigned> &v) {
    std::string s;
    for (unsigned a : v)
        s += (s.empty() ? "" : ",") + std::to_string(a);
    return s;
}

Plan plan_for(uint64_t seed, const Generated &g, const GenOptions &opt) {
    Plan p;
    p.chips = g.chips;
    const unsigned n = static_cast<unsigned>(opt.nodes.size());
    // Two threads up to one a node, and now and then more threads than nodes.
    p.threads = n < 2 ? 1 : seed % 5 == 0 ? 15 : 2 + static_cast<unsigned>(seed % (n - 1));
    return p;
}

struct Failure {
    uint64_t seed;
    Finding finding;
    std::string scenario; // file name in the output directory
    size_t lines = 0;     // lines of the shrunk scenario that do something
    size_t original_lines = 0;
};

size_t effective_lines(const std::string &text) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#')
            ++n;
    return n;
}

void write_file(const std::string &path, const std::string &text) {
    OutputFile f(path, "file");
    f.write(text);
    if (!f.close())
        throw OutputError(f.error());
}

void write_trace(const std::string &path, const RunRecord &r) {
    OutputFile f(path, "trace");
    for (const std::string &l : r.trace)
        f.line(l);
    if (!f.close())
        throw OutputError(f.error());
}

nlohmann::ordered_json failure_json(const Failure &f) {
    return {{"seed", f.seed},
            {"kind", f.finding.kind},
            {"node", f.finding.node},
            {"reason", f.finding.detail},
            {"scenario", f.scenario},
            {"lines", f.lines},
            {"original_lines", f.original_lines}};
}

// The summary on standard output: seeds, failures, and each distinct failure once with the
// seeds that showed it.
std::string summary(uint64_t seeds, const nlohmann::json &failures, const std::string &dir) {
    std::string s = "explore: " + std::to_string(seeds) + " seeds, " +
                    std::to_string(failures.size()) + " failing";
    std::map<std::string, std::vector<const nlohmann::json *>> kinds;
    for (const auto &f : failures) {
        std::string key = f["kind"].get<std::string>();
        if (f["node"].get<unsigned>() != 0)
            key += ", node " + std::to_string(f["node"].get<unsigned>());
        kinds[key].push_back(&f);
    }
    s += ", " + std::to_string(kinds.size()) + " distinct\n";
    for (const auto &[key, fs] : kinds) {
        // The smallest scenario of the kind stands for it.
        const nlohmann::json *best = fs.front();
        for (const nlohmann::json *f : fs)
            if ((*f)["lines"].get<size_t>() < (*best)["lines"].get<size_t>())
                best = f;
        s += key + ": " + std::to_string(fs.size()) + " seed" + (fs.size() == 1 ? "" : "s");
        s += " (";
        for (size_t k = 0; k < fs.size() && k < 8; ++k)
            s += (k ? " " : "") + std::to_string((*fs[k])["seed"].get<uint64_t>());
        s += fs.size() > 8 ? " ...)\n" : ")\n";
        s += "  " + (*best)["reason"].get<std::string>() + "\n";
        s += "  " + (dir.empty() ? std::string() : dir + "/") +
             (*best)["scenario"].get<std::string>() + " (" +
             std::to_string((*best)["lines"].get<size_t>()) + " lines)\n";
    }
    return s;
}

int merge_reports(const Options &opt) {
    uint64_t seeds = 0;
    auto failures = nlohmann::json::array();
    auto parts = nlohmann::json::array();
    // The shards of one exploration: the same seeds split the same way, the same generator.
    nlohmann::json same;
    std::map<unsigned, std::string> shards; // share -> its report
    unsigned of = 0;
    for (std::string path : opt.merge) {
        if (std::filesystem::is_directory(path))
            path += "/report.json";
        std::ifstream in(path);
        nlohmann::json r;
        try {
            if (!in)
                throw std::runtime_error("cannot read it");
            r = nlohmann::json::parse(in);
            const std::string shard = r.at("shard").get<std::string>();
            unsigned share = 0, total = 0;
            char rest = 0;
            if (std::sscanf(shard.c_str(), "%u/%u%c", &share, &total, &rest) != 2 || share == 0 ||
                share > total)
                throw std::runtime_error("its shard is \"" + shard + "\"");
            const nlohmann::json key = {r.at("seed_from"),   total,
                                        r.at("nodes"),       r.at("chip"),
                                        r.at("max_seconds"), r.at("beyond_tolerance")};
            if (same.is_null()) {
                same = key;
                of = total;
            } else if (key != same) {
                std::fprintf(stderr,
                             "ring explore: --merge: %s is a shard of another exploration than "
                             "%s (its --seed-from, shares, --nodes, --chip, --seconds or "
                             "--beyond-tolerance differ)\n",
                             path.c_str(), shards.begin()->second.c_str());
                return kExitBadInput;
            }
            if (auto [it, fresh] = shards.emplace(share, path); !fresh) {
                std::fprintf(stderr, "ring explore: --merge: %s and %s are both shard %s\n",
                             it->second.c_str(), path.c_str(), shard.c_str());
                return kExitBadInput;
            }
            seeds += r.at("seeds_done").get<uint64_t>();
            const std::string dir = std::filesystem::path(path).parent_path().string();
            for (auto f : r.at("failures")) {
                f["scenario"] = (std::filesystem::path(dir) / f.at("scenario").get<std::string>())
                                    .lexically_normal()
                                    .string();
                failures.push_back(f);
            }
            parts.push_back({{"report", path},
                             {"shard", r.at("shard")},
                             {"seed_from", r.at("seed_from")},
                             {"seeds_done", r.at("seeds_done")}});
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ring explore: --merge: %s: not a report of ring explore (%s)\n",
                         path.c_str(), e.what());
            return kExitBadInput;
        }
    }
    std::stable_sort(failures.begin(), failures.end(), [](const auto &a, const auto &b) {
        return a["seed"].template get<uint64_t>() < b["seed"].template get<uint64_t>();
    });
    // Shares that no report holds: their seeds were not explored.
    std::string missing;
    for (unsigned k = 1; k <= of; ++k)
        if (!shards.count(k))
            missing += (missing.empty() ? "" : ", ") + std::to_string(k) + "/" + std::to_string(of);
    if (!missing.empty())
        std::fprintf(stderr,
                     "ring explore: --merge: no report of shard %s: its seeds are not in it\n",
                     missing.c_str());
    try {
        if (!opt.out.empty()) {
            std::filesystem::create_directories(opt.out);
            nlohmann::ordered_json doc;
            doc["merged"] = parts;
            doc["seeds_done"] = seeds;
            doc["failures"] = failures;
            write_file(opt.out + "/report.json", doc.dump(2) + "\n");
        }
        write_stdout(summary(seeds, failures, ""));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ring explore: %s\n", e.what());
        return kExitEnvironment;
    }
    return failures.empty() ? kExitOk : kExitCheckFailed;
}

// One `ring explore` over seeds, step by step: its output directory made, the seeds taken by
// worker threads (each generated, run, checked, and a failure shrunk and written out), and the
// report written. A signal stops the taking of new seeds; those under way finish and the report
// says how many were done.
class ExploreRun {
  public:
    explicit ExploreRun(const Options &opt)
        : opt_(opt), out_(opt.out.empty() ? "explore-out" : opt.out), scratch_(out_ + "/.scratch"),
          start_(Clock::now()), last_shown_(start_), tty_(::isatty(STDERR_FILENO) != 0) {
        // --seeds N: seeds seed_from to seed_from + N - 1, of which this shard takes every
        // shards-th.
        const uint64_t total = opt.seeds ? *opt.seeds : opt.minutes ? UINT64_MAX : 20;
        limit_ = total == UINT64_MAX ? UINT64_MAX
                 : total > opt.shard ? (total - opt.shard + opt.shards - 1) / opt.shards
                                     : 0;
        deadline_ =
            opt.minutes
                ? start_ + std::chrono::milliseconds(static_cast<int64_t>(*opt.minutes * 60000))
                : Clock::time_point::max();
    }

    int run() {
        std::error_code ec;
        std::filesystem::create_directories(out_, ec);
        if (ec || !std::filesystem::is_directory(out_) || ::access(out_.c_str(), W_OK) != 0) {
            std::fprintf(stderr, "ring explore: --out: cannot write to %s%s%s\n", out_.c_str(),
                         ec ? ": " : "", ec ? ec.message().c_str() : "");
            return kExitEnvironment;
        }
        std::filesystem::create_directories(scratch_, ec);
        const unsigned workers =
            opt_.threads ? opt_.threads : std::max(1u, std::thread::hardware_concurrency() / 2);
        catch_interrupts();
        std::vector<std::thread> pool;
        for (unsigned w = 1; w < workers; ++w)
            pool.emplace_back([this] { work(); });
        work();
        for (std::thread &t : pool)
            t.join();
        std::filesystem::remove_all(scratch_, ec);
        progress(true);
        if (!fatal_.empty()) {
            std::fprintf(stderr, "ring explore: %s\n", fatal_.c_str());
            return kExitEnvironment;
        }
        return report();
    }

  private:
    // "ring explore: 12 seeds done, 0 failing, 1.50 seeds/s, 0.1 min", every second on a
    // terminal (rewritten in place), every 30 s elsewhere, and at the end. Under m_.
    void progress(bool final) {
        const auto now = Clock::now();
        if (!final && now - last_shown_ < std::chrono::seconds(tty_ ? 1 : 30))
            return;
        last_shown_ = now;
        const double wall = std::chrono::duration<double>(now - start_).count();
        std::fprintf(
            stderr, "%sring explore: %llu seeds done, %zu failing, %.2f seeds/s, %.1f min%s",
            tty_ ? "\r" : "", static_cast<unsigned long long>(done_), failures_.size(),
            wall > 0 ? double(done_) / wall : 0.0, wall / 60, tty_ && !final ? "\x1b[K" : "\n");
        std::fflush(stderr);
    }

    // A worker: seeds until they run out, the time is up, a signal came or a run could not be
    // made at all.
    void work() {
        for (;;) {
            uint64_t k;
            {
                std::lock_guard<std::mutex> lock(m_);
                if (!fatal_.empty() || next_ >= limit_ || Clock::now() >= deadline_ ||
                    Terminal::interrupted())
                    return;
                k = next_++;
            }
            const uint64_t seed = opt_.seed_from + opt_.shard + k * opt_.shards;
            const Generated g = generate(seed, opt_.gen);
            const Plan plan = plan_for(seed, g, opt_.gen);
            Checked c = check_text(g.text, plan, kAll, scratch_, opt_.gen.beyond_tolerance);
            try {
                if (c.failure)
                    keep_failure(seed, g, plan, std::move(c));
            } catch (const std::exception &e) {
                std::lock_guard<std::mutex> lock(m_);
                fatal_ = e.what();
                return;
            }
            std::lock_guard<std::mutex> lock(m_);
            ++done_;
            progress(false);
        }
    }

    // A failing seed shrunk to a small scenario that fails the same way, and written out: the
    // small one with a head that says how to run it, the one generated, and their traces.
    void keep_failure(uint64_t seed, const Generated &g, const Plan &plan, Checked c) {
        const Finding first = *c.failure;
        const unsigned need = needs(first);
        const bool beyond = opt_.gen.beyond_tolerance;
        std::string small = shrink(
            g.text, first,
            [&](const std::string &t) {
                return check_text(t, plan, need, scratch_, beyond).failure;
            },
            opt_.shrink_budget);
        Checked again = check_text(small, plan, need, scratch_, beyond);
        if (!again.failure || !again.failure->same_way(first)) {
            small = g.text; // the shrinker's budget ran out on a flaky path
            again = std::move(c);
        }
        const Finding shown = *again.failure;
        const std::string name = "seed-" + std::to_string(seed);
        std::string head = "# ring explore seed " + std::to_string(seed) + ": " + shown.line() +
                           "\n# as generated: " + name +
                           ".orig.scn; the trace of this one: " + name + ".jsonl\n";
        std::string cmd = "# ring sim --scenario " + name + ".scn";
        if (need == kFaces)
            cmd += " (host) and with --chip " + list_text(plan.chips);
        if (need == kThreads)
            cmd += " --threads 1 and --threads " + std::to_string(plan.threads);
        head += cmd + "\n";
        write_file(out_ + "/" + name + ".scn", head + small);
        write_file(out_ + "/" + name + ".orig.scn", g.text);
        write_trace(out_ + "/" + name + ".jsonl", again.host);
        if (need == kThreads)
            write_trace(out_ + "/" + name + ".threads.jsonl", again.more);
        if (need == kFaces)
            write_trace(out_ + "/" + name + ".chip.jsonl", again.chip);
        std::lock_guard<std::mutex> lock(m_);
        failures_.push_back(
            {seed, shown, name + ".scn", effective_lines(small), effective_lines(g.text)});
    }

    // report.json in the output directory, the summary on stdout; the exit code.
    int report() {
        std::sort(failures_.begin(), failures_.end(),
                  [](const Failure &a, const Failure &b) { return a.seed < b.seed; });
        nlohmann::ordered_json doc;
        doc["seed_from"] = opt_.seed_from;
        doc["shard"] = std::to_string(opt_.shard + 1) + "/" + std::to_string(opt_.shards);
        doc["seeds_done"] = done_;
        doc["nodes"] = opt_.gen.nodes;
        doc["chip"] = opt_.gen.chip_may;
        doc["max_seconds"] = opt_.gen.max_seconds;
        doc["beyond_tolerance"] = opt_.gen.beyond_tolerance;
        auto fs = nlohmann::ordered_json::array();
        for (const Failure &f : failures_)
            fs.push_back(failure_json(f));
        doc["failures"] = fs;
        try {
            write_file(out_ + "/report.json", doc.dump(2) + "\n");
            write_stdout(summary(done_, nlohmann::json::parse(fs.dump()), out_));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ring explore: %s\n", e.what());
            return kExitEnvironment;
        }
        if (const int sig = interrupting_signal()) {
            std::fprintf(
                stderr,
                "ring explore: stopped by a signal after %llu seeds; %s/report.json has them\n",
                static_cast<unsigned long long>(done_), out_.c_str());
            return 128 + sig;
        }
        return failures_.empty() ? kExitOk : kExitCheckFailed;
    }

    const Options &opt_;
    const std::string out_, scratch_;
    uint64_t limit_ = 0;
    const Clock::time_point start_;
    Clock::time_point deadline_, last_shown_;
    const bool tty_;
    std::mutex m_; // guards what follows
    uint64_t next_ = 0, done_ = 0;
    std::vector<Failure> failures_;
    std::string fatal_;
};

} // namespace

int run_explore(const Options &opt) {
    if (!opt.merge.empty())
        return merge_reports(opt);
    if (opt.emit) {
        try {
            write_stdout(generate(*opt.emit, opt.gen).text);
        } catch (const OutputError &e) {
            std::fprintf(stderr, "ring explore: %s\n", e.what());
            return kExitEnvironment;
        }
        return kExitOk;
    }
    return ExploreRun(opt).run();
}

} // namespace ringtool::explore
