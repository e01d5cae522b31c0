#pragma once
// Shared by the loop's tests: a workspace of registered git checkouts (and the log capture).

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/git_sandbox.h"
#include "support/log_capture.h"
#include "support/support.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::testing {

// A home and registered checkouts, each with one commit on main.
struct LoopWorkspace {
    GitSandbox git;
    workspace::Workspace ws;
    workspace::Operator config = workspace::default_operator();

    LoopWorkspace() {
        ws.home = git.path("home");
        fs::create_directories(ws.home / "runs");
    }

    fs::path add_repo(const std::string& name, bool looping = true) {
        auto checkout = git.make_checkout(name);
        ws.registry.repos[name].path = checkout.string();
        config.repos[name].loop = looping;
        return checkout;
    }

    // Writes a task file of the repository's work list.
    void write_task(const std::string& repo, const std::string& file, const std::string& front,
                    const std::string& body = "Do it.\n") const {
        write_text(ws.home / "tasks" / repo / file, "---\n" + front + "---\n\n" + body);
    }
};

}  // namespace velto::testing
