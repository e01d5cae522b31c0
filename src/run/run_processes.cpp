#include "run/run_processes.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/descendants.h"
#include "base/process.h"
#include "base/text.h"
#include "records/run_log.h"
#include "run/clone_git.h"
#include "run/context.h"

namespace velto::run {

namespace {

std::mutex driven_mutex;
std::vector<std::string> driven_runs;  // the runs this program drives now, one entry per driver

bool drives_only(std::string_view run_id) {
    std::lock_guard lock(driven_mutex);
    return driven_runs.size() == 1 && driven_runs.front() == run_id;
}

}  // namespace

process::EnvEdit run_marker(std::string_view run_id) {
    return {std::string(kRunMarkerVariable), std::string(run_id)};
}

DrivenRun::DrivenRun(std::string run_id) : id(std::move(run_id)) {
    std::lock_guard lock(driven_mutex);
    driven_runs.push_back(id);
}

DrivenRun::~DrivenRun() {
    std::lock_guard lock(driven_mutex);
    auto found = std::find(driven_runs.begin(), driven_runs.end(), id);
    if (found != driven_runs.end()) driven_runs.erase(found);
}

bool end_run_processes(RunContext& context) {
    const std::string& id = context.record.id;
    process::MarkedSet set{std::string(kRunMarkerVariable), id, context.run_dir, drives_only(id)};
    // Where the run's children start under keepers, an orphan that reached this program was held by a
    // keeper that died early: it is ended whatever its marker says.
    set.all_orphans = process::keepers_available();
    const std::uint64_t started = process::children_started();
    process::EndedSet ended =
        context.settings.end_processes ? context.settings.end_processes(set) : process::end_marked_set(set);
    // Nothing of the run is left when its last keeper ended whole, its marked processes, their descendants
    // and every orphan this program adopted were found and ended, and nothing started since the keeper:
    // the clone is quiet from here.
    if (context.clone_quiet && context.kept_whole && *context.kept_whole == started && ended.available &&
        !ended.unknown && ended.left.empty() && set.unmarked_orphans && process::adopts_orphans() &&
        process::children_started() == started)
        note_run_ended(*context.clone_quiet, started);
    if (ended.ended > 0)
        records::append_run_log(context.run_dir,
                                fmt::format("ended {} process(es) the run left running", ended.ended));
    std::string why;
    if (ended.unknown) {
        why = fmt::format("velto could not tell whether any is alive: {}", *ended.unknown);
    } else if (!ended.left.empty()) {
        std::vector<std::string> pids;
        for (pid_t pid : ended.left) pids.push_back(std::to_string(pid));
        why = fmt::format("{} process(es) of the run were still alive after SIGKILL: {}", ended.left.size(),
                          text::join(pids, ", "));
    } else {
        return true;
    }
    records::append_run_warning(context.run_dir, why);
    if (context.clone_quiet) note_run_alive(*context.clone_quiet, why);
    return false;
}

void note_keeper_end(RunContext& context, const process::KeeperEnd& keeper, std::string_view what) {
    context.kept_whole.reset();
    std::string why;
    switch (keeper.kept) {
        case process::Kept::NoKeeper:
            return;
        case process::Kept::Whole:
            context.kept_whole = keeper.started_as;
            return;
        case process::Kept::Left:
            why = fmt::format("{} process(es) that {} started were still alive after SIGKILL", keeper.left,
                              what);
            break;
        case process::Kept::Lost:
            why = fmt::format("the keeper of {} was ended before it could end what {} started", what, what);
            break;
    }
    records::append_run_warning(context.run_dir, why);
    if (context.clone_quiet) note_run_alive(*context.clone_quiet, why);
}

std::optional<std::string> run_alive(const RunContext& context) {
    if (!context.clone_quiet || !context.clone_quiet->alive.load()) return std::nullopt;
    std::lock_guard lock(context.clone_quiet->mutex);
    return context.clone_quiet->why;
}

process::EndedSet end_dead_run_processes(std::string_view run_id) {
    return process::end_marked_set({std::string(kRunMarkerVariable), std::string(run_id), {}, false});
}

}  // namespace velto::run
