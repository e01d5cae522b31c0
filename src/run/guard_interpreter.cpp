#include "run/guard_interpreter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/text.h"

namespace velto::run {

namespace fs = std::filesystem;

namespace {

// Run by the interpreter `python3` leads to, isolated: names the interpreter itself (its executable with
// links resolved: a version manager's shim is a program of its own that passes on to it) and compiles the
// guard's program, read on standard input, as the loader compiles it, then loads it (no call is judged) to
// compile its patterns for this interpreter (its prepared_patterns; none when that fails). Writes four
// lines (the executable, the interpreter's kind as the loader names it, the digest of the source, the
// digest of the compiled form), then the compiled form: the program and its patterns.
constexpr std::string_view kCompileProgram = R"PY(
import marshal, os, sys, _frozen_importlib_external
from hashlib import sha256
source = sys.stdin.buffer.read()
program = compile(source, sys.argv[1], 'exec', dont_inherit=True, optimize=0)
class Unfilled(dict):
    def __missing__(self, name):
        return ''
try:
    loaded = {'__name__': 'velto_guard_prepared', '__file__': sys.argv[1], 'RUN_VALUES': Unfilled()}
    exec(program, loaded)
    patterns = loaded['prepared_patterns'](source.decode('utf-8'))
except Exception:
    patterns = None
code = marshal.dumps((program, patterns))
kind = '%s %s' % (sys.implementation.cache_tag, _frozen_importlib_external.MAGIC_NUMBER.hex())
head = '%s\n%s\n%s\n%s\n' % (os.path.realpath(sys.executable), kind, sha256(source).hexdigest(),
                             sha256(code).hexdigest())
sys.stdout.buffer.write(head.encode('utf-8', 'surrogateescape') + code)
)PY";

// The longest the interpreter may take to name itself and compile the program.
constexpr std::chrono::seconds kCompileTimeout{120};

struct Compiled {
    std::string executable, kind, source_digest, code_digest, code;
};

bool is_digest(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A kind safe to write into the loader's literal and a file name: letters, digits, '-', '_', '.', one blank.
bool is_kind(std::string_view kind) {
    return !kind.empty() && kind.size() < 100 &&
           kind.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_. ") ==
               std::string_view::npos;
}

// The compiler's output taken apart; none when it is not four lines and the compiled form.
std::optional<Compiled> split_compiled(std::string_view out) {
    Compiled compiled;
    std::string* lines[] = {&compiled.executable, &compiled.kind, &compiled.source_digest,
                            &compiled.code_digest};
    for (std::string* line : lines) {
        auto end = out.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        *line = std::string(out.substr(0, end));
        out.remove_prefix(end + 1);
    }
    if (!compiled.executable.starts_with('/') || !is_kind(compiled.kind) ||
        !is_digest(compiled.source_digest) || !is_digest(compiled.code_digest) || out.empty())
        return std::nullopt;
    compiled.code = std::string(out);
    return compiled;
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The record of the resolved interpreter, one "key value" line each.
std::string interpreter_record(const GuardInterpreter& interpreter) {
    const auto& id = interpreter.identity;
    return fmt::format("path {}\nidentity {} {} {} {}\nkind {}\n", interpreter.path.string(), id.device,
                       id.inode, id.size, id.mtime_ns, interpreter.kind);
}

std::optional<GuardInterpreter> parse_interpreter_record(std::string_view text) {
    GuardInterpreter interpreter;
    bool has_identity = false;
    for (const auto& line : text::split(text, '\n')) {
        if (line.empty()) continue;
        auto blank = line.find(' ');
        if (blank == std::string::npos) return std::nullopt;
        std::string_view key = std::string_view(line).substr(0, blank);
        std::string_view value = std::string_view(line).substr(blank + 1);
        if (key == "path") {
            interpreter.path = std::string(value);
        } else if (key == "kind") {
            interpreter.kind = std::string(value);
        } else if (key == "identity") {
            auto& id = interpreter.identity;
            unsigned long long device = 0, inode = 0;
            long long size = 0, mtime = 0;
            char end = 0;
            if (std::sscanf(std::string(value).c_str(), "%llu %llu %lld %lld%c", &device, &inode, &size,
                            &mtime, &end) != 4)
                return std::nullopt;
            id = {static_cast<dev_t>(device), static_cast<ino_t>(inode), size, mtime};
            has_identity = true;
        }
    }
    if (!interpreter.path.is_absolute() || !is_kind(interpreter.kind) || !has_identity) return std::nullopt;
    return interpreter;
}

// The interpreter an earlier run resolved, when its file is still the one it was.
std::optional<GuardInterpreter> recorded_interpreter(const fs::path& record) {
    auto text = files::read_file(record);
    if (!text) return std::nullopt;
    auto interpreter = parse_interpreter_record(*text);
    if (!interpreter || identity_of(interpreter->path) != interpreter->identity) return std::nullopt;
    return interpreter;
}

// A short name for the program's text (FNV-1a): which of the kept programs is this one. The loader checks
// the program by its full digest.
std::string program_name(std::string_view program) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : program) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return fmt::format("program-{:016x}", hash);
}

std::string kind_tag(std::string_view kind) {
    std::string tag(kind);
    std::replace(tag.begin(), tag.end(), ' ', '-');
    return tag;
}

// Where the compiled form of the program named `name` is kept for an interpreter of this kind.
fs::path kept_code_path(const fs::path& cache, const std::string& name, std::string_view kind) {
    return cache / fmt::format("{}-{}.code", name, kind_tag(kind));
}

// The compiled form is kept behind one line naming the digests of the source and of the form, so that the
// three are written, and read, together.
struct KeptCode {
    std::string source_digest, code_digest;
};

// As large as the loader reads a kept file: no larger.
constexpr std::size_t kLoaderLargest = std::size_t{64} << 20;
// The head line: the two digests, a blank between them, a line feed after.
constexpr std::size_t kKeptHead = 64 + 1 + 64 + 1;

// The compiled form of `program` kept at `path`, when the loader will run it as it is: a plain file it
// reads (no link, no larger than it reads), whose head names the digest of `program` and of the rest of
// the file, and whose rest hashes to that. None otherwise: the loader would fall back on compiling the
// source at every call, or deny every call.
std::optional<KeptCode> usable_kept_code(const fs::path& path, std::string_view program) {
    auto kept = files::read_plain_file(path, kLoaderLargest);
    if (!kept || !*kept) return std::nullopt;
    std::string_view text = **kept;
    if (text.size() <= kKeptHead || text[64] != ' ' || text[kKeptHead - 1] != '\n') return std::nullopt;
    KeptCode code{std::string(text.substr(0, 64)), std::string(text.substr(65, 64))};
    if (code.source_digest != sha256::hex_digest(program) ||
        code.code_digest != sha256::hex_digest(text.substr(kKeptHead)))
        return std::nullopt;
    return code;
}

// The kept program found for this interpreter and program, as the loader will use it; none when it could
// not use it (a file missing, changed or damaged).
std::optional<PreparedGuard> kept_guard(const fs::path& cache, const GuardInterpreter& interpreter,
                                        std::string_view program) {
    const std::string name = program_name(program);
    PreparedGuard prepared{interpreter, cache / (name + ".py"), {}, {}, {}, true};
    // The source the loader falls back on is checked whole (a read of a few hundred kilobytes): a kept
    // source that is not this program would leave every later run's guard denying every call.
    auto kept_program = files::read_file(prepared.program);
    if (!kept_program || *kept_program != program) return std::nullopt;
    prepared.code = kept_code_path(cache, name, interpreter.kind);
    auto kept = usable_kept_code(prepared.code, program);
    if (!kept) return std::nullopt;
    prepared.source_digest = kept->source_digest;
    prepared.code_digest = kept->code_digest;
    return prepared;
}

}  // namespace

Result<files::Descriptor> lock_guard_cache(const fs::path& cache, int (*lock)(int, int)) {
    const fs::path path = cache / ".lock";
    files::Descriptor held(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!held.open()) return fail("locking {}: {}", path.string(), os_error_text(errno));
    while (lock(held.fd, LOCK_EX) != 0)
        if (errno != EINTR) return fail("locking {}: {}", path.string(), os_error_text(errno));
    return held;
}

namespace {

// Starts `program` to name the interpreter and compile the guard's program; the result, or why not.
Result<Compiled> compile_with(const std::string& program, const fs::path& program_file,
                              std::string_view source) {
    process::Command command;
    command.program = program;
    // Isolated (-I): no environment variable, user site or working directory takes part; no site files (-S).
    command.args = {"-I", "-S", "-c", std::string(kCompileProgram), program_file.string()};
    command.in = process::Stdio::Pipe;
    command.input = std::string(source);
    command.timeout = kCompileTimeout;
    auto done = process::run(command);
    if (!done) return fail(done.error().context(fmt::format("spawning {}", program)));
    if (done->timed_out) return fail("{} did not answer within {} s", program, kCompileTimeout.count());
    if (!done->status.success())
        return fail("{} {}: {}", program, done->status.describe(), text::trim(text::decode_lossy(done->err)));
    auto compiled = split_compiled(done->out);
    if (!compiled) return fail("{} gave no compiled program", program);
    return std::move(*compiled);
}

}  // namespace

Result<PreparedGuard> prepare_guard(const fs::path& home, std::string_view program, std::string_view python) {
    const fs::path cache = home / std::string(kGuardCacheName);
    const fs::path record = cache / std::string(kGuardInterpreterName);
    // An earlier run's interpreter and program, when both are still as they were: the usual case, no
    // interpreter started.
    auto resolved = recorded_interpreter(record);
    if (resolved)
        if (auto kept = kept_guard(cache, *resolved, program)) return std::move(*kept);

    TRY_CTX(files::create_dirs(cache), fmt::format("creating {}", cache.string()));
    files::Descriptor lock = TRY(lock_guard_cache(cache));
    // Another run may have done it while this one waited.
    resolved = recorded_interpreter(record);
    if (resolved)
        if (auto kept = kept_guard(cache, *resolved, program)) return std::move(*kept);

    const std::string name = program_name(program);
    const fs::path program_file = cache / (name + ".py");
    // The interpreter resolved before compiles a program it has not seen by its own path; else `python`,
    // as PATH finds it, names the interpreter it leads to.
    const std::string starter = resolved ? resolved->path.string() : std::string(python);
    auto compiled = compile_with(starter, program_file, program);
    if (!compiled) return fail(std::move(compiled.error()).context("resolving the guard's interpreter"));
    auto identity = identity_of(compiled->executable);
    if (!identity)
        return fail("resolving the guard's interpreter: {} named {}, which is not a file", starter,
                    compiled->executable);
    GuardInterpreter interpreter{compiled->executable, *identity, compiled->kind};

    TRY(files::write_file_atomic(program_file, program));
    PreparedGuard prepared{interpreter, program_file,          compiled->source_digest,
                           {},          compiled->code_digest, false};
    prepared.code = kept_code_path(cache, name, interpreter.kind);
    TRY(files::write_file_atomic(
        prepared.code,
        fmt::format("{} {}\n", compiled->source_digest, compiled->code_digest) + compiled->code));
    TRY(files::write_file_atomic(record, interpreter_record(interpreter)));
    return prepared;
}

}  // namespace velto::run
