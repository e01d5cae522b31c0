#pragma once
// The stage for end-to-end runs of `velto task …`: a registered git checkout named "project" in a private
// git sandbox, a throwaway velto home, and the stand-in `d2` and editor ready to put on PATH.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/git_sandbox.h"
#include "support/support.h"
#include "workspace/registry.h"

namespace velto::testing {

struct TaskEndToEnd : ::testing::Test {
    GitSandbox git;
    FakeBin fakes;  // first on PATH; empty unless a test adds programs
    fs::path home = git.path("velto-home");
    fs::path tmp = git.path("tmp");
    fs::path checkout = git.make_checkout("project");
    fs::path dir = home / "tasks" / "project";

    TaskEndToEnd() {
        fs::create_directories(home);
        fs::create_directories(tmp);
        workspace::Registry registry;
        registry.root = git.path("checkouts").string();
        registry.repos["project"] = workspace::RepoEntry{checkout.string()};
        registry.repos["other"] = workspace::RepoEntry{git.path("missing-checkout").string()};
        if (auto written = workspace::write_registry(home, registry); !written)
            throw std::runtime_error(written.error().render());
    }

    std::map<std::string, std::optional<std::string>> env() const {
        std::map<std::string, std::optional<std::string>> out;
        for (const auto& edit : git.env) out[edit.name] = edit.value;
        out["VELTO_HOME"] = home.string();
        out["PATH"] = fakes.path_value();
        out["NO_COLOR"] = "1";
        out["VELTO_LOG"] = std::nullopt;
        out["TMPDIR"] = tmp.string();
        out["EDITOR"] = std::nullopt;
        return out;
    }

    RunResult task(std::vector<std::string> args,
                   const std::map<std::string, std::optional<std::string>>& extra = {},
                   const std::string& stdin_text = "") const {
        args.insert(args.begin(), "task");
        auto environment = env();
        for (const auto& [name, value] : extra) environment[name] = value;
        return run_velto(args, environment, stdin_text);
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

    // Links a stand-in from tests/fakes/ onto PATH under its own name or another.
    fs::path add_fake(const std::string& fake, const std::string& as = "") {
        fs::path link = fakes.dir.path() / (as.empty() ? fake : as);
        fs::create_symlink(tests_dir() / "fakes" / fake, link);
        return link;
    }
};

}  // namespace velto::testing
