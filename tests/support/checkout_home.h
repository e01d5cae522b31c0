#pragma once
// The stage of the run's tests: a checkout "app" in a git sandbox, its main pushed to a bare remote that is
// its `origin`, and a velto home (the sandbox's "home", not created) whose registry names the checkout.

#include <filesystem>

#include "support/git_sandbox.h"
#include "workspace/registry.h"

namespace velto::testing {

struct CheckoutHome {
    GitSandbox sandbox;
    fs::path remote;    // the bare "remote.git"
    fs::path checkout;  // "app", one commit on main
    workspace::Workspace ws;

    CheckoutHome();
};

}  // namespace velto::testing
