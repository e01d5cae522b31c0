#pragma once
// The stage for end-to-end runs of `velto run`: the shared stage with a bare "origin" and a registered
// checkout of a small project whose gate is `sh test.sh`, and the stand-in assistant, gh, glab and
// osascript first on PATH.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "records/run_record.h"
#include "support/stage.h"
#include "support/support.h"
#include "workspace/registry.h"

namespace velto::testing {

struct RunEndToEnd : Stage {
    fs::path remote = git.make_bare("origin.git");
    fs::path checkout;
    fs::path scenario = git.path("scenario.json");
    fs::path claude_log = git.path("claude.jsonl");
    fs::path before_turn = git.path("before-turn.sh");  // sourced by the stand-in before each turn
    fs::path osascript_log = git.path("osascript.log");
    fs::path gh_log = git.path("gh.log");

    RunEndToEnd() {
        auto seed = git.make_checkout("seed");
        // The project's gate passes once done.txt exists.
        git.commit_file(seed, "test.sh",
                        "test -f done.txt || { echo 'error: done.txt is missing'; exit 1; }\n",
                        "add the test");
        git.git(seed, {"push", remote.string(), "main"});
        checkout = git.clone(remote, "project");
        register_repos({{"project", checkout}});

        // The stand-in assistant runs the test's before-turn script (when there is one) in its working
        // directory, the run's work clone, then becomes the scripted assistant.
        fakes.add("claude", fmt::format("#!/bin/sh\n[ -f '{}' ] && . '{}'\nexec python3 '{}' \"$@\"\n",
                                        before_turn.string(), before_turn.string(),
                                        (tests_dir() / "fakes" / "claude").string()));
        for (const char* tool : {"gh", "glab", "osascript"}) add_fake(tool);
        vars["FAKE_CLAUDE_SCENARIO"] = scenario.string();
        vars["FAKE_OSASCRIPT_LOG"] = osascript_log.string();
        vars["FAKE_GH_LOG"] = gh_log.string();
        set_turns(R"([{"text": "Nothing to do."}])");
    }

    // The scenario's turns as JSON; every start of the assistant is logged to claude_log.
    void set_turns(const std::string& turns_json) {
        std::error_code ec;
        fs::remove(scenario.string() + ".count", ec);
        write_text(scenario, fmt::format(R"({{"log": "{}", "turns": {}}})", claude_log.string(), turns_json));
    }

    // `velto run` with the arguments.
    RunResult velto(std::vector<std::string> args, const EnvEdits& extra = {}) const {
        args.insert(args.begin(), "run");
        return run_velto(args, extra);
    }

    std::vector<fs::path> run_dirs() const {
        std::vector<fs::path> out;
        if (fs::exists(home / "runs"))
            for (const auto& entry : fs::directory_iterator(home / "runs")) out.push_back(entry.path());
        return out;
    }

    // The directory of the one run made so far.
    fs::path run_dir() const {
        auto dirs = run_dirs();
        if (dirs.size() != 1) throw std::runtime_error(fmt::format("{} run directories", dirs.size()));
        return dirs[0];
    }

    records::RunRecord record() const {
        auto record = records::read_run_record(run_dir());
        if (!record) throw std::runtime_error(record.error().render());
        return *record;
    }

    std::string file_or_empty(const fs::path& path) const { return fs::exists(path) ? read_text(path) : ""; }

    std::vector<std::string> lines_of(const fs::path& path) const {
        std::vector<std::string> out;
        for (auto& line : text::split(file_or_empty(path), '\n'))
            if (!line.empty()) out.push_back(line);
        return out;
    }

    std::vector<std::string> claude_starts() const { return lines_of(claude_log); }

    // A task file in the work list.
    void write_task(const std::string& file, const std::string& front, const std::string& body = "Do it.\n") {
        write_text(home / "tasks" / "project" / file, "---\n" + front + "---\n\n" + body);
    }

    std::string task_file(const std::string& prefix) const {
        for (const auto& entry : fs::directory_iterator(home / "tasks" / "project"))
            if (entry.path().filename().string().starts_with(prefix)) return read_text(entry.path());
        throw std::runtime_error("no task file " + prefix);
    }
};

// The text after the last occurrence of `marker` (the whole text when it does not occur).
inline std::string tail_from(const std::string& text, const std::string& marker) {
    auto at = text.rfind(marker);
    return at == std::string::npos ? text : text.substr(at);
}

}  // namespace velto::testing
