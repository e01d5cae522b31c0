#pragma once
// The per-user launchd job that starts the daemon at login and keeps it alive: its property list in
// ~/Library/LaunchAgents and the launchctl commands that load and unload it. Nothing here loads the job.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::loop {

inline constexpr std::string_view kLaunchdLabel = "com.halvorix.velto";

// $HOME/Library/LaunchAgents/com.halvorix.velto.plist
std::filesystem::path launchd_plist_path(std::string_view home_env);

// home/daemon.log, where launchd sends the daemon's output.
std::filesystem::path daemon_log_path(const std::filesystem::path& home);

// "&", "<" and ">" as XML entities; every other byte as it is.
std::string xml_escape(std::string_view text);

// The property list's text for the executable, the daemon log and the value of HOME.
std::string launchd_plist_text(std::string_view executable, std::string_view daemon_log,
                               std::string_view home_env);

// The lines printed after the file is written.
std::string launchd_install_hints(const std::filesystem::path& plist,
                                  const std::filesystem::path& daemon_log);

// The path of the running executable, as text (bytes that are not UTF-8 replaced).
Result<std::string> current_executable_path();

struct LaunchdInputs {
    std::function<std::optional<std::string>()> home_env;  // empty: HOME (none when unset or not UTF-8)
    std::function<Result<std::string>()> executable;       // empty: current_executable_path
};

// Writes the property list (creating ~/Library/LaunchAgents) and gives the hints to print.
Result<std::string> install_launchd_job(const std::filesystem::path& home, const LaunchdInputs& inputs = {});

}  // namespace velto::loop
