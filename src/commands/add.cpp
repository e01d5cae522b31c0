#include "commands/add.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "commands/output.h"
#include "git/config_listing.h"
#include "git/default_branch.h"
#include "git/forge.h"
#include "git/hook.h"
#include "run/run_folder.h"
#include "workspace/edit_lock.h"
#include "workspace/layout.h"
#include "workspace/registry.h"

namespace velto::commands {

namespace fs = std::filesystem;

namespace {

// A `--from` that names a directory relative to where the command was typed is made absolute, so the
// clone (which runs beside the new checkout) and the lookup of its HEAD (which runs inside it) both find
// it. URLs and absolute paths are used as given.
std::string clone_source(const std::string& from) {
    if (from.empty() || from.front() == '/' || from.find("://") != std::string::npos) return from;
    std::error_code error;
    if (!fs::is_directory(from, error)) return from;
    auto absolute = fs::absolute(from, error);
    return error ? from : absolute.lexically_normal().string();
}

// Whether nothing is at the path yet, or an empty directory.
bool is_empty_or_missing(const fs::path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) return true;
    if (error || status.type() != fs::file_type::directory) return false;
    return fs::is_empty(path, error) && !error;
}

// The error with the URL's credentials hidden wherever its messages repeat them.
Error without_credentials(Error error, std::string_view url) {
    for (auto& message : error.chain) message = git::hide_url_credentials(message, url);
    return error;
}

// Refuses a second name on a checkout that another registered name has already pinned to a different
// default branch.
Status refuse_second_branch(const workspace::Registry& registry, const std::string& name,
                            const fs::path& checkout, const std::string& branch, const git::GitEnv& git_env) {
    // Not set is no pinned branch; a config git cannot read is not, and stops the command.
    auto settings =
        TRY_CTX(git::config_lookup(
                    checkout, {"--local", "-z", "--get-regexp", "^(velto|ornel)\\.defaultbranch$"}, git_env),
                fmt::format("reading the git config of {}", checkout.string()));
    if (!settings) return {};
    auto pinned = git::pinned_default_branch(*settings);
    if (!pinned || *pinned == branch) return {};
    auto others = git::names_sharing_repository(registry, name, checkout, git_env);
    if (others.empty()) return {};
    return fail(
        "{} is already registered as `{}`, whose default branch `{}` is what its pre-receive hook protects — "
        "a second name on one checkout keeps that branch: add `{}` with `--default-branch {}`",
        checkout.string(), others.front(), *pinned, name, *pinned);
}

}  // namespace

std::optional<std::string> symref_head_branch(std::string_view output) {
    for (const auto& line : text::split(output, '\n')) {
        if (!line.starts_with("ref: ")) continue;
        auto words = text::split_white_space(std::string_view(line).substr(5));
        if (words.empty() || !words.front().starts_with("refs/heads/")) continue;
        return words.front().substr(std::string_view("refs/heads/").size());
    }
    return std::nullopt;
}

Status add_command(workspace::Workspace& workspace, const cli::AddArgs& args, const git::GitEnv& git_env) {
    const std::string& name = args.name;
    if (!workspace::is_usable_repo_name(name))
        return fail(
            "`{}` is not a usable repository name (letters, digits, - _ . only, no leading dot, ≤64 chars)",
            name);
    if (auto clash = run::run_folder_clash(name))
        return fail("`{}` cannot name a repository: {} — register it under another name", name, *clash);
    if (workspace.registry.repos.contains(name)) {
        auto registered = TRY(workspace::repo_checkout_path(workspace, name));
        return fail("`{}` is already registered at {}", name, registered.string());
    }
    // Refused here, where `config --remote` refuses it, before anything is cloned, created or changed.
    if (args.remote && text::trim(*args.remote).starts_with('-'))
        return fail("--remote `{}` begins with `-` — git would take it for an option", *args.remote);
    // The registry is written last: one its user has write-protected is found before anything else is.
    TRY(workspace::refuse_write_protected(workspace::registry_path(workspace.home)));
    std::string path_text = workspace::path_to_store(text::trim(args.path.value_or("")));
    auto checkout = workspace::resolve_checkout_path(workspace.registry.root, name, path_text);
    std::optional<std::string> from;
    if (args.from) from = clone_source(*args.from);

    // Only a checkout of its own is taken as it is: a directory inside another work tree (a home kept in
    // git, say) would otherwise have the outer repository prepared, hooked and registered in its place.
    if (!git::is_checkout_top(checkout, git_env)) {
        if (!is_empty_or_missing(checkout)) {
            // git finds no checkout where it cannot read the config: its complaint is the reason.
            if (std::error_code error; fs::is_directory(checkout, error))
                TRY_CTX(git::config_readable(checkout, git_env),
                        fmt::format("reading the git config of {}", checkout.string()));
            return fail(
                "{} is neither a checkout of its own nor an empty directory — give `--path` a checkout, "
                "or an empty or new directory to clone or create one in",
                checkout.string());
        }
        if (from) {
            auto parent = checkout.parent_path();
            if (parent.empty()) return fail("the repository path has no parent");
            // The user's own checkouts live here, outside the home: made with the usual bits, as git makes
            // them.
            TRY_CTX(files::create_dirs(parent, 0777), fmt::format("creating {}", parent.string()));
            if (!text::is_valid_utf8(checkout.string())) return fail("non-utf8 path");
            if (auto cloned = git::run_git(parent, {"clone", "--", *from, checkout.string()}, git_env);
                !cloned)
                return std::unexpected(without_credentials(
                    std::move(cloned.error())
                        .context(fmt::format("cloning {} into {}", *args.from, checkout.string())),
                    *args.from));
        } else {
            TRY_CTX(files::create_dirs(checkout, 0777), fmt::format("creating {}", checkout.string()));
            TRY_CTX(git::run_git(checkout, {"init", "-q", "-b", args.default_branch}, git_env),
                    fmt::format("initialising {}", checkout.string()));
        }
    }

    // The default branch is settled before the checkout is changed, so that a name this checkout cannot
    // take leaves it as it was.
    std::string branch(text::trim(args.default_branch));
    if (branch.empty() || branch == "main") {
        std::optional<std::string> remote_head;
        if (from)
            if (auto listed = git::run_git(checkout, {"ls-remote", "--symref", "--", *from, "HEAD"}, git_env))
                remote_head = symref_head_branch(*listed);
        branch = remote_head ? *remote_head : git::discover_default_branch(checkout, git_env);
    }
    // One checkout has one protected branch: the hook and the pinned branch belong to every name on it.
    TRY(refuse_second_branch(workspace.registry, name, checkout, branch, git_env));

    if (args.remote && !text::is_blank(*args.remote)) {
        std::string url(text::trim(*args.remote));
        // Fails when there is an origin already; the set-url below points it at the URL, and fails loudly
        // when there is none.
        (void)git::run_git(checkout, {"remote", "add", "--", "origin", url}, git_env);
        if (auto pointed = git::run_git(checkout, {"remote", "set-url", "--", "origin", url}, git_env);
            !pointed)
            return std::unexpected(without_credentials(
                std::move(pointed.error()).context(fmt::format("pointing {} at {}", checkout.string(), url)),
                url));
    }
    TRY_CTX(git::run_git(checkout, {"config", "--local", "receive.autogc", "false"}, git_env),
            fmt::format("configuring {}", checkout.string()));
    TRY_CTX(git::run_git(checkout, {"config", "--local", "receive.denyCurrentBranch", "refuse"}, git_env),
            fmt::format("configuring {}", checkout.string()));
    if (auto refs = git::run_git(checkout, {"for-each-ref", "refs/heads/velto/"}, git_env);
        refs && !text::is_blank(*refs))
        return fail(
            "{} has branches under `velto/`, which collide with the `velto` branch this tool pushes (git "
            "refuses refs/heads/velto and refs/heads/velto/x together). Rename them first.",
            checkout.string());

    TRY(git::record_default_branch(checkout, branch, git_env));
    // A hook that cannot be installed (a foreign one in the way, a hooks directory shared with other
    // repositories) leaves the branch unprotected: said now, as `doctor` says it later.
    auto refused = TRY(git::install_pre_receive_hook(checkout, branch, git_env));

    // The registry is read again under its lock: an entry another command added meanwhile is kept.
    TRY(workspace::update_registry(workspace, [&](workspace::Registry& registry) -> Result<bool> {
        if (registry.repos.contains(name))
            return fail(
                "`{}` is already registered at {}", name,
                workspace::resolve_checkout_path(registry.root, name, registry.repos.at(name).path).string());
        registry.repos[name] = workspace::RepoEntry{path_text};
        return true;
    }));

    std::string out = fmt::format("added {} → {}\n", name, checkout.string());
    out += fmt::format("default branch: {}\n", git::default_branch(checkout, git_env));
    if (auto url = git::origin_url(checkout, git_env))
        out += fmt::format("remote: {} ({})\n", git::mask_url_credentials(*url),
                           git::forge_name(git::forge_of_url(*url)));
    else
        out +=
            "remote: none — the work stays in the local checkout (`velto config <repo> --remote <url>` to "
            "push "
            "somewhere)\n";
    print_out(out);
    if (refused)
        print_err(
            fmt::format("warning: no pre-receive hook was installed in {} ({}) — its default branch `{}` is "
                        "UNPROTECTED\n",
                        checkout.string(), git::display(*refused), branch));
    return {};
}

}  // namespace velto::commands
