/*
 * Readies the process before arguments are read, turns the worker-threads variable into a thread
 * count, and formats the one line that reports a failed command. reopen_closed_std_streams is
 * meant to run first, before anything else can open a file.
 */
#include "commands/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/text.h"
#include "cli/parser.h"

namespace velto::commands {

void reopen_closed_std_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a failed F_GETFD with EBADF means the descriptor is closed. An open descriptor, or
        // a failure for any other reason, is left as it is.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open returns the lowest free descriptor. Lower ones were handled on earlier passes, so
        // this usually lands on fd itself; dup2 covers the case where it does not.
        int opened = open("/dev/null", O_RDWR);
        if (opened < 0) continue;
        if (opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

Result<std::size_t> worker_count(std::optional<std::string_view> value, std::size_t processors) {
    // A processor count of 0 still yields one worker.
    if (!value) return processors > 0 ? processors : 1;
    auto count = cli::parse_unsigned(*value, std::numeric_limits<std::size_t>::max());
    // A parse failure and an explicit 0 are both rejected. The message shows the value through
    // decode_lossy, so bytes that are not valid text can still be printed.
    if (!count || *count == 0) {
        return fail("{} must be a whole number above 0, not \"{}\"", worker_threads_variable,
                    text::decode_lossy(*value));
    }
    return static_cast<std::size_t>(*count);
}

std::string error_line(const Error& error) {
    return "error: " + error.render() + "\n";
}

}  // namespace velto::commands
