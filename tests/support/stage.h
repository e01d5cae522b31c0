#pragma once
// The stage every end-to-end test of the built binary stands on: a private git sandbox (its HOME with the
// git identity and configuration), a throwaway velto home inside it, a directory of stand-in programs
// first on PATH, and the environment the binary runs in. A fixture extends it: it adds its own variables
// to `vars`, its stand-ins to `fakes`, and its checkouts, registry and files to the home.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::testing {

// Environment edits: a value sets the variable, none removes it.
using EnvEdits = std::map<std::string, std::optional<std::string>>;

struct Stage : ::testing::Test {
    GitSandbox git;
    FakeBin fakes;                           // first on PATH; empty unless the fixture adds programs
    fs::path home = git.path("velto-home");  // VELTO_HOME, created empty and private (0700)
    EnvEdits vars;                           // the fixture's own variables, applied over the stage's
    std::string registry_root = git.path("checkouts").string();  // the root register_repos writes

    Stage();

    // The environment of every run: the sandbox's HOME and git variables, VELTO_HOME, PATH with the
    // stand-ins first and NO_COLOR; VELTO_LOG and VELTO_CLAUDE_BIN removed; then the fixture's `vars`.
    EnvEdits env() const;

    // Runs the binary to its end with env() and `extra` edits over it, `stdin_text` on its standard input.
    RunResult run_velto(const std::vector<std::string>& args, const EnvEdits& extra = {},
                        const std::string& stdin_text = "") const;

    // The binary with these arguments and env() as a command, for a test that starts it itself (in
    // another directory, in the background, to signal it).
    process::Command velto_command(const std::vector<std::string>& args) const;

    // Links the stand-in tests/fakes/`fake` onto PATH under its own name or `as`.
    fs::path add_fake(const std::string& fake, const std::string& as = "");

    // Writes the home's registry: the repositories by name, under `registry_root`.
    void register_repos(const std::map<std::string, fs::path>& repos) const;
};

}  // namespace velto::testing
