#include "records/run_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/start_time.h"
#include "base/text.h"
#include "base/time.h"
#include "records/json_scan.h"
#include "records/ledger.h"
#include "records/run_log.h"
#include "records/run_record.h"
#include "workspace/edit_lock.h"
#include "workspace/layout.h"
#include "workspace/lock.h"

namespace velto::records {

namespace {

// The records of a runs directory that read, in listing order, each with the name of the directory it was
// read from.
struct Runs {
    std::vector<std::string> dir_names;  // each equal to a run id
    std::vector<RunRecord> records;
};

// Below this many runs the records are read on the calling thread alone.
constexpr std::size_t kParallelFrom = 256;
// The most threads a listing reads with, and the runs a thread takes at a time.
constexpr unsigned kMostReaders = 4;
constexpr std::size_t kRunsPerTake = 32;

// Every record that reads, in listing order, with the name of the directory it was read from; the same
// records read_run_record gives. A large runs directory is read by a few threads at once, each taking
// the next few runs in turn, every record read straight into its place.
Runs read_runs(const fs::path& runs_dir) {
    Runs runs;
    DIR* dir = ::opendir(runs_dir.c_str());
    if (!dir) return runs;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (is_run_id_text(name)) runs.dir_names.emplace_back(name);  // a run id is plain ASCII: no decoding
    }
    const std::size_t count = runs.dir_names.size();
    runs.records.resize(count);

    const int dir_fd = ::dirfd(dir);
    std::vector<char> read(count, 0);
    std::atomic<std::size_t> next{0};
    auto read_share = [&] {
        std::string buffer;
        std::string relative;
        for (;;) {
            std::size_t first = next.fetch_add(kRunsPerTake, std::memory_order_relaxed);
            if (first >= count) return;
            std::size_t last = std::min(count, first + kRunsPerTake);
            for (std::size_t i = first; i < last; ++i) {
                relative.assign(runs.dir_names[i]).append("/run.json");
                auto text = files::read_file_at(dir_fd, relative.c_str(), buffer);
                read[i] = text && read_run_record_text(*text, runs.records[i]);
            }
        }
    };
    std::size_t threads =
        count < kParallelFrom ? 1 : std::clamp<std::size_t>(process::available_processors(), 1, kMostReaders);
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back([&] {
                try {
                    read_share();
                } catch (...) {
                    // A share that failed (out of memory) is left to the threads still reading.
                }
            });
        } catch (const std::system_error&) {
            break;  // no thread to be had: the calling thread reads what is left
        }
    }
    read_share();
    for (std::thread& helper : helpers) helper.join();
    ::closedir(dir);

    // Runs whose record did not read leave the listing; the others keep their order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!read[i]) continue;
        if (kept != i) {
            runs.dir_names[kept] = std::move(runs.dir_names[i]);
            runs.records[kept] = std::move(runs.records[i]);
        }
        ++kept;
    }
    runs.dir_names.resize(kept);
    runs.records.erase(runs.records.begin() + static_cast<std::ptrdiff_t>(kept), runs.records.end());
    return runs;
}

// The positions of the records, newest first by `created_at`, ties in listing order.
std::vector<std::size_t> newest_first_order(const std::vector<RunRecord>& records) {
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&records](std::size_t a, std::size_t b) {
        return records[a].created_at > records[b].created_at;
    });
    return order;
}

bool is_running(const RunRecord& record) {
    return record.status == RunStatus::Running;
}

// Pids that may be tested or signalled at all.
bool signallable(std::uint32_t pid) {
    return pid != 0 && pid <= 2147483647u && pid != static_cast<std::uint32_t>(::getpid());
}

void kill_hard(const std::string& target) {
    process::Command command;
    command.program = "kill";
    command.args = {"-9", "--", target};
    command.in = process::Stdio::Inherit;
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    (void)process::run(command);
}

// Kills the process group the assistant (or the gate) leads (what it started goes with it), then the
// process itself in case it leads none.
void kill_assistant(std::uint32_t pid) {
    if (!signallable(pid) || workspace::owned_by_another_user(pid)) return;
    kill_hard(fmt::format("-{}", pid));
    kill_hard(std::to_string(pid));
}

// The pending flags' entries stay too: the sweep still owes that run its ledger line or its follow-ups.
constexpr std::array<std::string_view, 6> kKeptEntries = {kRunRecordFile,        kRunLogFile,
                                                          kTranscriptFile,       kLedgerPendingFile,
                                                          kFollowUpsPendingFile, kOutcomePendingFile};

// Writes the ledger line of a run whose driver is gone, unless the ledger has it already.
Status complete_ledger(const fs::path& reports_dir, const RunRecord& record) {
    if (ledger_has_run(reports_dir, record)) return {};
    return append_run_ledger(reports_dir, record);
}

void note_problem(const SweepOptions& options, std::string line) {
    if (options.problems) options.problems->push_back(std::move(line));
}

// The lock every sweep holds while it settles one run: the home's locks/.runs.lock.
Result<files::Descriptor> lock_sweep(const fs::path& runs_dir) {
    return workspace::lock_for_edit(runs_dir.parent_path(), "runs");
}

// A finished run that a pending flag says is owed something, held for this sweep: the sweeps' lock and the
// run's record read again inside it.
struct OwedRun {
    files::Descriptor lock;
    RunRecord record;
};

// The run, when its flag is there, its driver is gone and, under the lock, the flag is still there (another
// sweep may have settled it meanwhile) and its record is a finished run's.
std::optional<OwedRun> claim_owed_run(const fs::path& dir, const fs::path& flag, const RunRecord& seen,
                                      const SweepOptions& options) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(flag, ec))) return std::nullopt;
    if (seen.pid && same_process_alive(*seen.pid, seen.pid_started, seen.pid_start_mark))
        return std::nullopt;  // its driver is still at it
    auto lock = lock_sweep(dir.parent_path());
    if (!lock) {
        note_problem(options, fmt::format("run {}: {}", seen.id, lock.error().render()));
        return std::nullopt;
    }
    if (!fs::exists(fs::symlink_status(flag, ec))) return std::nullopt;
    auto fresh = read_run_record(dir);
    if (!fresh || is_running(*fresh)) return std::nullopt;
    return OwedRun{std::move(*lock), std::move(*fresh)};
}

// A finished run whose driver died between its final record and its ledger line gets the line now.
void finish_pending_ledger(const fs::path& dir, const RunRecord& seen, const SweepOptions& options) {
    const fs::path flag = own_run_file(dir, kLedgerPendingFile);
    auto owed = claim_owed_run(dir, flag, seen, options);
    if (!owed) return;
    const RunRecord& record = owed->record;
    std::error_code ec;
    if (auto line = complete_ledger(*options.reports_dir, record); !line) {
        note_problem(options, fmt::format("run {}: its report line could not be written ({}); the next sweep "
                                          "writes it",
                                          record.id, line.error().render()));
        return;
    }
    fs::remove(flag, ec);
}

// A run directory left empty by a start that could not write its first record goes once it has stood
// empty this long: a run being started writes its record within moments of making its directory.
constexpr auto kAbandonedAfter = std::chrono::hours(1);

// The pid in the name of a temporary file of a record's write ("run.json.tmp.<pid>.<n>"); none for any
// other name.
std::optional<std::uint32_t> record_temp_writer(std::string_view name) {
    constexpr std::string_view prefix = "run.json.tmp.";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 10) return std::nullopt;
    const std::string_view pid = name.substr(0, dot), counter = name.substr(dot + 1);
    auto digits = [](std::string_view text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(pid) || !digits(counter)) return std::nullopt;
    const std::uint64_t value = std::stoull(std::string(pid));
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Whether a run directory without a record holds nothing but what a start that died left: nothing at
// all, or only temporary files of its first record's write whose writer is gone (or that have stood
// untouched for kAbandonedAfter, whoever has the pid now). Anything else in it, or anything that cannot
// be looked at, keeps it.
bool holds_only_a_dead_start(int runs_fd, const std::string& name, std::time_t limit) {
    struct stat info {};
    if (::fstatat(runs_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
        return false;
    const std::time_t dir_changed = info.st_mtime;
    int fd = ::openat(runs_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool only_dead = true;
    bool empty = true;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        empty = false;
        std::optional<std::uint32_t> writer = record_temp_writer(entry_name);
        struct stat file {};
        if (!writer || ::fstatat(::dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(file.st_mode)) {
            only_dead = false;
            break;
        }
        const bool writer_gone =
            *writer != static_cast<std::uint32_t>(::getpid()) && !workspace::pid_alive(*writer);
        if (!writer_gone && file.st_mtime >= limit) {
            only_dead = false;
            break;
        }
    }
    ::closedir(dir);
    if (!only_dead) return false;
    return !empty || dir_changed < limit;
}

// Removes the run directories that hold no record and nothing else but what a start that died left
// (holds_only_a_dead_start); never a link, nor a directory with anything else in it.
std::vector<std::string> remove_dead_starts(const fs::path& runs_dir,
                                            std::chrono::system_clock::time_point now) {
    std::vector<std::string> removed;
    DIR* dir = ::opendir(runs_dir.c_str());
    if (!dir) return removed;
    const int dir_fd = ::dirfd(dir);
    const auto limit = std::chrono::system_clock::to_time_t(now - kAbandonedAfter);
    std::vector<std::string> abandoned;
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_run_id_text(entry->d_name)) continue;
        std::string name = entry->d_name;
        struct stat record {};
        const std::string record_path = name + "/run.json";
        if (::fstatat(dir_fd, record_path.c_str(), &record, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            continue;
        if (holds_only_a_dead_start(dir_fd, name, limit)) abandoned.push_back(std::move(name));
    }
    for (const std::string& name : abandoned) {
        std::error_code ec;
        for (fs::directory_iterator it(runs_dir / name, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (record_temp_writer(it->path().filename().string()))
                ::unlinkat(dir_fd, (name + "/" + it->path().filename().string()).c_str(), 0);
        // Removing only succeeds on an empty directory: one that gained an entry meanwhile stays.
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) removed.push_back(name);
    }
    ::closedir(dir);
    std::sort(removed.begin(), removed.end());
    return removed;
}

// A finished run whose driver could not file every follow-up its final text proposed gets them filed now;
// one whose driver died before the end of its outcome (the task's memory and status, the follow-ups) gets
// that done now.
void finish_pending(const fs::path& dir, const RunRecord& seen, const SweepOptions& options,
                    std::string_view flag_name, const std::function<Status(RunRecord&)>& finish) {
    const fs::path flag = own_run_file(dir, flag_name);
    auto owed = claim_owed_run(dir, flag, seen, options);
    if (!owed) return;
    RunRecord& record = owed->record;
    std::error_code ec;
    Status filed = finish(record);
    if (auto written = write_run_record(record, dir); !written) {
        note_problem(options, fmt::format("run {}: {}", record.id, written.error().render()));
        return;
    }
    if (!filed) {
        note_problem(options, fmt::format("run {}: {}; the next sweep tries again", record.id,
                                          filed.error().render()));
        return;
    }
    fs::remove(flag, ec);
}

// Removes everything in a finished run's directory but its three records; true when a removal succeeded.
[[nodiscard]] bool strip_run_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = text::decode_lossy(it->path().filename().native());
        if (std::find(kKeptEntries.begin(), kKeptEntries.end(), name) != kKeptEntries.end()) continue;
        // A flag an earlier velto wrote under its name without the dot.
        if (std::find(kKeptEntries.begin(), kKeptEntries.end(), "." + name) != kKeptEntries.end() &&
            own_run_file(dir, "." + name) == it->path())
            continue;
        doomed.push_back(it->path());
    }
    bool removed_any = false;
    for (const fs::path& path : doomed) {
        std::error_code status_ec;
        // symlink_status: a link is removed itself, never followed.
        fs::file_status status = fs::symlink_status(path, status_ec);
        std::error_code remove_ec;
        if (!status_ec && fs::is_directory(status)) {
            fs::remove_all(path, remove_ec);
        } else {
            fs::remove(path, remove_ec);
        }
        if (!remove_ec) removed_any = true;
    }
    return removed_any;
}

}  // namespace

fs::path own_run_file(const fs::path& run_dir, std::string_view name) {
    fs::path path = run_dir / std::string(name);
    std::error_code ec;
    if (!name.starts_with('.') || fs::exists(fs::symlink_status(path, ec))) return path;
    fs::path earlier = run_dir / std::string(name.substr(1));
    return fs::is_regular_file(fs::symlink_status(earlier, ec)) ? earlier : path;
}

bool is_run_id_text(std::string_view text) {
    if (text.size() != 16) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// The newest `limit` records, found without parsing every record in full: each record's creation time is
// picked out first (a record whose time cannot be picked out that way is parsed whole at once), and only
// the newest are then read in full, passing over those that do not read, until `limit` are found. Gives the
// same records as reading them all.
std::vector<RunRecord> newest_run_records(const fs::path& runs_dir, std::size_t limit) {
    struct Candidate {
        std::string dir_name;
        std::string created_at;
        std::optional<RunRecord> record;  // when it had to be parsed already
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    fs::directory_iterator it(runs_dir, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = text::decode_lossy(it->path().filename().native());
        if (!is_run_id_text(name)) continue;
        auto text = files::read_file(run_record_path(it->path()));
        if (!text || !text::is_valid_utf8(*text)) continue;
        if (auto created = scan::object_member_string(*text, "created_at")) {
            candidates.push_back(Candidate{std::move(name), std::move(*created), std::nullopt});
        } else if (auto record = parse_run_record(*text)) {
            std::string created_at = record->created_at;
            candidates.push_back(Candidate{std::move(name), std::move(created_at), std::move(*record)});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.created_at > b.created_at; });
    std::vector<RunRecord> records;
    for (Candidate& candidate : candidates) {
        if (records.size() >= limit) break;
        if (candidate.record) {
            records.push_back(std::move(*candidate.record));
        } else if (auto record = read_run_record(runs_dir / candidate.dir_name)) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

}  // namespace

std::vector<RunRecord> list_run_records(const fs::path& runs_dir, std::size_t limit) {
    if (limit == 0) return {};
    if (limit != kNoLimit) return newest_run_records(runs_dir, limit);
    Runs runs = read_runs(runs_dir);
    std::vector<RunRecord> records = std::move(runs.records);
    // The records are put in order where they stand: each moves once, and once more for each cycle of
    // the permutation, instead of into a second vector.
    std::vector<std::size_t> order = newest_first_order(records);
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        RunRecord held = std::move(records[start]);
        std::size_t at = start;
        while (order[at] != start) {
            std::size_t from = order[at];
            records[at] = std::move(records[from]);
            order[at] = at;
            at = from;
        }
        records[at] = std::move(held);
        order[at] = at;
    }
    return records;
}

bool same_process_alive(std::uint32_t pid, const std::optional<std::string>& started,
                        const std::optional<std::string>& mark) {
    if (!workspace::pid_alive(pid)) return false;
    // A process whose start cannot be compared counts as the recorded one: it is alive.
    return process::matches_recorded_start(pid, started, mark, process_start_mark, process_start_time)
        .value_or(true);
}

bool is_recorded_process(std::uint32_t pid, const std::optional<std::string>& started,
                         const std::optional<std::string>& mark) {
    if (!started || !workspace::pid_alive(pid)) return false;
    return process::matches_recorded_start(pid, started, mark, process_start_mark, process_start_time)
        .value_or(false);
}

bool is_run_live(const RunRecord& record) {
    return is_running(record) && record.pid &&
           same_process_alive(*record.pid, record.pid_started, record.pid_start_mark);
}

std::string unsaved_reason(const UnsavedWork& work) {
    std::vector<std::string> parts;
    if (!work.unchecked.empty()) parts.push_back(fmt::format("could not be checked: {}", work.unchecked));
    if (work.commits > 0)
        parts.push_back(fmt::format("{} commit(s) on no branch of the checkout or its origin", work.commits));
    if (work.stashes > 0) parts.push_back(fmt::format("{} stash(es)", work.stashes));
    if (work.uncommitted) parts.emplace_back("uncommitted changes");
    return text::join(parts, ", ");
}

std::vector<std::string> sweep_stale_runs(const fs::path& runs_dir, const SweepOptions& options) {
    std::vector<std::string> reaped;
    Runs runs = read_runs(runs_dir);
    for (std::size_t i = 0; i < runs.records.size(); ++i) {
        const RunRecord& seen = runs.records[i];
        const fs::path dir = runs_dir / runs.dir_names[i];
        if (!is_running(seen)) {
            if (options.outcome) finish_pending(dir, seen, options, kOutcomePendingFile, options.outcome);
            if (options.follow_ups)
                finish_pending(dir, seen, options, kFollowUpsPendingFile, options.follow_ups);
            // The ledger line tells the whole story: it waits for the outcome to be completed.
            std::error_code ec;
            if (options.reports_dir &&
                !(options.outcome && fs::exists(own_run_file(dir, kOutcomePendingFile), ec)))
                finish_pending_ledger(dir, seen, options);
            continue;
        }
        if (seen.pid && same_process_alive(*seen.pid, seen.pid_started, seen.pid_start_mark)) continue;

        // End an assistant turn that outlived its driver, with everything it started, but only when the
        // assistant is the very process that was recorded: a pid without a start text, or with another
        // one, may belong to anybody. The same for a gate that was running when the driver died.
        if (seen.claude_pid &&
            is_recorded_process(*seen.claude_pid, seen.claude_pid_started, seen.claude_pid_start_mark))
            kill_assistant(*seen.claude_pid);
        if (seen.gate_pid &&
            is_recorded_process(*seen.gate_pid, seen.gate_pid_started, seen.gate_pid_start_mark))
            kill_assistant(*seen.gate_pid);

        // One sweep at a time settles a run: another one may be at it now, or have reaped it already.
        auto lock = lock_sweep(runs_dir);
        if (!lock) {
            note_problem(options, fmt::format("run {}: {}", seen.id, lock.error().render()));
            continue;
        }
        // The driver may have finished the run since it was read, or another sweep reaped it: rewrite
        // only a record still running.
        auto fresh = read_run_record(dir);
        if (!fresh || !is_running(*fresh)) continue;
        const RunRecord running = *fresh;
        RunRecord record = std::move(*fresh);
        record.status = RunStatus::Failed;
        record.detail = kStaleDetail;
        record.ended_at = time::now_rfc3339_precise();
        // Commits made after the last turn was recorded (in a gate, or in a turn that never ended) are
        // counted from the run's own clone.
        std::vector<UnsavedWork> unsaved =
            options.unsaved ? options.unsaved(dir) : std::vector<UnsavedWork>{};
        for (const UnsavedWork& work : unsaved)
            if (work.clone.filename() == record.repo) record.commits = std::max(record.commits, work.commits);
        if (options.settle) {
            if (auto settled = options.settle(record, unsaved); !settled) {
                note_problem(options, fmt::format("run {}: {}; it stays running until a sweep completes it",
                                                  record.id, settled.error().render()));
                // The follow-ups it filed are the run's whatever becomes of its task: the record that stays
                // running names them, so no later sweep files them again or takes them for another's.
                if (record.next_filed != running.next_filed ||
                    record.subtasks_filed != running.subtasks_filed) {
                    RunRecord kept = running;
                    kept.next_filed = record.next_filed;
                    kept.subtasks_filed = record.subtasks_filed;
                    if (auto written = write_run_record(kept, dir); !written)
                        note_problem(options, fmt::format("run {}: {}", record.id, written.error().render()));
                }
                continue;
            }
        }
        // The flag goes first: a record written without its line still owes one, and the next sweep
        // writes it.
        const fs::path flag = dir / kLedgerPendingFile;
        if (options.reports_dir) {
            if (auto flagged = files::write_file(flag, ""); !flagged) {
                note_problem(options, fmt::format("run {}: {}; it stays running until a sweep completes it",
                                                  record.id, flagged.error().render()));
                continue;
            }
        }
        if (auto written = write_run_record(record, dir); !written) {
            note_problem(options, fmt::format("run {}: {}", record.id, written.error().render()));
            continue;
        }
        reaped.push_back(record.id);
        if (!options.reports_dir) continue;
        if (auto line = complete_ledger(*options.reports_dir, record); !line) {
            note_problem(options,
                         fmt::format("run {}: its report line could not be written ({}); the next sweep "
                                     "writes it",
                                     record.id, line.error().render()));
            continue;
        }
        std::error_code ec;
        fs::remove(flag, ec);
    }
    return reaped;
}

std::size_t strip_finished_runs(const fs::path& runs_dir, std::size_t keep, const UnsavedWorkProbe& unsaved,
                                std::vector<KeptClone>* kept) {
    remove_dead_starts(runs_dir,
                       std::chrono::system_clock::now());  // gc names what it removes; a tick need not
    Runs runs = read_runs(runs_dir);
    std::vector<std::size_t> order = newest_first_order(runs.records);
    std::size_t stripped = 0;
    for (std::size_t i = std::min(keep, order.size()); i < order.size(); ++i) {
        const RunRecord& record = runs.records[order[i]];
        const std::string& dir_name = runs.dir_names[order[i]];
        if (is_running(record)) continue;
        // Only the directory the record was read from, and only when the record names it.
        if (record.id != dir_name) continue;
        // A link in the runs directory may lead anywhere: only a real directory of its own is stripped.
        const fs::path dir = runs_dir / dir_name;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
        // A clone that holds the only copy of some work stays, with everything beside it. Whether it does
        // is asked of the clones themselves (a push may have landed after the record was written); only
        // without a way to ask them does the record's word that its commits were never pushed decide.
        std::vector<UnsavedWork> found = unsaved ? unsaved(dir) : std::vector<UnsavedWork>{};
        if (!unsaved && work_unpushed(record)) {
            // ... unless that clone is gone already.
            bool gone = workspace::is_usable_repo_name(record.repo) &&
                        !fs::exists(fs::symlink_status(dir / record.repo, ec));
            if (!gone) {
                UnsavedWork work;
                work.clone = dir / record.repo;
                work.commits = record.commits;
                found.push_back(std::move(work));
            }
        }
        if (!found.empty()) {
            if (kept)
                for (const UnsavedWork& work : found)
                    kept->push_back(KeptClone{work.clone, unsaved_reason(work), !work.unchecked.empty()});
            continue;
        }
        if (strip_run_dir(dir)) ++stripped;
    }
    return stripped;
}

std::vector<std::string> remove_abandoned_run_dirs(const fs::path& runs_dir) {
    return remove_dead_starts(runs_dir, std::chrono::system_clock::now());
}

Result<std::string> resolve_run_id(const fs::path& runs_dir, const std::optional<std::string>& id) {
    if (id) {
        if (!is_run_id_text(*id)) return fail("not a run id");
        return *id;
    }
    std::vector<RunRecord> newest = list_run_records(runs_dir, 1);
    if (newest.empty()) return fail("no runs yet");
    return newest.front().id;
}

}  // namespace velto::records
