// Process start: standard streams, the worker count, SIGPIPE, the logger, the command line, the command.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/keeper.h"
#include "base/log.h"
#include "base/process.h"
#include "base/signals.h"
#include "cli/command_line.h"
#include "commands/dispatch.h"
#include "commands/output.h"
#include "commands/startup.h"

namespace {

// Statuses 1 and 2 belong to failed commands and rejected command lines.
constexpr int refused_to_start = 3;

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velto;

    // Started as the keeper of one child of a run: nothing else of the program runs.
    if (argc > 1 && argv[1] == process::kKeeperArgument) process::keeper_main(argc, argv);

    commands::reopen_closed_std_streams();

    // The assistant and the gate start under a keeper: this same program, as the system names it. Without
    // one (macOS, a Linux without child subreapers) they run in process groups of their own.
    if (process::subreapers_supported() && ::access("/proc/self/exe", X_OK) == 0)
        process::set_keeper_program("/proc/self/exe");

    const char* workers_value = std::getenv(std::string(commands::worker_threads_variable).c_str());
    auto workers =
        commands::worker_count(workers_value ? std::optional<std::string_view>(workers_value) : std::nullopt,
                               process::available_processors());
    if (!workers) {
        commands::print_err("velto: refusing to start: " + workers.error().render() + "\n");
        finish(refused_to_start);
    }

    // A reader that goes away ends the program quietly, even when the parent left SIGPIPE blocked.
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);

    // A write past the file-size limit fails with EFBIG, which the writer handles (an append is cut back,
    // a failure is reported), instead of ending the program midway. Children get the default back.
    signal(SIGXFSZ, SIG_IGN);

    // An assistant or a gate runs in its own process group, out of reach of a terminal's Ctrl-C: when a
    // signal ends the program, their groups end with it.
    signals::end_children_with_program();

    log::init_from_env();
    log::debug("velto", "starting", {{"workers", std::to_string(*workers)}});

    cli::Cli command_line = cli::parse_command_line(argc, argv);
    Status result = commands::dispatch(std::move(command_line));
    if (!result) {
        std::fflush(stdout);
        commands::print_err(commands::error_line(result.error()));
        finish(1);
    }
    finish(0);
}
