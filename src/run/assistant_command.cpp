/*
 * Builds the child-process description for one unattended assistant turn. assistant_command
 * resolves the settings file inside the clone, takes the argument list from assistant_args and the
 * environment edits from assistant_env_edits, and pipes all three standard streams.
 */
#include "run/assistant_command.h"

#include <algorithm>

#include <fmt/format.h>

namespace velto::run {

std::vector<process::EnvEdit> assistant_env_edits() {
    return {{"ANTHROPIC_API_KEY", std::nullopt}, {"ANTHROPIC_AUTH_TOKEN", std::nullopt}};
}

std::vector<std::string> assistant_args(const std::filesystem::path& settings_file,
                                        std::string_view system_prompt, std::string_view model,
                                        double remaining_budget_usd) {
    // A negative remaining budget is clamped to zero, and the value is written with two decimals:
    // -0.5 gives "0.00" and 1.234 gives "1.23".
    return {
        "-p",
        "--output-format",
        "stream-json",
        "--verbose",
        "--permission-mode",
        "bypassPermissions",
        "--settings",
        settings_file.string(),
        "--append-system-prompt",
        std::string(system_prompt),
        "--model",
        std::string(model),
        "--max-budget-usd",
        fmt::format("{:.2f}", std::max(remaining_budget_usd, 0.0)),
        "--disallowed-tools",
        "AskUserQuestion",
        "ExitPlanMode",
    };
}

process::Command assistant_command(std::string_view claude_bin, const std::filesystem::path& clone_dir,
                                   std::string_view system_prompt, std::string_view model,
                                   double remaining_budget_usd) {
    process::Command command;
    command.program = std::string(claude_bin);
    // The assistant runs inside the clone, so the settings file is named by its full path.
    std::filesystem::path settings = clone_dir / ".claude" / "settings.local.json";
    // If absolute() fails, the joined path is kept as it stands, so a relative clone_dir then
    // gives a relative settings path.
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(settings, ec);
    if (!ec) settings = full;
    command.args = assistant_args(settings, system_prompt, model, remaining_budget_usd);
    command.cwd = clone_dir;
    command.env = assistant_env_edits();
    command.in = process::Stdio::Pipe;
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    return command;
}

}  // namespace velto::run
