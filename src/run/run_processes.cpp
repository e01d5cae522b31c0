#include "run/run_processes.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/descendants.h"
#include "base/process.h"
#include "base/text.h"
#include "records/run_log.h"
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

bool end_run_processes(const RunContext& context) {
    const std::string& id = context.record.id;
    process::MarkedSet set{std::string(kRunMarkerVariable), id, context.run_dir, drives_only(id)};
    const std::uint64_t started = process::children_started();
    process::EndedSet ended = process::end_marked_set(set);
    // Nothing of the run is left when its marked processes, their descendants and every orphan this program
    // adopted were found and ended, and nothing started meanwhile: the clone is quiet from here.
    if (context.clone_quiet && ended.available && ended.left.empty() && set.unmarked_orphans &&
        process::adopts_orphans() && process::children_started() == started)
        note_run_ended(*context.clone_quiet, started);
    if (ended.ended > 0)
        records::append_run_log(context.run_dir,
                                fmt::format("ended {} process(es) the run left running", ended.ended));
    if (ended.left.empty()) return true;
    std::vector<std::string> pids;
    for (pid_t pid : ended.left) pids.push_back(std::to_string(pid));
    records::append_run_warning(context.run_dir,
                                fmt::format("{} process(es) of the run were still alive after SIGKILL: {}",
                                            ended.left.size(), text::join(pids, ", ")));
    return false;
}

process::EndedSet end_dead_run_processes(std::string_view run_id) {
    return process::end_marked_set({std::string(kRunMarkerVariable), std::string(run_id), {}, false});
}

}  // namespace velto::run
