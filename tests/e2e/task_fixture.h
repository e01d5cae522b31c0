#pragma once
// The stage for end-to-end runs of `velto task …`: the shared stage with a registered git checkout named
// "project", a private TMPDIR, and no EDITOR (tests put the stand-in `d2` and editor on PATH).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/stage.h"
#include "support/support.h"
#include "workspace/registry.h"

namespace velto::testing {

struct TaskEndToEnd : Stage {
    fs::path tmp = git.path("tmp");
    fs::path checkout = git.make_checkout("project");
    fs::path dir = home / "tasks" / "project";

    TaskEndToEnd() {
        fs::create_directories(tmp);
        register_repos({{"project", checkout}, {"other", git.path("missing-checkout")}});
        vars["TMPDIR"] = tmp.string();
        vars["EDITOR"] = std::nullopt;
    }

    // `velto task` with the arguments.
    RunResult task(std::vector<std::string> args, const EnvEdits& extra = {},
                   const std::string& stdin_text = "") const {
        args.insert(args.begin(), "task");
        return run_velto(args, extra, stdin_text);
    }

    // A task file of the store, written as given.
    void put(const std::string& name, const std::string& text) const { write_text(dir / name, text); }

    // A task file from its front-matter lines and body.
    void put_task(const std::string& name, const std::string& front, const std::string& body = "") const {
        put(name, "---\n" + front + "---\n\n" + body);
    }

    std::string file(const std::string& name) const { return read_text(dir / name); }

    // Every file under the home's tasks/ and memory/ directories, by path relative to the home.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const char* sub : {"tasks", "memory"}) {
            if (!fs::exists(home / sub)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(home / sub))
                if (entry.is_regular_file())
                    out[fs::relative(entry.path(), home).string()] = read_text(entry.path());
        }
        return out;
    }
};

}  // namespace velto::testing
