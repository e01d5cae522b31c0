#pragma once
// One figure of the closing table: a ratio measured as interleaved pairs (one sample of each side, then the
// next pair), so both sides see the same machine load and cache state. Each pair gives one ratio; the figure
// is the median of those ratios, shown with their range.
//
// A figure prints one line "FIGURE|<name>|<target>|<median>|<min>|<max>|<holds>" that scripts/bench gathers
// into its table, after a plain line for the reader.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace velto::bench {

enum class Goal { AtMost, AtLeast };

struct Figure {
    std::string name;
    Goal goal = Goal::AtMost;
    double target = 0;
    std::vector<double> ratios;
    // Set when the measured side did not do what was measured (a large input refused as too long to
    // judge): the figure misses whatever its median.
    bool failed = false;

    double median() const {
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        std::size_t n = sorted.size();
        if (n == 0) return 0;
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    bool holds() const {
        if (ratios.empty() || failed) return false;
        return goal == Goal::AtMost ? median() <= target : median() >= target;
    }
    std::string target_text() const {
        return fmt::format("{} {:.2f}", goal == Goal::AtMost ? "<=" : ">=", target);
    }

    void print() const {
        auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        double lo = ratios.empty() ? 0 : *low;
        double hi = ratios.empty() ? 0 : *high;
        fmt::print("{}: median {:.3f} ({:.3f}-{:.3f}) over {} pairs, target {} — {}\n", name, median(), lo,
                   hi, ratios.size(), target_text(), holds() ? "holds" : "MISSES");
        fmt::print("FIGURE|{}|{}|{:.3f}|{:.3f}|{:.3f}|{}\n", name, target_text(), median(), lo, hi,
                   holds() ? "yes" : "no");
        std::fflush(stdout);
    }
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds one call of `f` takes.
template <class F>
double time_once(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return seconds_since(start);
}

// Processor seconds of this process (every thread) and of its children that have ended and been waited
// for (with theirs in turn), so far.
inline double processor_seconds() {
    timespec self{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &self);
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return static_cast<double>(self.tv_sec) + static_cast<double>(self.tv_nsec) * 1e-9 +
           seconds(children.ru_utime) + seconds(children.ru_stime);
}

// Processor seconds one call of `f` costs: this process's threads and the children it starts and reaps
// (git, ps, ...). The measure for work spread over threads or processes, so that helpers on other
// processors are counted too and a busy machine's waits are not.
template <class F>
double processor_time_once(F&& f) {
    double start = processor_seconds();
    f();
    return processor_seconds() - start;
}

// A side that times itself, sampled `samples` times back to back: gives the fewest seconds of those calls.
// A sample's time only grows with what else the machine does at that moment (a thread that wakes late, a
// page the kernel is busy with), so the fewest of a few is the side's own cost with that noise removed;
// the figure takes the same statistic on both sides.
template <class Side>
auto best_of(int samples, Side side) {
    return [samples, side]() mutable {
        double best = side();
        for (int i = 1; i < samples; ++i) best = std::min(best, side());
        return best;
    };
}

enum class Clock { Wall, Processor };

// `pairs` interleaved pairs of sides that time themselves: each call gives the seconds of its own measured
// part, so that what it must do first (clearing away an earlier sample's output, say) stays out of the
// figure. The order alternates from pair to pair, so neither side always runs first; each pair records
// ratio(measured, baseline).
template <class Measured, class Baseline, class Ratio>
void interleave_timed(Figure& figure, int pairs, Measured&& measured, Baseline&& baseline, Ratio&& ratio) {
    for (int i = 0; i < pairs; ++i) {
        double m = 0, b = 0;
        if (i % 2 == 0) {
            b = baseline();
            m = measured();
        } else {
            m = measured();
            b = baseline();
        }
        figure.ratios.push_back(ratio(m, b));
    }
}

// `pairs` interleaved pairs: each pair times `measured` and `baseline` once with the same clock (the order
// alternates from pair to pair, so neither side always runs first) and records ratio(measured, baseline).
template <class Measured, class Baseline, class Ratio>
void interleave(Figure& figure, int pairs, Measured&& measured, Baseline&& baseline, Ratio&& ratio,
                Clock clock = Clock::Wall) {
    auto time = [clock](auto& f) { return clock == Clock::Wall ? time_once(f) : processor_time_once(f); };
    interleave_timed(
        figure, pairs, [&] { return time(measured); }, [&] { return time(baseline); }, ratio);
}

// Cost ratio: measured time over baseline time (lower is better).
inline double cost_ratio(double measured, double baseline) {
    return measured / baseline;
}

// Speed ratio: baseline time over measured time, the measured side's speed as a share of the baseline's.
inline double speed_ratio(double measured, double baseline) {
    return baseline / measured;
}

}  // namespace velto::bench
