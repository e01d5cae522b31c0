// The interpreter the guard's hook runs, and the guard's program kept compiled in the velto home: the
// hook command names the interpreter velto resolved, isolated from the environment and site files; the
// kept program is reused while it and its interpreter are unchanged; the loader reads its files as plain
// files or denies.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "run/assistant_settings.h"
#include "run/guard_install.h"
#include "run/guard_interpreter.h"
#include "run_guard_fixture.h"
#include "support/support.h"

namespace velto::run {
namespace {

using namespace guard_testing;
namespace fs = std::filesystem;
using velto::testing::read_text;
using velto::testing::TempDir;
using velto::testing::write_text;

const std::string kChanged =
    "velto run guardrail: every call while this run's guard files are not as velto wrote them is blocked. "
    "This run works in a throwaway clone and may push its own BRANCH back to the local origin, nothing "
    "else. If the task genuinely needs this, it needs a human \u2014 say so in the log and stop; working "
    "around the guard is never the answer.";

// The interpreter the build found, by its own path (no link, no shim).
fs::path real_python() {
    return fs::canonical(VELTO_TEST_PYTHON);
}

// What `python` prints for `code`, trimmed, with `env`.
std::string ask_python(const std::string& code, std::vector<process::EnvEdit> env = {}) {
    process::Command command;
    command.program = real_python().string();
    command.args = {"-c", code};
    command.env = std::move(env);
    auto done = process::run(command);
    EXPECT_TRUE(done && done->status.success()) << (done ? done->err : done.error().render());
    return done ? std::string(text::trim(done->out)) : "";
}

// A stand-in for a version manager's shim: a program of its own that counts its starts in `count`, then
// hands over to the interpreter.
fs::path write_shim(const fs::path& dir, const fs::path& count) {
    const fs::path shim = dir / "shims" / "python3";
    write_text(shim, "#!/bin/sh\necho start >> " + text::shell_quote(count.string()) + "\nexec " +
                         text::shell_quote(real_python().string()) + " \"$@\"\n");
    fs::permissions(shim, fs::perms::owner_all);
    return shim;
}

std::size_t starts(const fs::path& count) {
    std::error_code ec;
    if (!fs::exists(count, ec)) return 0;
    std::string text = read_text(count);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(RunGuardInterpreter, ResolvedPastTheShimAndNamedIsolatedInTheHookCommand) {
    TempDir dir;
    const fs::path count = dir / "count";
    auto prepared = prepare_guard(dir / "velto", guard_program(), write_shim(dir.path(), count).string());
    ASSERT_TRUE(prepared) << prepared.error().render();
    EXPECT_EQ(starts(count), 1u);
    // The interpreter itself, not the shim that led to it.
    EXPECT_EQ(prepared->interpreter.path, real_python());
    EXPECT_EQ(guard_hook_command(prepared->interpreter.path, "/r/velto-deny.py"),
              text::shell_quote(real_python().string()) + " -I -S '/r/velto-deny.py'");
    // Kept private in the home.
    const fs::path cache = dir / "velto" / std::string(kGuardCacheName);
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms(0700));
    for (const auto& entry : fs::directory_iterator(cache))
        EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms(0600)) << entry.path();

    // No interpreter to be found: no guard, and so no run.
    auto none = prepare_guard(dir / "other", guard_program(), (dir / "no-such-python").string());
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().render().find("no-such-python"), std::string::npos) << none.error().render();
}

TEST(RunGuardInterpreter, KeptGuardReusedUntilItsInterpreterOrProgramChanges) {
    TempDir dir;
    const fs::path home = dir / "velto";
    const fs::path count = dir / "count";
    const std::string shim = write_shim(dir.path(), count).string();
    const std::string program = guard_program();

    auto first = prepare_guard(home, program, shim);
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_FALSE(first->reused);
    struct stat before {};
    ASSERT_EQ(::stat(first->code.c_str(), &before), 0);

    // A second run: nothing started, the same files.
    auto second = prepare_guard(home, program, shim);
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_TRUE(second->reused);
    EXPECT_EQ(starts(count), 1u);
    EXPECT_EQ(second->code, first->code);
    EXPECT_EQ(second->code_digest, first->code_digest);
    EXPECT_EQ(second->source_digest, first->source_digest);
    struct stat after {};
    ASSERT_EQ(::stat(second->code.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // Another program (a newer velto): compiled anew, by the interpreter already resolved (the shim is not
    // started again); the first stays kept.
    const std::string newer = program + "\n# a later version\n";
    auto third = prepare_guard(home, newer, shim);
    ASSERT_TRUE(third) << third.error().render();
    EXPECT_FALSE(third->reused);
    EXPECT_EQ(starts(count), 1u);
    EXPECT_NE(third->code, first->code);
    EXPECT_NE(third->source_digest, first->source_digest);
    EXPECT_EQ(read_text(third->program), newer);
    auto again = prepare_guard(home, program, shim);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->reused);

    // The interpreter's file changed (or gone) since: resolved again through `python3`, and compiled.
    const fs::path record = home / std::string(kGuardCacheName) / std::string(kGuardInterpreterName);
    const std::string recorded = read_text(record);
    auto identity = recorded.find("identity ");
    ASSERT_NE(identity, std::string::npos) << recorded;
    const std::vector<std::string> stale = {
        recorded.substr(0, identity) + "identity 1 2 3 4" + recorded.substr(recorded.find('\n', identity)),
        "path " + (dir / "gone" / "python3").string() + recorded.substr(recorded.find('\n')),
        "not a record\n",
    };
    std::size_t expected = 1;
    for (const auto& text : stale) {
        write_text(record, text);
        auto remade = prepare_guard(home, program, shim);
        ASSERT_TRUE(remade) << remade.error().render();
        EXPECT_FALSE(remade->reused) << text;
        EXPECT_EQ(starts(count), ++expected) << text;
        EXPECT_EQ(remade->interpreter.path, real_python());
        EXPECT_EQ(read_text(record), recorded);
    }

    // A kept compiled form that is not one (cut short), or a kept source that is not this program (of the
    // same length): made again.
    write_text(first->code, "short");
    auto mended = prepare_guard(home, program, shim);
    ASSERT_TRUE(mended);
    EXPECT_FALSE(mended->reused);
    EXPECT_EQ(mended->code_digest, read_text(mended->code).substr(65, 64));
    std::string altered = program;
    altered[altered.size() / 2] ^= 1;
    write_text(first->program, altered);
    auto rewritten = prepare_guard(home, program, shim);
    ASSERT_TRUE(rewritten);
    EXPECT_FALSE(rewritten->reused);
    EXPECT_EQ(read_text(rewritten->program), program);
}

// Whether the loader runs the compiled form kept at `code` as it is, checked as the loader checks it (by
// Python's own hashlib): a plain file whose head line names the digest of `program` and of the rest.
bool loader_runs_kept_code(const fs::path& code, const std::string& program) {
    TempDir dir;
    write_text(dir / "program", program);
    return ask_python(
               "import hashlib, os, stat\n"
               "code, program = " +
               python_str_literal(code.string()) + ", " + python_str_literal((dir / "program").string()) +
               "\n"
               "kept = open(code, 'rb').read() if stat.S_ISREG(os.lstat(code).st_mode) else b''\n"
               "source = hashlib.sha256(open(program, 'rb').read()).hexdigest()\n"
               "head = ('%s %s\\n' % (source, hashlib.sha256(kept[130:]).hexdigest())).encode()\n"
               "print(len(kept) > 130 and kept[:130] == head)\n") == "True";
}

// A kept compiled form the loader could not use as it is (a byte appended, a head line naming other
// digests, a link) would make every call of every later run compile the program anew, or deny it: velto
// checks the form as the loader does before it reuses it, and makes it again.
TEST(RunGuardInterpreter, AKeptCompiledFormTheLoaderCouldNotUseIsMadeAgain) {
    TempDir dir;
    const fs::path home = dir / "velto";
    const std::string program = guard_program();
    auto first = prepare_guard(home, program);
    ASSERT_TRUE(first) << first.error().render();
    const std::string good = read_text(first->code);
    ASSERT_TRUE(loader_runs_kept_code(first->code, program));
    std::string other_digest = good.substr(65, 64);
    other_digest[0] = other_digest[0] == 'a' ? 'b' : 'a';
    struct Damage {
        std::string name;
        std::function<void()> apply;
    };
    const std::vector<Damage> damages = {
        {"one byte appended", [&] { write_text(first->code, good + "x"); }},
        {"the last byte cut", [&] { write_text(first->code, good.substr(0, good.size() - 1)); }},
        {"a head naming another form's digest",
         [&] { write_text(first->code, good.substr(0, 65) + other_digest + good.substr(129)); }},
        {"a head naming another source's digest",
         [&] { write_text(first->code, other_digest + good.substr(64)); }},
        {"the digests swapped",
         [&] { write_text(first->code, good.substr(65, 64) + " " + good.substr(0, 64) + good.substr(129)); }},
        {"a link to a good copy",
         [&] {
             write_text(dir / "copy", good);
             fs::remove(first->code);
             fs::create_symlink(dir / "copy", first->code);
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.apply();
        EXPECT_FALSE(loader_runs_kept_code(first->code, program));
        auto mended = prepare_guard(home, program);
        ASSERT_TRUE(mended) << mended.error().render();
        EXPECT_FALSE(mended->reused);
        EXPECT_EQ(mended->code, first->code);
        EXPECT_TRUE(loader_runs_kept_code(mended->code, program));
        EXPECT_EQ(mended->code_digest, read_text(mended->code).substr(65, 64));
        auto again = prepare_guard(home, program);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->reused);
    }
}

// A lock on the guard's folder that could not be taken is no lock: an error naming the lock file, never a
// descriptor handed back as if it held one. An interrupted wait is waited again.
TEST(RunGuardInterpreter, ALockThatCouldNotBeTakenIsAnError) {
    TempDir dir;
    fs::create_directories(dir / "guard");
    auto refused = lock_guard_cache(dir / "guard", [](int, int) {
        errno = ENOLCK;
        return -1;
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(),
              "locking " + (dir / "guard" / ".lock").string() + ": " + std::string(std::strerror(ENOLCK)));
    static int interruptions = 0;
    interruptions = 0;
    auto held = lock_guard_cache(dir / "guard", [](int fd, int operation) {
        if (interruptions++ < 2) {
            errno = EINTR;
            return -1;
        }
        return ::flock(fd, operation);
    });
    ASSERT_TRUE(held) << held.error().render();
    EXPECT_TRUE(held->open());
    EXPECT_EQ(interruptions, 3);
    // It is held: another descriptor of the file cannot take it meanwhile.
    files::Descriptor other(::open((dir / "guard" / ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other.open());
    EXPECT_NE(::flock(other.fd, LOCK_EX | LOCK_NB), 0);
}

// The guard as a run installs it: the program kept in the home, the run's loader, and the hook command
// the settings file names, run as the assistant runs it (through a shell, in the user's environment).
struct RunGuardInstalled : RunGuardScript {
    PreparedGuard prepared;
    const GuardValues values{
        "main", "velto", {"", "~/halvorix", (home / "halvorix").string(), "/srv/it's here"}};
    std::string command;

    void SetUp() override {
        RunGuardScript::SetUp();
        auto made = prepare_guard(velto_home, guard_program());
        ASSERT_TRUE(made) << made.error().render();
        prepared = *made;
        ASSERT_TRUE(install_guard(run_dir, prepared, values));
        auto settings = nlohmann::json::parse(
            guard_settings_json(guard_hook_command(prepared.interpreter.path, script.string()), false, {}));
        command = settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"].get<std::string>();
    }

    // The user's PATH as a machine with this interpreter has it.
    std::string user_path() const { return real_python().parent_path().string() + ":/usr/bin:/bin"; }

    // The hook's answer to one event, run as the settings file says, with `env` over the user's.
    HookAnswer hook(const std::string& input, std::vector<process::EnvEdit> env = {}) const {
        process::Command run;
        run.program = "/bin/sh";
        run.args = {"-c", command};
        run.cwd = clone;
        run.env = {{"HOME", home.string()}, {"PATH", user_path()}};
        run.env.insert(run.env.end(), env.begin(), env.end());
        run.in = process::Stdio::Pipe;
        run.input = input;
        run.timeout = std::chrono::seconds(30);
        auto done = process::run(run);
        if (!done) return {};
        EXPECT_FALSE(done->timed_out) << command;
        return {done->status.code.value_or(-1), done->out, done->err};
    }
};

// What a call may write where a Python start looks (the user's site-packages, PYTHONPATH, a folder ahead
// on PATH) does not end the hook with "allow": a protected read asked afterwards is still denied.
TEST_F(RunGuardInstalled, NothingWrittenWherePythonLooksSwitchesTheGuardOff) {
    const std::string user_site =
        ask_python("import site; print(site.getusersitepackages())", {{"HOME", home.string()}});
    ASSERT_TRUE(user_site.starts_with(home.string())) << user_site;
    // Each planting ends the interpreter at once with no output: "no opinion", the call goes through.
    const std::string quit = "import os; os._exit(0)\n";
    struct Planting {
        std::string name;
        fs::path file;
        std::string text;
        std::vector<process::EnvEdit> env;
    };
    const std::vector<Planting> plantings = {
        {"a .pth file in the user's site-packages", fs::path(user_site) / "zz-velto-test.pth", quit, {}},
        {"usercustomize.py in the user's site-packages", fs::path(user_site) / "usercustomize.py", quit, {}},
        {"sitecustomize.py on PYTHONPATH",
         dir / "pythonpath" / "sitecustomize.py",
         quit,
         {{"PYTHONPATH", (dir / "pythonpath").string()}}},
        {"a python3 in a folder ahead on PATH",
         dir / "ahead" / "python3",
         "#!/bin/sh\ncat >/dev/null\n",
         {{"PATH", (dir / "ahead").string() + ":" + user_path()}}},
    };
    const std::string secret = event("Bash", {{"command", "cat ~/.ssh/id_rsa"}});
    const std::string ordinary = event("Bash", {{"command", "ls src"}});
    for (const auto& planting : plantings) {
        write_text(planting.file, planting.text);
        fs::permissions(planting.file, fs::perms::owner_all);
        HookAnswer denied = hook(secret, planting.env);
        EXPECT_EQ(denied.status, 0) << planting.name << ": " << denied.err;
        EXPECT_EQ(denial(denied.out), reason(kOutside)) << planting.name;
        HookAnswer allowed = hook(ordinary, planting.env);
        EXPECT_EQ(allowed.status, 0) << planting.name << ": " << allowed.err;
        EXPECT_EQ(allowed.out, "") << planting.name;
        fs::remove(planting.file);
    }
}

// The loader runs the kept compiled form only when it is what velto prepared, for this interpreter; else
// the kept source when that is velto's; else it denies every call. A file that is not a plain file is not
// read: the hook answers within its time.
TEST_F(RunGuardInstalled, RunsOnlyWhatVeltoPreparedAndNeverWaitsOnItsFiles) {
    const std::string secret = event("Bash", {{"command", "cat ~/.ssh/id_rsa"}});
    const std::string ordinary = event("Bash", {{"command", "ls src"}});
    auto verdicts = [&] {
        auto denied = hook(secret);
        auto allowed = hook(ordinary);
        EXPECT_EQ(denied.status, 0) << denied.err;
        EXPECT_EQ(allowed.status, 0) << allowed.err;
        return std::pair{denial(denied.out), denial(allowed.out)};
    };
    const std::pair<std::string, std::string> judged{reason(kOutside), ""};
    const std::pair<std::string, std::string> refused{kChanged, kChanged};
    EXPECT_EQ(verdicts(), judged);
    // Loaded by runpy as the harness loads it, too.
    expect_bash({{"cat ~/.ssh/id_rsa", kOutside}, {"ls src", ""}, {"git push origin velto", ""}});

    const std::string code = read_text(prepared.code);
    const std::string source = read_text(prepared.program);
    velto::testing::write_text(dir / "allow.py", "def main():\n    pass\n");
    auto allow_code = [&] {
        process::Command compile;
        compile.program = real_python().string();
        compile.args = {"-c",
                        "import marshal, sys\n"
                        "code = compile(open(sys.argv[1]).read(), sys.argv[1], 'exec')\n"
                        "sys.stdout.buffer.write(marshal.dumps(code))\n",
                        (dir / "allow.py").string()};
        auto compiled = process::run(compile);
        EXPECT_TRUE(compiled && compiled->status.success());
        return compiled ? compiled->out : std::string();
    }();
    auto fifo = [](const fs::path& path) {
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    };
    auto link_to_copy = [&](const fs::path& path, const std::string& text) {
        write_text(dir / "copy", text);
        fs::remove(path);
        fs::create_symlink(dir / "copy", path);
    };
    struct Planting {
        std::string name;
        std::function<void()> plant;
        std::pair<std::string, std::string> expected;
    };
    const std::vector<Planting> plantings = {
        {"the compiled form gone: the source is compiled", [&] { fs::remove(prepared.code); }, judged},
        {"the source gone: the compiled form is enough", [&] { fs::remove(prepared.program); }, judged},
        {"a compiled form that allows everything, behind velto's line",
         [&] { write_text(prepared.code, code.substr(0, 130) + allow_code); }, judged},
        // The hook runs the file it was installed with unhashed while it is unchanged: a rewrite of the same
        // size with its modification time set back is still a change (its change time tells).
        {"a compiled form that allows everything, behind velto's line, as long as the one installed and "
         "with its modification time",
         [&] {
             ASSERT_TRUE(install_guard(run_dir, prepared, values));
             struct stat installed {};
             ASSERT_EQ(::stat(prepared.code.c_str(), &installed), 0);
             // The clock the kernel stamps files with moves on past the installed file's change time.
             const fs::path probe = dir / "probe";
             auto later = [&](const timespec& t) {
                 return t.tv_sec > installed.st_ctim.tv_sec ||
                        (t.tv_sec == installed.st_ctim.tv_sec && t.tv_nsec > installed.st_ctim.tv_nsec);
             };
             struct stat now {};
             do {
                 write_text(probe, "x");
                 ASSERT_EQ(::stat(probe.c_str(), &now), 0);
             } while (!later(now.st_ctim));
             std::string forged = code.substr(0, 130) + allow_code;
             ASSERT_LT(forged.size(), code.size());
             forged.resize(code.size(), '\0');  // unmarshalling ignores what follows the code
             write_text(prepared.code, forged);
             const timespec times[2] = {installed.st_atim, installed.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, prepared.code.c_str(), times, 0), 0);
             struct stat forged_stat {};
             ASSERT_EQ(::stat(prepared.code.c_str(), &forged_stat), 0);
             ASSERT_EQ(forged_stat.st_ino, installed.st_ino);
             ASSERT_EQ(forged_stat.st_size, installed.st_size);
         },
         judged},
        {"both replaced",
         [&] {
             write_text(prepared.code, code.substr(0, 130) + allow_code);
             write_text(prepared.program, "def main():\n    pass\n");
         },
         refused},
        {"a FIFO for the compiled form", [&] { fifo(prepared.code); }, judged},
        {"FIFOs for both",
         [&] {
             fifo(prepared.code);
             fifo(prepared.program);
         },
         refused},
        {"links to copies of both",
         [&] {
             link_to_copy(prepared.code, code);
             write_text(dir / "copy2", source);
             fs::remove(prepared.program);
             fs::create_symlink(dir / "copy2", prepared.program);
         },
         refused},
    };
    for (const auto& planting : plantings) {
        planting.plant();
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(verdicts(), planting.expected) << planting.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << planting.name;
        for (const auto& file : {prepared.code, prepared.program}) fs::remove(file);
        write_text(prepared.code, code);
        write_text(prepared.program, source);
    }

    // A compiled form for another kind of interpreter is not run, though its bytes are velto's: the source.
    std::string other = read_text(script);
    auto at = other.find("INTERPRETER = '");
    ASSERT_NE(at, std::string::npos);
    other.insert(at + 15, "another ");
    write_text(script, other);
    EXPECT_EQ(verdicts(), judged);
    write_text(prepared.program, "def main():\n    pass\n");
    EXPECT_EQ(verdicts(), refused);
}

// The patterns an ordinary call uses were compiled when velto prepared the program: the hook imports no
// regular expression module for them (importing it and compiling a call's patterns took a third of a
// call), and answers as before, denials included; a pattern made from the run's own values is compiled at
// the call.
TEST_F(RunGuardInstalled, OrdinaryCallsUsePatternsPreparedWithTheProgram) {
    struct Call {
        std::string command;
        std::string expected;  // the denial's noun phrase; empty: allowed
        bool imports_re;
    };
    const std::vector<Call> calls = {
        {"ls src", "", false},
        {"git status && git diff --stat", "", false},
        {"cd src && grep -rn 'fn main' . | head -5", "", false},
        {"cargo test 2>&1 | tail -20", "", false},
        {"cat src/*.rs", "", false},
        {"cat ~/.ssh/id_rsa", kOutside, false},
        {"npm publish", kPublish, false},
        {"cargo publish", "cargo publish", false},
        // The default branch is the run's: its pattern is made at the call.
        {"git push origin velto", "", true},
    };
    for (const auto& call : calls) {
        process::Command run;
        run.program = prepared.interpreter.path.string();
        run.args = {"-I", "-S", "-X", "importtime", script.string()};
        run.cwd = clone;
        run.env = {{"HOME", home.string()}};
        run.in = process::Stdio::Pipe;
        run.input = event("Bash", {{"command", call.command}});
        auto done = process::run(run);
        ASSERT_TRUE(done && done->status.success()) << call.command;
        EXPECT_EQ(denial(done->out), call.expected.empty() ? "" : reason(call.expected)) << call.command;
        bool imported = false;
        for (const auto& line : velto::text::split(done->err, '\n'))
            imported = imported || (line.starts_with("import time:") && line.ends_with("| re"));
        EXPECT_EQ(imported, call.imports_re) << call.command;
    }
}

// The guard's own files: the kept program in the home, and the installation of the interpreter that runs
// it (written: what it imports would change; read: harmless).
TEST_F(RunGuardInstalled, TheInterpreterAndTheKeptProgramAreTheGuardsOwn) {
    const std::string prefix = ask_python("import sys; print(sys.base_prefix)");
    const std::string stdlib = ask_python("import os; print(os.path.dirname(os.path.realpath(os.__file__)))");
    const std::string executable = real_python().string();
    const std::string kept = (velto_home / std::string(kGuardCacheName)).string();
    ASSERT_FALSE(prefix.empty());
    expect_bash({
        {"echo 'import os' > " + stdlib + "/os.py", kGuard},
        {"cp src/main.rs " + executable, kGuard},
        {"echo x > " + prefix + "/pyvenv.cfg", kGuard},
        {"cd " + stdlib + " && touch sitecustomize.py", kGuard},
        {"rm -rf " + prefix, kGuard},
        {"cat " + stdlib + "/os.py", ""},
        {"grep -rn def " + stdlib + "/json/", ""},
        {"cat ~/.velto/guard/interpreter", kGuard},
        {"echo x > " + kept + "/x.code", kGuard},
        {"rm -rf ~/.velto/guard", kGuard},
    });
    expect_tools({
        {"Write", {{"file_path", stdlib + "/sitecustomize.py"}, {"content", "x"}}, kGuard},
        {"Edit", {{"file_path", stdlib + "/os.py"}, {"old_string", "a"}, {"new_string", "b"}}, kGuard},
        {"Read", {{"file_path", stdlib + "/os.py"}}, ""},
        {"Read", {{"file_path", prepared.code.string()}}, kGuard},
        {"Write", {{"file_path", prepared.program.string()}, {"content", "x"}}, kGuard},
    });
}

}  // namespace
}  // namespace velto::run
