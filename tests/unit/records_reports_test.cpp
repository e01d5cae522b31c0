#include "records/reports.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/run_log.h"
#include "support/support.h"
#include "workspace/layout.h"

namespace velto::records {
namespace {

using velto::testing::TempDir;
using velto::testing::write_text;

// A small home with records made to order.
struct Home {
    TempDir dir;
    int next = 0;

    const fs::path& path() const { return dir.path(); }

    // Writes a finished record; `models` are the turns' models in order.
    RunRecord& add(RunRecord& r) {
        fs::path run = workspace::run_dir(path(), r.id);
        fs::create_directories(run);
        EXPECT_TRUE(write_run_record(r, run));
        return r;
    }

    RunRecord make(const std::string& repo, const std::string& task, std::vector<std::string> models,
                   Usage usage, const std::string& status = "passed") {
        RunRecord r;
        r.id = fmt::format("{:016x}", 0xa000 + next);
        r.repo = repo;
        r.mode = task.empty() ? "prompt" : "task";
        r.task = task;
        r.branch = "velto";
        r.model = models.empty() ? "" : models.front();
        r.status = recorded_status(status);
        r.created_at = fmt::format("2026-03-01T10:{:02}:00+00:00", next);  // later records are newer
        ++next;
        std::uint32_t n = 0;
        for (const std::string& model : models)
            r.turns.push_back(Turn{++n, model, 0.0, true, "pass", 0, {}, false});
        r.usage = usage;
        return r;
    }

    void write(RunRecord r) { add(r); }
};

Usage cost(double usd, std::uint64_t out = 0, std::uint64_t cache = 0) {
    return Usage{0, out, cache, 0, usd};
}

TEST(RecordsReports, TokenCounts) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0"},          {9999, "9999"},
        {10000, "10k"},    {123456, "123k"},
        {999999, "1000k"}, {1000000, "1.0M"},
        {2345678, "2.3M"}, {18446744073709551615ull, "18446744073709.6M"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(format_token_count(count), text) << count;
}

TEST(RecordsReports, EmptyHome) {
    Home home;
    EXPECT_EQ(usage_report(home.path(), std::nullopt), "no usage recorded yet\n");
    EXPECT_EQ(metrics_report(home.path(), std::nullopt), "no task runs recorded yet\n");
    EXPECT_TRUE(escalation_prone_classes(home.path()).empty());
}

TEST(RecordsReports, UsageReportRowsOrderAndTotals) {
    Home home;
    // Oldest first: later writes are newer, and rows collect models newest run first.
    home.write(home.make("alpha", "0007", {"haiku", "sonnet"}, cost(0.5, 1000, 20000)));
    home.write(home.make("alpha", "0007", {"sonnet", "opus"}, cost(1.0, 15000, 2500000)));
    home.write(home.make("alpha", "", {"sonnet"}, cost(0.75)));
    home.write(home.make("alpha", "", {"sonnet"}, cost(0.75)));  // a second prompt run shares the row
    home.write(home.make("zeta", "0001", {"opus"}, cost(3.0, 10)));
    home.write(home.make("beta", "0002", {"haiku"},
                         cost(1.5)));  // equal cost to alpha's rows: map order, and "(" sorts before digits
    // Zero usage in the record and no transcript: not counted at all.
    home.write(home.make("beta", "0003", {"opus"}, Usage{}));
    // Zero usage in the record, usage in the transcript: counted from there.
    RunRecord from_transcript = home.make("beta", "0009", {"sonnet"}, Usage{});
    home.write(from_transcript);
    write_text(transcript_path(workspace::run_dir(home.path(), from_transcript.id)),
               R"({"type":"result","modelUsage":{"sonnet":{"outputTokens":70,"costUSD":0.25}}})"
               "\n");
    // A run still running counts with what it has used so far.
    home.write(home.make("zeta", "0001", {"opus"}, cost(0.5), "running"));

    EXPECT_EQ(
        usage_report(home.path(), std::nullopt),
        "repo           task      runs    list $    out tok    cache read  models\n"
        "zeta           0001         2      3.50         10             0  opus\n"
        "alpha          (prompt)     2      1.50          0             0  sonnet\n"
        "alpha          0007         2      1.50        16k          2.5M  sonnet→opus→haiku\n"
        "beta           0002         1      1.50          0             0  haiku\n"
        "beta           0009         1      0.25         70             0  sonnet\n"
        "\n"
        "alpha: $3.00\n"
        "beta: $1.75\n"
        "zeta: $3.50\n"
        "total: $8.25 at list price (16k output tokens) — notional on Max billing; the honest proxy for "
        "subscription-window use\n");

    // One repository: its rows and its own subtotal line before the total.
    EXPECT_EQ(usage_report(home.path(), "beta"),
              "repo           task      runs    list $    out tok    cache read  models\n"
              "beta           0002         1      1.50          0             0  haiku\n"
              "beta           0009         1      0.25         70             0  sonnet\n"
              "\n"
              "beta: $1.75\n"
              "total: $1.75 at list price (70 output tokens) — notional on Max billing; the honest proxy for "
              "subscription-window use\n");
    EXPECT_EQ(usage_report(home.path(), "nobody"), "no usage recorded yet\n");
}

TEST(RecordsReports, LongLabelsPushTheLineWiderByCharacters) {
    Home home;
    home.write(home.make("a-rather-long-repo-name", "tâche-très-longue", {"sonnet"}, cost(1)));
    std::string report = usage_report(home.path(), std::nullopt);
    EXPECT_NE(report.find("\na-rather-long-repo-name tâche-très-longue    1      1.00"), std::string::npos)
        << report;
    RunRecord accents = home.make("r", "é", {"s"}, cost(2));
    home.write(accents);
    report = usage_report(home.path(), "r");
    EXPECT_NE(report.find("\nr              é            1      2.00"), std::string::npos) << report;
}

// A task run of a class with the given outcome.
RunRecord class_run(Home& home, const std::string& kind, const std::string& effort, const std::string& status,
                    std::uint32_t escalations, std::vector<std::string> models = {"sonnet"},
                    double usd = 1.0) {
    RunRecord r = home.make("repo", "0001", std::move(models), cost(usd), status);
    r.task_kind = kind;
    r.task_effort = effort;
    r.escalations = escalations;
    return r;
}

TEST(RecordsReports, MetricsMarksOrdersAndAdvises) {
    Home home;
    // bug/small: 3 runs, 2 escalated -> marked; one passed (33%).
    home.write(class_run(home, "bug", "small", "passed", 1, {"sonnet", "opus"}));
    home.write(class_run(home, "bug", "small", "exhausted", 2, {"sonnet", "opus"}));
    home.write(class_run(home, "bug", "small", "failed", 0, {"haiku"}));
    // docs/low: 2 runs both escalated -> too few runs to mark; 50%.
    home.write(class_run(home, "docs", "low", "passed", 1));
    home.write(class_run(home, "docs", "low", "cancelled", 1));
    // feature/large: 4 runs, exactly half escalated -> marked; 50% with more runs than docs/low.
    home.write(class_run(home, "feature", "large", "passed", 1, {"opus"}, 2.5));
    home.write(class_run(home, "feature", "large", "passed", 3, {"opus"}));
    home.write(class_run(home, "feature", "large", "misconfigured", 0, {}));
    home.write(class_run(home, "feature", "large", "weird", 0, {"sonnet"}));
    // chore/tiny: never passes, never escalates: 0% goes first.
    home.write(class_run(home, "chore", "tiny", "failed", 0));
    // Left out: a running task run and runs without a kind.
    home.write(class_run(home, "chore", "tiny", "running", 5));
    home.write(class_run(home, "", "small", "passed", 5));
    home.write(home.make("repo", "", {"sonnet"}, cost(1)));

    EXPECT_EQ(metrics_report(home.path(), std::nullopt),
              "kind       effort   runs  success  escal.    list $  models\n"
              "chore      tiny        1       0%      0%      1.00  sonnet×1\n"
              "bug        small       3      33%     67%      3.00  haiku×1 opus×2 ⚠\n"
              "feature    large       4      50%     50%      5.50  opus×2 sonnet×1 ⚠\n"
              "docs       low         2      50%    100%      2.00  sonnet×2\n"
              "\n"
              "⚠ bug/small escalates the ladder in at least 50% of its runs — a candidate for a higher "
              "starting rung "
              "([models] start, or the task's own effort/model).\n");

    auto buckets = collect_task_metrics(home.path(), std::nullopt);
    const MetricsBucket& feature = buckets.at({"feature", "large"});
    EXPECT_EQ(feature.passed, 2u);
    EXPECT_EQ(feature.exhausted, 0u);
    EXPECT_EQ(feature.other, 2u);
    EXPECT_EQ(feature.escalations, 4u);
    EXPECT_EQ(buckets.at({"bug", "small"}).exhausted, 1u);
    EXPECT_EQ(buckets.size(), 4u);  // nothing from the running or kindless runs

    EXPECT_EQ(escalation_prone_classes(home.path()),
              (std::vector<TaskClass>{{"bug", "small"}, {"feature", "large"}}));
    EXPECT_EQ(metrics_report(home.path(), "other"), "no task runs recorded yet\n");
}

TEST(RecordsReports, AdviceSaysHalfEvenWhenEveryRunEscalated) {
    Home home;
    for (int i = 0; i < 3; ++i) home.write(class_run(home, "perf", "", "passed", 2));
    std::string report = metrics_report(home.path(), std::nullopt);
    EXPECT_NE(report.find("perf                   3     100%    100%      3.00  sonnet×3 ⚠\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("⚠ perf/ escalates the ladder in at least 50% of its runs"), std::string::npos)
        << report;
}

TEST(RecordsReports, RowOrder) {
    struct Case {
        std::uint32_t runs_a, passed_a, runs_b, passed_b;
        bool before;
    };
    const Case cases[] = {
        {2, 0, 2, 1, true},                        // 0% before 50%
        {2, 1, 2, 0, false}, {4, 2, 2, 1, true},   // equal rates: more runs first
        {2, 1, 4, 2, false}, {3, 1, 3, 1, false},  // a full tie keeps the given order
        {0, 0, 1, 0, false},                       // no runs counts as 0%
    };
    for (const Case& c : cases)
        EXPECT_EQ(metrics_row_before(c.runs_a, c.passed_a, c.runs_b, c.passed_b), c.before)
            << c.runs_a << "/" << c.passed_a << " vs " << c.runs_b << "/" << c.passed_b;
}

}  // namespace
}  // namespace velto::records
