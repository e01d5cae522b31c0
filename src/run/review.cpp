/*
 * Lands a passed run's branch on the checkout's default branch or opens a pull or merge request
 * for it, and reports every outcome only through the run log and the record, never as a failure of
 * the run. auto_merge_run hands the branch to git::merge_branch and turns its four outcomes
 * (error, refusal, already merged, merged) into a bool. open_review_request picks the forge, finds
 * the base branch and builds the title and body with review_text. It then calls run_review_cli,
 * which starts gh or glab with the body piped on standard input and takes the first URL the tool
 * printed.
 */
#include "run/review.h"

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "git/default_branch.h"
#include "git/merge.h"
#include "records/run_log.h"
#include "run/review_text.h"
#include "workspace/registry.h"

namespace velto::run {

namespace {

// How many leading characters of the merged commit's hash the "auto-merged" log line shows.
constexpr std::size_t kShownCommitChars = 12;

// Every forge but GitLab is named a pull request; open_review_request has already returned for
// `other` before it asks.
std::string_view kind_name(git::ForgeKind forge) {
    return forge == git::ForgeKind::gitlab ? "merge request" : "pull request";
}

}  // namespace

// Checked before any tool starts, so a URL without an owner/repo fails without running gh or glab.
Result<std::string> require_repo_slug(const std::optional<std::string>& slug, std::string_view url) {
    if (!slug) return fail("no owner/repo could be read out of `{}`", url);
    return *slug;
}

// No checkout for the repository gives false with nothing logged.
bool auto_merge_run(RunContext& context) {
    auto checkout = workspace::repo_checkout_path(*context.workspace, context.repo);
    if (!checkout) return false;
    auto& record = context.record;
    auto outcome = git::merge_branch(*checkout, record.branch, std::nullopt, context.git_env);
    if (!outcome) {
        records::append_run_log(context.run_dir,
                                fmt::format("auto-merge failed: {}", outcome.error().render()));
        return false;
    }
    if (auto* refused = std::get_if<git::MergeRefused>(&*outcome)) {
        records::append_run_log(context.run_dir,
                                fmt::format("auto-merge refused: {}", git::display(refused->refusal)));
        return false;
    }
    // Already merged counts as success but is neither logged nor added to the record's detail.
    if (std::holds_alternative<git::MergeAlready>(*outcome)) return true;
    // Failure, refusal and "already" have been handled above, so the remaining outcome is read as
    // MergeDone.
    const auto& done = std::get<git::MergeDone>(*outcome);
    records::append_run_log(context.run_dir, fmt::format("auto-merged {} → {}", record.branch,
                                                         done.after.substr(0, kShownCommitChars)));
    // The detail marks the merge, so later readers of the record can tell that the branch landed.
    record.detail += ", auto-merged";
    return true;
}

Result<std::optional<std::string>> run_review_cli(git::ForgeKind forge, std::string_view url,
                                                  std::string_view head, std::string_view base,
                                                  std::string_view title, std::string_view body,
                                                  std::string_view program) {
    // The tool's own name names it in error messages even when `program` replaces it.
    std::string tool = forge == git::ForgeKind::gitlab ? "glab" : "gh";
    // Both forges need a slug, but only gh uses it; glab is given the whole URL.
    auto slug = TRY(require_repo_slug(git::repo_slug(url), url));
    process::Command command;
    command.program = program.empty() ? tool : std::string(program);
    if (forge == git::ForgeKind::gitlab) {
        command.args = {"mr",
                        "create",
                        "--repo",
                        std::string(url),
                        "--source-branch",
                        std::string(head),
                        "--target-branch",
                        std::string(base),
                        "--title",
                        std::string(title),
                        "--description",
                        std::string(body),
                        "--yes",
                        "--no-editor"};
    } else {
        // gh's --repo takes HOST/OWNER/REPO, so the host is read from the URL's parts.
        auto parts = git::parse_remote_url(url);
        std::string host = parts ? parts->host : "";
        command.args = {"pr",      "create",           "--repo",      fmt::format("{}/{}", host, slug),
                        "--head",  std::string(head),  "--base",      std::string(base),
                        "--title", std::string(title), "--body-file", "-"};
    }
    // gh reads the body from standard input through `--body-file -`; glab gets it as the
    // --description argument, and the same text is piped to it too.
    command.in = process::Stdio::Pipe;
    command.input = std::string(body);  // a failure to write it is ignored
    auto output = process::run(command);
    if (!output)
        return std::unexpected(
            std::move(output.error())
                .context(fmt::format("running `{}` — is it installed and logged in?", tool)));
    std::string out = text::decode_lossy(output->out);
    std::string err = text::decode_lossy(output->err);
    // On a nonzero exit, the error is the tool's name and the first line of its standard error
    // followed by its standard output.
    if (!output->status.success())
        return fail("{}: {}", tool, git::first_output_line(fmt::format("{}\n{}", err, out)));
    // A URL on standard output is preferred, then one on standard error; if there is neither, the
    // result is success with no URL.
    if (auto found = git::first_url_in_text(out)) return found;
    return git::first_url_in_text(err);
}

void open_review_request(RunContext& context, std::string_view program) {
    // Without a push remote nothing happens, not even a log line.
    if (!context.settings.push_remote) return;
    const std::string& url = *context.settings.push_remote;
    auto& record = context.record;
    // A configured host overrides guessing from the URL, for a forge the URL alone does not
    // reveal.
    git::ForgeKind forge = context.settings.host ? *context.settings.host : git::forge_of_url(url);
    if (forge == git::ForgeKind::other) {
        // The log line masks any credentials in the URL before writing it.
        records::append_run_log(context.run_dir,
                                fmt::format("{} has no review requests — fetch {} and read it",
                                            git::mask_url_credentials(url), record.branch));
        return;
    }
    auto checkout = workspace::repo_checkout_path(*context.workspace, context.repo);
    if (!checkout) return;
    std::string base = git::default_branch(*checkout, context.git_env);
    // "main" is the fallback when git cannot name the checkout's default branch.
    if (base.empty()) base = "main";
    auto result = run_review_cli(forge, url, record.branch, base, review_request_title(record),
                                 review_request_body(record), program);
    std::string_view kind = kind_name(forge);
    // There are three outcomes: an error is logged, a success without a URL is logged alone, and a
    // URL is logged and kept in pr_url.
    if (!result) {
        records::append_run_log(context.run_dir,
                                fmt::format("opening the {} failed: {}", kind, result.error().render()));
    } else if (!*result) {
        records::append_run_log(context.run_dir, fmt::format("opened a {}", kind));
    } else {
        records::append_run_log(context.run_dir, fmt::format("opened {}: {}", kind, **result));
        record.pr_url = **result;
    }
}

}  // namespace velto::run
