#include "git/ancestry.h"

#include <string>

#include "base/text.h"

namespace velto::git {

Result<bool> is_ancestor(const GitOutputRunner& run, std::string_view older, std::string_view newer) {
    // A name beginning with "-" would be read as an option.
    if (older.empty() || newer.empty() || older.front() == '-' || newer.front() == '-')
        return fail("git merge-base failed: no commit named (`{}`, `{}`)", older, newer);
    const std::vector<std::string> args{"merge-base", "--is-ancestor", std::string(older),
                                        std::string(newer)};
    auto output = TRY(run(args));
    // Exit status 1 is git's "no"; anything else but 0 is a failure to look (128 for a bad name).
    if (output.status.code == 0) return true;
    if (output.status.code == 1) return false;
    std::string said(text::trim(text::decode_lossy(output.err)));
    if (said.empty()) said = output.status.describe();
    return fail(git_failure(args, said));
}

Result<bool> is_ancestor(const std::filesystem::path& dir, std::string_view older, std::string_view newer,
                         const GitEnv& env) {
    return is_ancestor([&](const std::vector<std::string>& args) { return run_git_output(dir, args, env); },
                       older, newer);
}

}  // namespace velto::git
