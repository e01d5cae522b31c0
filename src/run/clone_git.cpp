#include "run/clone_git.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "git/ref_files.h"
#include "records/run_list.h"
#include "run/run_folder.h"

extern char** environ;

namespace velto::run {

namespace fs = std::filesystem;

namespace {

// Settings given to every git call of velto's in a clone, above whatever a file there says: no hook and no
// fsmonitor runs, and no nested repository is entered: a submodule's commit is read from its ref files, its
// work tree never looked at.
constexpr const char* kSealedSettings[] = {
    "core.hooksPath=/dev/null",         "core.fsmonitor=false",
    "submodule.recurse=false",          "diff.ignoreSubmodules=dirty",
    "status.showUntrackedFiles=normal",
};

// Deeper than any .git set-up makes, and more entries than a clone of a large repository holds loose: a
// tree beyond either is not read to its end, and velto runs no git there.
constexpr int kDeepest = 64;
constexpr std::size_t kMostEntries = 2'000'000;

int open_directory_at(int dir_fd, const char* name) {
    int fd;
    do {
        fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// What stands at the name under the directory, when opening it as a directory failed.
std::string found_at(int dir_fd, const char* name, int error) {
    struct stat info {};
    if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))
        return files::file_kind(info.st_mode);
    if (error == ENOENT) return "missing";
    return fmt::format("a directory that cannot be read ({})", os_error_text(error));
}

// Walks the directory (its descriptor is taken over): every entry a plain file or a directory whose own
// entries are so too.
std::optional<CloneFault> walk(int dir_fd, const std::string& shown, int depth, std::size_t& entries) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        int error = errno;
        ::close(dir_fd);
        return CloneFault{shown, fmt::format("a directory that cannot be read ({})", os_error_text(error))};
    }
    std::optional<CloneFault> fault;
    while (!fault) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                fault = CloneFault{shown,
                                   fmt::format("a directory that cannot be read ({})", os_error_text(errno))};
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const std::string path = shown + "/" + name;
        if (++entries > kMostEntries) {
            fault = CloneFault{path, fmt::format("past the {} entries velto reads", kMostEntries)};
            break;
        }
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                fault = CloneFault{path, fmt::format("unreadable ({})", os_error_text(errno))};
                break;
            }
            type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
            if (type == DT_UNKNOWN) {
                fault = CloneFault{path, files::file_kind(info.st_mode)};
                break;
            }
        }
        if (type == DT_REG) continue;
        if (type != DT_DIR) {
            struct stat info {};
            fault = CloneFault{path, ::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0
                                         ? files::file_kind(info.st_mode)
                                         : std::string("neither a plain file nor a directory")};
            break;
        }
        if (depth >= kDeepest) {
            fault = CloneFault{path, fmt::format("more than {} directories deep", kDeepest)};
            break;
        }
        int child = open_directory_at(::dirfd(dir), name);
        if (child < 0) {
            const int error = errno;
            fault = CloneFault{path, found_at(::dirfd(dir), name, error)};
            break;
        }
        fault = walk(child, path, depth + 1, entries);
    }
    ::closedir(dir);
    return fault;
}

// The clone's .git opened as a directory without following a link; a fault when it is not one.
Result<files::Descriptor> open_git_dir(const fs::path& clone, std::optional<CloneFault>& fault) {
    const fs::path absolute = files::absolute_or_same(clone);
    files::Descriptor top(::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.open()) {
        const int error = errno;
        fault = CloneFault{".", found_at(AT_FDCWD, absolute.c_str(), error)};
        return fail("{}", describe_clone_fault(clone, *fault));
    }
    files::Descriptor git(open_directory_at(top.fd, ".git"));
    if (!git.open()) {
        const int error = errno;
        fault = CloneFault{".git", found_at(top.fd, ".git", error)};
        return fail("{}", describe_clone_fault(clone, *fault));
    }
    return git;
}

// A file of the clone's .git (a path relative to it), read as a plain file; none: missing.
Result<std::optional<std::string>> read_git_file(int git_fd, const fs::path& dot_git, const char* name) {
    auto text = files::read_plain_file_at(git_fd, name);
    if (!text)
        return std::unexpected(
            std::move(text.error()).context(fmt::format("reading {}", (dot_git / name).string())));
    return text;
}

std::string refusal(const fs::path& clone, const CloneFault& fault) {
    return fmt::format("velto runs no git in {}: {}", clone.string(), describe_clone_fault(clone, fault));
}

}  // namespace

std::string describe_clone_fault(const fs::path& clone, const CloneFault& fault) {
    const fs::path where = fault.entry == "." ? clone : clone / fault.entry;
    return fmt::format("{} is {}", where.string(), fault.found);
}

std::optional<CloneFault> check_clone(const fs::path& clone, const CloneSeal& seal) {
    std::optional<CloneFault> fault;
    auto git = open_git_dir(clone, fault);
    if (!git) return fault;
    // Files that make git take another repository's refs, objects or config for the clone's own.
    for (const char* redirect : {"commondir", "gitdir"}) {
        struct stat info {};
        if (::fstatat(git->fd, redirect, &info, AT_SYMLINK_NOFOLLOW) == 0)
            return CloneFault{fmt::format(".git/{}", redirect), fmt::format("a {} file", redirect)};
    }
    std::size_t entries = 0;
    int walked = ::dup(git->fd);
    if (walked < 0) return CloneFault{".git", fmt::format("unreadable ({})", os_error_text(errno))};
    if (auto found = walk(walked, ".git", 1, entries)) return found;

    // The files velto sets its own in place of around each git call, and reads whole to put the model's
    // back: a directory or a file past the bound there would fail every call.
    for (const char* name : {"config", "info/exclude"}) {
        struct stat info {};
        if (::fstatat(git->fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            const int error = errno;
            if (error == ENOTDIR) {
                const std::string parent = fs::path(name).parent_path().string();
                if (::fstatat(git->fd, parent.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                    return CloneFault{".git/" + parent, files::file_kind(info.st_mode)};
            }
            return CloneFault{fmt::format(".git/{}", name),
                              fmt::format("unreadable ({})", os_error_text(error))};
        }
        if (!S_ISREG(info.st_mode))
            return CloneFault{fmt::format(".git/{}", name), files::file_kind(info.st_mode)};
        if (static_cast<std::uintmax_t>(info.st_size) > files::plain_file_limit)
            return CloneFault{fmt::format(".git/{}", name),
                              fmt::format("larger than {} bytes", files::plain_file_limit)};
    }

    // Objects borrowed from another repository: exactly those set-up found, none fetched over http.
    auto alternates = files::read_plain_file_at(git->fd, "objects/info/alternates");
    if (!alternates)
        return CloneFault{".git/objects/info/alternates",
                          fmt::format("unreadable ({})", alternates.error().render())};
    if (*alternates != seal.alternates)
        return CloneFault{".git/objects/info/alternates", !seal.alternates ? "a file set-up did not leave"
                                                          : !*alternates   ? "missing (set-up left one)"
                                                                           : "not as set-up left it"};
    struct stat info {};
    if (::fstatat(git->fd, "objects/info/http-alternates", &info, AT_SYMLINK_NOFOLLOW) == 0)
        return CloneFault{".git/objects/info/http-alternates", "a file set-up did not leave"};
    return std::nullopt;
}

fs::path set_aside_path(const fs::path& clone, std::string_view part) {
    return clone.parent_path() / fmt::format("{}{}.{}", kModelFilesPrefix, clone.filename().string(), part);
}

Result<CloneSeal> read_clone_seal(const fs::path& clone) {
    std::optional<CloneFault> fault;
    files::Descriptor git = TRY(open_git_dir(clone, fault));
    const fs::path dot_git = files::absolute_or_same(clone) / ".git";
    auto read = [&](const char* name) { return read_git_file(git.fd, dot_git, name); };
    CloneSeal seal;
    auto config = TRY(read("config"));
    if (!config) return fail("reading {}: missing", (dot_git / "config").string());
    seal.config = std::move(*config);
    seal.exclude = TRY(read("info/exclude")).value_or("");
    seal.alternates = TRY(read("objects/info/alternates"));
    return seal;
}

namespace {

// The name of the seal's part kept beside the clone `name`.
std::string kept_seal_name(const std::string& name, std::string_view part) {
    return fmt::format("{}{}.{}", kSealPrefix, name, part);
}

}  // namespace

Status save_clone_seal(const fs::path& run_dir, const std::string& name, const CloneSeal& seal) {
    const std::pair<std::string_view, const std::optional<std::string>> parts[] = {
        {"config", seal.config}, {"exclude", seal.exclude}, {"alternates", seal.alternates}};
    for (const auto& [part, text] : parts) {
        const fs::path path = run_dir / kept_seal_name(name, part);
        if (text) {
            TRY_CTX(files::write_file_atomic(path, *text), fmt::format("writing {}", path.string()));
            continue;
        }
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) return fail("removing {}: {}", path.string(), ec.message());
    }
    return {};
}

Result<std::optional<CloneSeal>> kept_clone_seal(const fs::path& clone) {
    const fs::path run_dir = clone.parent_path();
    const std::string name = clone.filename().string();
    auto read = [&](std::string_view part) -> Result<std::optional<std::string>> {
        const fs::path path = records::own_run_file(run_dir, kept_seal_name(name, part));
        auto text = files::read_plain_file(path);
        if (!text)
            return std::unexpected(std::move(text.error()).context(fmt::format("reading {}", path.string())));
        return text;
    };
    auto config = TRY(read("config"));
    if (!config) return std::optional<CloneSeal>();
    CloneSeal seal{std::move(*config), TRY(read("exclude")).value_or(""), TRY(read("alternates"))};
    return std::optional<CloneSeal>(std::move(seal));
}

process::Command sealed_git_command(const SealedClone& clone, const std::vector<std::string>& args) {
    const fs::path work_tree = files::absolute_or_same(clone.dir);
    std::vector<std::string> sealed;
    for (const char* setting : kSealedSettings) sealed.insert(sealed.end(), {"-c", setting});
    sealed.insert(sealed.end(), args.begin(), args.end());
    process::Command command = git::git_command(work_tree, sealed, clone.env);
    // Settings the environment would add (GIT_CONFIG_COUNT and its pairs, GIT_CONFIG_PARAMETERS) are not
    // passed on: one git cannot parse would make it drop the `-c` settings above with them.
    auto drop = [&command](std::string_view name) {
        if (name == "GIT_CONFIG_COUNT" || name == "GIT_CONFIG_PARAMETERS" ||
            name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_"))
            command.env.push_back({std::string(name), std::nullopt});
    };
    for (char** variable = environ; variable && *variable; ++variable) {
        std::string_view entry(*variable);
        drop(entry.substr(0, entry.find('=')));
    }
    for (const auto& edit : clone.env.edits) drop(edit.name);
    // After the runner's own edits, which remove these variables from what the program passes on: the
    // repository is the clone's .git whatever a core.worktree, a commondir file or a gitdir file says.
    command.env.push_back({"GIT_DIR", (work_tree / ".git").string()});
    command.env.push_back({"GIT_COMMON_DIR", (work_tree / ".git").string()});
    command.env.push_back({"GIT_WORK_TREE", work_tree.string()});
    command.env.push_back({"GIT_NO_REPLACE_OBJECTS", "1"});
    // A path that cannot exist: no graft file is read, and git has nothing to warn about.
    command.env.push_back({"GIT_GRAFT_FILE", "/dev/null/none"});
    command.timeout = clone.deadline;
    command.own_process_group = true;
    return command;
}

void note_run_ended(CloneQuiet& quiet, std::uint64_t count) {
    quiet.since.store(count);
}

void note_run_alive(CloneQuiet& quiet, const std::string& why) {
    std::lock_guard lock(quiet.mutex);
    if (quiet.alive.load()) return;
    quiet.why = why;
    quiet.alive.store(true);
}

std::optional<CloneFault> check_sealed_clone(const SealedClone& clone) {
    CloneQuiet* quiet = clone.quiet.get();
    if (quiet && quiet->alive.load()) {
        std::lock_guard lock(quiet->mutex);
        return CloneFault{".", "not known to be free of the run's processes: " + quiet->why};
    }
    const std::uint64_t now = process::children_started();
    if (quiet && quiet->since.load() == now && quiet->checked.load() == now) return std::nullopt;
    auto fault = check_clone(clone.dir, clone.seal);
    if (!fault && quiet && quiet->since.load() == now && process::children_started() == now)
        quiet->checked.store(now);
    return fault;
}

void carry_quiet(CloneQuiet& quiet, std::uint64_t before) {
    if (process::children_started() != before + 1) return;
    std::uint64_t expected = before;
    if (!quiet.since.compare_exchange_strong(expected, before + 1)) return;
    expected = before;
    quiet.checked.compare_exchange_strong(expected, before + 1);
}

namespace {

// The clone's config and info/exclude as they stand; none: missing.
struct GitFiles {
    std::optional<std::string> config;
    std::optional<std::string> exclude;
};

Result<GitFiles> read_git_files(int git_fd, const fs::path& dot_git) {
    auto config = TRY(read_git_file(git_fd, dot_git, "config"));
    return GitFiles{std::move(config), TRY(read_git_file(git_fd, dot_git, "info/exclude"))};
}

// Makes the clone's files what `wanted` says (none removes the file), writing only those that differ from
// `now`; every one when what stands now is unknown.
Status set_git_files(int git_fd, const fs::path& dot_git, const GitFiles* now, const GitFiles& wanted) {
    auto put = [&](int dir_fd, const char* name, const std::optional<std::string>& text,
                   const fs::path& shown) -> Status {
        auto done = text ? files::replace_file_at(dir_fd, name, *text) : files::remove_file_at(dir_fd, name);
        if (!done)
            return std::unexpected(
                std::move(done.error()).context(fmt::format("writing {}", shown.string())));
        return {};
    };
    if (!now || now->config != wanted.config) TRY(put(git_fd, "config", wanted.config, dot_git / "config"));
    if (now && now->exclude == wanted.exclude) return {};
    if (::mkdirat(git_fd, "info", 0700) != 0 && errno != EEXIST)
        return fail("creating {}: {}", (dot_git / "info").string(), os_error_text(errno));
    files::Descriptor info(open_directory_at(git_fd, "info"));
    if (!info.open()) return fail("opening {}: {}", (dot_git / "info").string(), os_error_text(errno));
    return put(info.fd, "exclude", wanted.exclude, dot_git / "info" / "exclude");
}

// The model's own files: those standing in the clone, but where the seal's file stands and one is set aside
// in the run folder (a git call of velto's that did not put it back), the one set aside.
Result<GitFiles> model_files(const SealedClone& clone, const GitFiles& standing) {
    GitFiles model = standing;
    auto take = [&](std::string_view part, const std::string& sealed,
                    std::optional<std::string>& mine) -> Status {
        const fs::path path = set_aside_path(clone.dir, part);
        auto kept = files::read_plain_file(path);
        if (!kept)
            return std::unexpected(std::move(kept.error()).context(fmt::format("reading {}", path.string())));
        if (*kept && mine == sealed) mine = std::move(**kept);
        return {};
    };
    TRY(take("config", clone.seal.config, model.config));
    TRY(take("exclude", clone.seal.exclude, model.exclude));
    return model;
}

// Removes one of the model's files set aside in the run folder; one that is not there is no error.
Status remove_set_aside(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail("removing {}: {}", path.string(), ec.message());
    return {};
}

// Sets aside in the run folder each of the model's files that the seal is about to take the place of (a
// missing one as an empty file, which git reads alike), and removes any set aside before for a file that
// is the seal's now.
Status set_model_files_aside(const SealedClone& clone, const GitFiles& model) {
    const std::pair<std::string_view, const std::optional<std::string>*> parts[] = {
        {"config", &model.config}, {"exclude", &model.exclude}};
    for (const auto& [part, mine] : parts) {
        const std::string& sealed = part == "config" ? clone.seal.config : clone.seal.exclude;
        const fs::path path = set_aside_path(clone.dir, part);
        if (*mine != sealed)
            TRY_CTX(files::write_file_atomic(path, mine->value_or("")),
                    fmt::format("writing {}", path.string()));
        else
            TRY(remove_set_aside(path));
    }
    return {};
}

// Removes the model's files set aside, once they are back in the clone.
Status clear_set_aside(const SealedClone& clone) {
    for (std::string_view part : {"config", "exclude"})
        TRY(remove_set_aside(set_aside_path(clone.dir, part)));
    return {};
}

// Puts the model's files in place where what stands differs from them, then removes them from the run
// folder.
Status put_model_files_back(const SealedClone& clone, int git_fd, const fs::path& dot_git,
                            const GitFiles& model) {
    auto standing = read_git_files(git_fd, dot_git);
    TRY(set_git_files(git_fd, dot_git, standing ? &*standing : nullptr, model));
    return clear_set_aside(clone);
}

// The checked clone's git directory, opened, with its config and exclude as they stand and as the model
// has them.
struct OpenedGitFiles {
    files::Descriptor git;
    fs::path dot_git;
    GitFiles standing;
    GitFiles model;
};

Result<OpenedGitFiles> open_git_files(const SealedClone& clone) {
    if (auto fault = check_sealed_clone(clone)) return fail("{}", refusal(clone.dir, *fault));
    std::optional<CloneFault> fault;
    OpenedGitFiles opened;
    opened.git = TRY(open_git_dir(clone.dir, fault));
    opened.dot_git = files::absolute_or_same(clone.dir) / ".git";
    opened.standing = TRY(read_git_files(opened.git.fd, opened.dot_git));
    opened.model = TRY(model_files(clone, opened.standing));
    return opened;
}

// Says that the model's files are not back after velto's git, where the clone says such things.
void report_not_put_back(const SealedClone& clone, std::string_view subcommand, const Error& error) {
    const std::string line = fmt::format(
        "the model's own config and exclude were not put back in {} after velto's git {} ({}) — they stay in "
        "{} and {}, for velto's next git there to put back",
        (clone.dir / ".git").string(), subcommand, error.render(),
        set_aside_path(clone.dir, "config").string(), set_aside_path(clone.dir, "exclude").string());
    if (clone.report)
        clone.report(line);
    else
        log::warn(log::target::velto_cli, line);
}

}  // namespace

Result<process::Output> clone_git_output(const SealedClone& clone, const std::vector<std::string>& args,
                                         const CloneGitExtras& extras) {
    OpenedGitFiles opened = TRY(open_git_files(clone));
    // Kept where a kill from here on leaves them for the sweep, before the seal takes their place.
    TRY(set_model_files_aside(clone, opened.model));
    TRY(set_git_files(opened.git.fd, opened.dot_git, &opened.standing,
                      GitFiles{clone.seal.config, clone.seal.exclude}));
    process::Command command = sealed_git_command(clone, args);
    if (!extras.input.empty()) {
        command.in = process::Stdio::Pipe;
        command.input = extras.input;
    }
    command.env.insert(command.env.end(), extras.env.begin(), extras.env.end());
    const std::uint64_t before = process::children_started();
    auto output = process::run(command);
    if (output && !output->timed_out && clone.quiet) carry_quiet(*clone.quiet, before);
    // What the model set is in place again for its next turn, whatever git did. A put-back that fails
    // leaves git's result as it was: what git did, it did.
    if (auto restored = put_model_files_back(clone, opened.git.fd, opened.dot_git, opened.model); !restored)
        report_not_put_back(clone, args.empty() ? std::string() : args.front(), restored.error());
    if (!output) return std::unexpected(std::move(output.error()).context("running git"));
    if (output->timed_out)
        return fail("git {} was ended after {:g} s", args.empty() ? std::string() : args.front(),
                    std::chrono::duration<double>(clone.deadline).count());
    return output;
}

Status put_back_model_files(const SealedClone& clone) {
    bool any = false;
    for (std::string_view part : {"config", "exclude"}) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(set_aside_path(clone.dir, part), ec))) any = true;
    }
    if (!any) return {};
    OpenedGitFiles opened = TRY(open_git_files(clone));
    return put_model_files_back(clone, opened.git.fd, opened.dot_git, opened.model);
}

Result<std::string> clone_git(const SealedClone& clone, const std::vector<std::string>& args) {
    auto output = TRY(clone_git_output(clone, args));
    if (!output.status.success())
        return std::unexpected(git::git_failure(args, text::trim(text::decode_lossy(output.err))));
    return text::decode_lossy(output.out);
}

Result<bool> clone_head_unborn(const SealedClone& clone) {
    if (clone_git(clone, {"rev-parse", "--verify", "-q", "HEAD"})) return false;
    auto named = clone_git(clone, {"symbolic-ref", "-q", "HEAD"});
    if (!named) return false;
    std::string ref(text::trim(*named));
    if (!ref.starts_with("refs/heads/")) return false;
    if (TRY(clone_has(clone, ref))) return false;
    auto listed = clone_git(clone, {"for-each-ref", "--format=%(refname)", ref});
    if (!listed) return std::unexpected(listed.error());
    return text::is_blank(*listed);
}

namespace {

[[nodiscard]] bool checked(const SealedClone& clone) {
    return !check_sealed_clone(clone);
}

}  // namespace

std::optional<std::string> clone_head_from_files(const SealedClone& clone) {
    if (!checked(clone)) return std::nullopt;
    return git::head_commit_from_files(clone.dir);
}

std::optional<std::string> clone_next_parent_from_files(const SealedClone& clone) {
    if (!checked(clone)) return std::nullopt;
    return git::parent_of_next_commit(clone.dir);
}

std::optional<std::string> clone_commit_made_on(const SealedClone& clone, std::string_view parent) {
    if (!checked(clone)) return std::nullopt;
    return git::commit_made_on(clone.dir, parent);
}

std::optional<std::string> clone_ref_from_files(const SealedClone& clone, std::string_view refname) {
    if (!checked(clone)) return std::nullopt;
    return git::ref_object_from_files(clone.dir, refname);
}

std::optional<std::string> clone_head_text(const SealedClone& clone) {
    if (!checked(clone)) return std::nullopt;
    auto text = files::read_plain_file(clone.dir / ".git" / "HEAD");
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

Result<bool> clone_has(const SealedClone& clone, const std::string& relative) {
    if (auto fault = check_sealed_clone(clone)) return fail("{}", refusal(clone.dir, *fault));
    const fs::path path = clone.dir / ".git" / relative;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail("reading {}: {}", path.string(), os_error_text(errno));
}

}  // namespace velto::run
