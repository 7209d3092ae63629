// `ring explore`'s shrinker: a failing scenario made small while it still fails the same way
// (the run shortened, lines taken away, inputs moved earlier).
#include "explore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace ringtool::explore {

namespace {

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

std::string join(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines)
        s += l + "\n";
    return s;
}

// "at T rest": the time and the rest, for the shrinker.
struct Timed {
    double t;
    std::string rest;
};
std::optional<Timed> timed(const std::string &line) {
    if (line.rfind("at ", 0) != 0)
        return std::nullopt;
    const size_t sp = line.find(' ', 3);
    if (sp == std::string::npos)
        return std::nullopt;
    const auto t = parse_time(line.substr(3, sp - 3));
    if (!t)
        return std::nullopt;
    return Timed{vb::to_seconds(*t), line.substr(sp + 1)};
}
std::string at_line(double t, const std::string &rest) {
    char b[32];
    std::snprintf(b, sizeof b, "at %.6f ", std::max(0.0, t));
    return b + rest;
}
std::optional<double> run_time(const std::string &line) {
    if (line.rfind("run ", 0) != 0)
        return std::nullopt;
    const auto t = parse_time(line.substr(4));
    if (!t)
        return std::nullopt;
    return vb::to_seconds(*t);
}

// The scenario's lines cut at `t`: its run ends there, and what was planned after it goes.
std::vector<std::string> cut_at(const std::vector<std::string> &v, double t) {
    std::vector<std::string> c;
    for (const std::string &l : v) {
        if (run_time(l)) {
            char b[32];
            std::snprintf(b, sizeof b, "run %.6f", t);
            c.push_back(b);
            continue;
        }
        if (auto x = timed(l)) {
            double last = x->t;
            if (x->rest.rfind("click ", 0) == 0) {
                std::istringstream in(x->rest);
                std::string word, node, button, hold;
                in >> word >> node >> button >> hold;
                const auto h =
                    hold.empty() ? std::optional<vb::Tick>(vb::from_ms(100)) : parse_time(hold);
                last += h ? vb::to_seconds(*h) : 0;
            }
            if (last > t - 0.001)
                continue;
        }
        c.push_back(l);
    }
    return c;
}

// The shrinker's passes over the scenario's lines, each keeping a change only while the
// scenario still fails the same way, all within one budget of tries.
class Shrinker {
  public:
    Shrinker(const std::string &text, const Finding &failure,
             const std::function<std::optional<Finding>(const std::string &)> &fails,
             unsigned budget)
        : failure_(failure), fails_(fails), budget_(budget) {
        for (const std::string &l : split(text))
            if (!l.empty() && l[0] != '#')
                best_.push_back(l);
    }

    std::string run() {
        shorten();
        remove_lines();
        move_earlier();
        shorten();
        return join(best_);
    }

  private:
    bool spent() const { return tries_ >= budget_; }
    bool still(const std::vector<std::string> &cand) {
        if (spent())
            return false;
        ++tries_;
        const auto f = fails_(join(cand));
        return f && f->same_way(failure_);
    }

    // The run as short as it still fails, by halves.
    void shorten() {
        double lo = 0.05, hi = 0.0;
        for (const std::string &l : best_)
            if (auto t = run_time(l)) {
                hi = *t;
                break;
            }
        while (hi - lo > std::max(0.02, hi * 0.02) && !spent()) {
            const double mid = std::round((lo + hi) / 2 * 1000) / 1000;
            auto c = cut_at(best_, mid);
            if (still(c)) {
                best_ = c;
                hi = mid;
            } else {
                lo = mid;
            }
        }
    }

    // Lines away, in halves, quarters, ... then one at a time; never the ring's nodes or the end.
    void remove_lines() {
        for (size_t chunk = std::max<size_t>(1, best_.size() / 2); !spent(); chunk /= 2) {
            for (size_t from = 0; from < best_.size() && !spent();) {
                std::vector<std::string> c;
                bool removed = false;
                for (size_t k = 0; k < best_.size(); ++k) {
                    const bool keep = k < from || k >= from + chunk ||
                                      best_[k].rfind("nodes ", 0) == 0 || run_time(best_[k]);
                    if (keep)
                        c.push_back(best_[k]);
                    else
                        removed = true;
                }
                if (removed && still(c))
                    best_ = c;
                else
                    from += chunk;
            }
            if (chunk == 1)
                break;
        }
    }

    // Times earlier: each input as early as it still fails, by halves.
    void move_earlier() {
        for (size_t k = 0; k < best_.size() && !spent(); ++k) {
            auto x = timed(best_[k]);
            if (!x)
                continue;
            for (double step : {x->t / 2, 1.0, 0.1, 0.01, 0.001}) {
                while (x->t - step >= 0 && step > 0 && !spent()) {
                    auto c = best_;
                    c[k] = at_line(x->t - step, x->rest);
                    if (!still(c))
                        break;
                    best_ = c;
                    x->t -= step;
                }
            }
        }
    }

    const Finding &failure_;
    const std::function<std::optional<Finding>(const std::string &)> &fails_;
    const unsigned budget_;
    std::vector<std::string> best_;
    unsigned tries_ = 0;
};

} // namespace

std::string shrink(const std::string &text, const Finding &failure,
                   const std::function<std::optional<Finding>(const std::string &)> &fails,
                   unsigned budget) {
    return Shrinker(text, failure, fails, budget).run();
}

} // namespace ringtool::explore
