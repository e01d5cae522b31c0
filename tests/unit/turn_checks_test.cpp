/*
 * Tests three helpers that read a turn's output: whether a status listing shows only lockfile
 * changes, a failure signature meant to stay equal across runs of the same failure, and whether an
 * error text names a passing network or API problem. Each test feeds fixed texts and compares the
 * answer, mostly through tables checked case by case.
 */
#include "run/turn_checks.h"

#include <gtest/gtest.h>

namespace velto::run {
namespace {

TEST(RunTurnChecks, OnlyLockfilesChanged) {
    // Each entry is a short status line: two status letters, a space, then the path. A rename
    // counts by its new path, a quoted path is read without its quotes, and any non-lockfile
    // entry, including an untracked one, makes the answer false. An empty or blank listing is also
    // false, so at least one changed lockfile is needed. A name that only starts like a lockfile,
    // such as one ending ".lockx", does not count.
    const std::pair<const char*, bool> cases[] = {
        {" M Cargo.lock\n", true},
        {"R  old.lock -> sub/uv.lock\n", true},
        {" M \"web/package-lock.json\"\n M Makefile.py.lock\n", true},
        {" M Cargo.lock\n?? notes.md\n", false},
        {" M src/main.rs\n", false},
        {"", false},
        {"  \n", false},
        {" M Cargo.lockx\n", false},
    };
    for (const auto& [status, expected] : cases) {
        // Labels a failure with the status text, since EXPECT_EQ alone would show only true or
        // false.
        SCOPED_TRACE(status);
        EXPECT_EQ(only_lockfiles_changed(status), expected);
    }
}

TEST(RunTurnChecks, FailureSignatureIgnoresNumbersAndTheClonePath) {
    std::string a =
        "running 12 tests\n/tmp/r1/clone/src/lib.rs:10:5: error[E0308]: mismatched types\r\n"
        "test result: FAILED. 3 passed; 1 failed; finished in 0.52s\nok\n";
    std::string b =
        "running 14 tests\n/tmp/r2/clone/src/lib.rs:42:1: error[E0308]: mismatched types\n"
        "test result: FAILED. 5 passed; 1 failed; finished in 1.07s\n";
    // The two outputs differ in counts, line numbers, timings, clone directory and line ending
    // ("\r\n" against "\n"), yet must give one signature.
    EXPECT_EQ(failure_signature("/tmp/r1/clone", a), failure_signature("/tmp/r2/clone", b));
    // Worked trace of the expected result: "/tmp/r1/clone/src/lib.rs:10:5" becomes
    // "<run>/src/lib.rs:#:#", "0.52s" becomes "#.#s", and the "running 12 tests" and "ok" lines
    // are dropped. No newline follows the last kept line.
    EXPECT_EQ(failure_signature("/tmp/r1/clone", a),
              "<run>/src/lib.rs:#:#: error[E#]: mismatched types\n"
              "test result: FAILED. # passed; # failed; finished in #.#s");
    // Different error wording must still give different signatures, so digits and the clone path
    // are the only things masked.
    EXPECT_NE(failure_signature("/x", "error: one thing"), failure_signature("/x", "error: another thing"));
    // Output with no failure line gives an empty signature.
    EXPECT_EQ(failure_signature("/x", "all good\n2 passed"), "");
    // With an empty clone path nothing is replaced by "<run>", and a timeout line is kept as a
    // failure line.
    EXPECT_EQ(failure_signature("", "Timed Out after 3s"), "Timed Out after #s");
}

TEST(RunTurnChecks, TransientApiFailures) {
    EXPECT_TRUE(is_transient_api_failure("Claude: API Error: 529 overloaded"));
    EXPECT_TRUE(is_transient_api_failure("getaddrinfo ENOTFOUND api.anthropic.com"));
    // Matching ignores case, and a marker may sit after other text such as a " | " separator.
    EXPECT_TRUE(is_transient_api_failure("x | Connection Reset by peer"));
    // Every letter is lower-cased, not only the ASCII ones: KELVIN SIGN becomes "k", and the capital I with
    // a dot above becomes "i" followed by a combining dot.
    EXPECT_TRUE(is_transient_api_failure("NETWOR\u212A UNREACHABLE"));
    EXPECT_TRUE(is_transient_api_failure("CAN'T REACH THE AP\u0130"));
    // "APİ" lower-cases to "api" plus a combining dot, so the text no longer holds "api error" as
    // one run and is not transient.
    EXPECT_FALSE(is_transient_api_failure("AP\u0130 ERROR"));
    EXPECT_FALSE(is_transient_api_failure("panic: index out of range"));
    EXPECT_FALSE(is_transient_api_failure(""));
}

// A marker counts as a whole word only: a letter, digit or underscore of any script right before or after
// it makes it part of a longer word.
TEST(RunTurnChecks, TransientMarkersAreWholeWords) {
    // Worked case: "FileNotFoundError" lower-cases to "filenotfounderror", which contains
    // "enotfound" after an "l", so the letter before rules it out. Quotes, spaces and punctuation
    // count as word edges, while an underscore, a digit, or a letter of another script does not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"getaddrinfo ENOTFOUND api.anthropic.com", true},
        {"Error: getaddrinfo ENOTFOUND", true},
        {"code: 'ENOTFOUND'", true},
        {"Traceback (most recent call last):\nFileNotFoundError: [Errno 2] No such file or directory: "
         "'x.csv'",
         false},
        {"filenotfound", false},
        {"ENOTFOUNDS", false},
        {"ENOTFOUND2", false},
        {"ERR_ENOTFOUND", false},
        {"éENOTFOUND", false},
        {"ENOTFOUND日本", false},
        {"API Error: 529 overloaded", true},
        {"OpenAPI error in spec", false},
        {"api errors", false},
        {"connect ECONNREFUSED: Connection refused", true},
        {"reconnection refused", false},
        {"read: connection reset by peer", true},
        {"connection resets", false},
        {"connection timed out after 30s", true},
        {"interconnection timed out", false},
        {"Network unreachable (os error 101)", true},
        {"subnetwork unreachable", false},
        {"Can't reach the API.", true},
        {"can't reach the apiary", false},
        {"ssh: No route to host", true},
        {"no route to hostname", false},
        {"a | b | No route to host | c", true},
    };
    for (const auto& [text, transient] : cases) EXPECT_EQ(is_transient_api_failure(text), transient) << text;
}

}  // namespace
}  // namespace velto::run
