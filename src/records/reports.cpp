/*
 * Builds the usage report and the per-task-class metrics report from the run records listed under
 * the runs directory. A run's usage is the record's own, or is read from its transcript when the
 * record's usage is all zero. Usage rows group runs by repository and task label and are sorted by
 * list price, highest first. Metrics buckets group finished runs by task kind and effort and are
 * sorted by success rate, lowest first. Classes with at least three runs, half or more of them
 * escalated, are flagged in the report and also returned as a list, which is computed without
 * reading any transcript.
 */
#include "records/reports.h"

#include <algorithm>
#include <compare>

#include <fmt/format.h>

#include "base/text.h"
#include "records/ledger.h"
#include "records/run_list.h"
#include "records/run_log.h"
#include "records/transcript.h"
#include "workspace/layout.h"

namespace velto::records {

namespace {

// The label of a usage row: the task, else the mode in parentheses.
std::string task_label(const RunRecord& record) {
    if (!record.task.empty()) return record.task;
    return fmt::format("({})", record.mode);
}

// An absent filter passes every record.
bool repo_passes(const RunRecord& record, const std::optional<std::string>& repo) {
    return !repo || record.repo == *repo;
}

std::string money(double usd) {
    return fmt::format("{:.2f}", usd);
}

// Zero runs give 0 instead of a division by zero.
double rate(std::uint32_t part, std::uint32_t runs) {
    return runs == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(runs);
}

// The metrics buckets of the records; usage (which may need the transcripts) only when the runs
// directory is given.
std::map<TaskClass, MetricsBucket> collect_metrics(const std::vector<RunRecord>& records,
                                                   const std::optional<std::string>& repo,
                                                   const fs::path* runs) {
    std::map<TaskClass, MetricsBucket> buckets;
    for (const RunRecord& record : records) {
        // Records without a task kind belong to no class, and runs still marked running are left
        // out of every count.
        if (!repo_passes(record, repo) || record.task_kind.empty()) continue;
        if (record.status == run_status_name(RunStatus::Running)) continue;
        // operator[] makes an empty bucket the first time a kind and effort pair appears.
        MetricsBucket& bucket = buckets[{record.task_kind, record.task_effort}];
        ++bucket.runs;
        // Any status other than passed or exhausted counts as other.
        if (record.status == run_status_name(RunStatus::Passed))
            ++bucket.passed;
        else if (record.status == run_status_name(RunStatus::Exhausted))
            ++bucket.exhausted;
        else
            ++bucket.other;
        // escalated_runs counts runs, escalations sums them: runs with 0, 2 and 1 escalations give
        // escalated_runs 2 and escalations 3.
        if (record.escalations >= 1) ++bucket.escalated_runs;
        bucket.escalations += record.escalations;
        // With a null runs directory no usage is added, so no transcript is read.
        if (runs) add_usage(bucket.usage, run_usage(*runs, record));
        std::vector<std::string> models = run_models(record);
        // The last of run_models is the model the run ended on.
        if (!models.empty()) ++bucket.final_models[models.back()];
    }
    return buckets;
}

}  // namespace

std::string format_token_count(std::uint64_t count) {
    // 9999 prints as "9999", 12345 as "12k", 999999 as "1000k" after rounding, and 2500000 as
    // "2.5M".
    if (count < 10000) return fmt::format("{}", count);
    if (count < 1000000) return fmt::format("{:.0f}k", static_cast<double>(count) / 1000.0);
    return fmt::format("{:.1f}M", static_cast<double>(count) / 1000000.0);
}

Usage run_usage(const fs::path& runs_dir, const RunRecord& record) {
    // A record with any nonzero usage is taken as is; the transcript is read only when
    // usage_is_zero holds.
    if (!usage_is_zero(record.usage)) return record.usage;
    // Only a directory named like a run id is read: a hand-edited id never points outside the runs.
    if (!is_run_id_text(record.id)) return Usage{};
    return usage_from_transcript(transcript_path(runs_dir / record.id));
}

std::string usage_report(const fs::path& home, const std::optional<std::string>& repo) {
    const fs::path runs = workspace::runs_dir(home);
    std::map<std::pair<std::string, std::string>, UsageRow> rows;
    for (const RunRecord& record : list_run_records(runs)) {
        if (!repo_passes(record, repo)) continue;
        Usage usage = run_usage(runs, record);
        // Runs with no usage even after the transcript fallback get no row and add nothing to the
        // run counts.
        if (usage_is_zero(usage)) continue;
        // Runs of the same repository and task label share one row.
        UsageRow& row = rows[{record.repo, task_label(record)}];
        add_usage(row.usage, usage);
        ++row.runs;
        // Models are listed in the order first seen, each once; run_models returns a fresh vector,
        // so its strings can be moved.
        for (std::string& model : run_models(record))
            if (std::find(row.models.begin(), row.models.end(), model) == row.models.end())
                row.models.push_back(std::move(model));
    }
    if (rows.empty()) return "no usage recorded yet\n";

    using Entry = std::pair<const std::pair<std::string, std::string>, UsageRow>;
    std::vector<const Entry*> ordered;
    for (const Entry& entry : rows) ordered.push_back(&entry);
    // strong_order gives doubles a total order; the stable sort keeps rows of equal price in map
    // order, by repository and then label.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Entry* a, const Entry* b) {
        return std::strong_order(a->second.usage.list_usd, b->second.usage.list_usd) > 0;
    });

    std::string out =
        fmt::format("{} {} {}  {}  {}  {}  models\n", text::pad_right("repo", 14), text::pad_right("task", 9),
                    text::pad_left("runs", 4), text::pad_left("list $", 8), text::pad_left("out tok", 9),
                    text::pad_left("cache read", 12));
    // A std::map, so per-repository totals print in name order.
    std::map<std::string, Usage> per_repo;
    for (const Entry* entry : ordered) {
        const auto& [key, row] = *entry;
        out += fmt::format(
            "{} {} {}  {}  {}  {}  {}\n", text::pad_right(key.first, 14), text::pad_right(key.second, 9),
            text::pad_left(fmt::format("{}", row.runs), 4), text::pad_left(money(row.usage.list_usd), 8),
            text::pad_left(format_token_count(row.usage.output_tokens), 9),
            text::pad_left(format_token_count(row.usage.cache_read_tokens), 12), text::join(row.models, "→"));
        add_usage(per_repo[key.first], row.usage);
    }
    out += '\n';
    // The grand total is the sum of the per-repository totals.
    Usage total;
    for (const auto& [name, usage] : per_repo) {
        out += fmt::format("{}: ${}\n", name, money(usage.list_usd));
        add_usage(total, usage);
    }
    out += fmt::format(
        "total: ${} at list price ({} output tokens) — notional on Max billing; the honest proxy for "
        "subscription-window use\n",
        money(total.list_usd), format_token_count(total.output_tokens));
    return out;
}

std::map<TaskClass, MetricsBucket> collect_task_metrics(const fs::path& home,
                                                        const std::optional<std::string>& repo) {
    const fs::path runs = workspace::runs_dir(home);
    return collect_metrics(list_run_records(runs), repo, &runs);
}

bool is_escalation_prone(const MetricsBucket& bucket) {
    // 4 runs with 2 escalated give rate 0.5, so prone; 2 runs both escalated are too few.
    return bucket.runs >= 3 && rate(bucket.escalated_runs, bucket.runs) >= 0.5;
}

bool metrics_row_before(std::uint32_t runs_a, std::uint32_t passed_a, std::uint32_t runs_b,
                        std::uint32_t passed_b) {
    // The lower success rate comes first: 1 of 4 (0.25) before 3 of 4. On a tie, 2 of 4 against 1
    // of 2, the class with more runs comes first.
    auto order = std::strong_order(rate(passed_a, runs_a), rate(passed_b, runs_b));
    if (order != 0) return order < 0;
    return runs_a > runs_b;
}

std::string metrics_report(const fs::path& home, const std::optional<std::string>& repo) {
    std::map<TaskClass, MetricsBucket> buckets = collect_task_metrics(home, repo);
    if (buckets.empty()) return "no task runs recorded yet\n";

    using Entry = std::pair<const TaskClass, MetricsBucket>;
    std::vector<const Entry*> ordered;
    for (const Entry& entry : buckets) ordered.push_back(&entry);
    // The stable sort keeps classes with equal rate and run count in map order, by kind and then
    // effort.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Entry* a, const Entry* b) {
        return metrics_row_before(a->second.runs, a->second.passed, b->second.runs, b->second.passed);
    });

    std::string out =
        fmt::format("{} {} {}  {}  {}  {}  models\n", text::pad_right("kind", 10),
                    text::pad_right("effort", 8), text::pad_left("runs", 4), text::pad_left("success", 7),
                    text::pad_left("escal.", 6), text::pad_left("list $", 8));
    const Entry* advised = nullptr;
    for (const Entry* entry : ordered) {
        const auto& [cls, bucket] = *entry;
        std::vector<std::string> finals;
        // final_models is a map, so final models print in name order, each with its count.
        for (const auto& [model, count] : bucket.final_models)
            finals.push_back(fmt::format("{}×{}", model, count));
        bool prone = is_escalation_prone(bucket);
        // Only the first prone row in printed order, the one with the lowest success rate, gets
        // the advice line.
        if (prone && !advised) advised = entry;
        out += fmt::format(
            "{} {} {}  {}%  {}%  {}  {}{}\n", text::pad_right(cls.first, 10), text::pad_right(cls.second, 8),
            text::pad_left(fmt::format("{}", bucket.runs), 4),
            text::pad_left(fmt::format("{:.0f}", rate(bucket.passed, bucket.runs) * 100.0), 6),
            text::pad_left(fmt::format("{:.0f}", rate(bucket.escalated_runs, bucket.runs) * 100.0), 5),
            text::pad_left(money(bucket.usage.list_usd), 8), text::join(finals, " "), prone ? " ⚠" : "");
    }
    if (advised)
        out += fmt::format(
            "\n⚠ {}/{} escalates the ladder in at least {:.0f}% of its runs — a candidate for a higher "
            "starting rung ([models] start, or the task's own effort/model).\n",
            advised->first.first, advised->first.second, 50.0);
    return out;
}

std::vector<TaskClass> escalation_prone_classes(const fs::path& home) {
    // Reads every run record under the home's runs directory, then applies the overload below.
    return escalation_prone_classes(list_run_records(workspace::runs_dir(home)));
}

std::vector<TaskClass> escalation_prone_classes(const std::vector<RunRecord>& records) {
    std::vector<TaskClass> classes;
    // No repository filter and no runs directory, so usage stays zero and only the counts decide.
    for (const auto& [cls, bucket] : collect_metrics(records, std::nullopt, nullptr))
        if (is_escalation_prone(bucket)) classes.push_back(cls);
    return classes;
}

std::size_t runs_started_on(const std::vector<RunRecord>& records, std::string_view day) {
    std::size_t count = 0;
    for (const RunRecord& record : records) {
        // `day` is matched as a prefix of created_at, so any prefix of the timestamp can select
        // the runs.
        if (!record.created_at.starts_with(day)) continue;
        // Only these four modes count as started runs; records in any other mode are skipped.
        if (record.mode == "task" || record.mode == "triage" || record.mode == "fix" ||
            record.mode == "incident")
            ++count;
    }
    return count;
}

}  // namespace velto::records
