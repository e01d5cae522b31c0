/*
 * The remote is made before the checkout's push, since `push origin main` needs `origin` added.
 * The registry is rooted at the sandbox directory.
 */
#include "support/checkout_home.h"

namespace velto::testing {

CheckoutHome::CheckoutHome() {
    remote = sandbox.make_bare("remote.git");
    checkout = sandbox.make_checkout("app");
    sandbox.git(checkout, {"remote", "add", "origin", remote.string()});
    sandbox.git(checkout, {"push", "-q", "origin", "main"});

    ws.home = sandbox.path("home");
    ws.registry.root = sandbox.dir.path().string();
    ws.registry.repos["app"].path = checkout.string();
}

}  // namespace velto::testing
