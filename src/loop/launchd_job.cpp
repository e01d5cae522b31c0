/*
 * Builds the per-user launchd property list that runs this executable with the `daemon` argument,
 * writes it under the user's LaunchAgents folder and returns shell hints for loading it.
 * install_launchd_job takes HOME and the executable path from the injected inputs or the process,
 * renders the text with launchd_plist_text, writes it and hands back launchd_install_hints.
 * Nothing here calls launchctl.
 */
#include "loop/launchd_job.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/files.h"
#include "base/text.h"

namespace velto::loop {

namespace fs = std::filesystem;

// `home_env` is the user's HOME value, not the velto home used for the log.
fs::path launchd_plist_path(std::string_view home_env) {
    return fs::path(std::string(home_env)) / "Library" / "LaunchAgents" /
           fmt::format("{}.plist", kLaunchdLabel);
}

fs::path daemon_log_path(const fs::path& home) {
    return home / "daemon.log";
}

// Quotes are left alone because every value escaped here lands in element content, never in an
// attribute.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string launchd_plist_text(std::string_view executable, std::string_view daemon_log,
                               std::string_view home_env) {
    std::string log = xml_escape(daemon_log);
    // The job gets this PATH as its environment, with directories under the user's home first and
    // the system directories last. The HOME value is escaped too, since it is spliced into the
    // XML.
    std::string path_value = xml_escape(fmt::format(
        "{0}/.cargo/bin:{0}/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin", home_env));
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out +=
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    out += "<plist version=\"1.0\">\n";
    out += "<dict>\n";
    out += fmt::format("  <key>Label</key><string>{}</string>\n", kLaunchdLabel);
    out += "  <key>ProgramArguments</key>\n";
    out += "  <array>\n";
    out += fmt::format("    <string>{}</string>\n", xml_escape(executable));
    out += "    <string>daemon</string>\n";
    out += "  </array>\n";
    // RunAtLoad starts the daemon when the job is loaded, and KeepAlive has launchd restart it
    // whenever it exits.
    out += "  <key>RunAtLoad</key><true/>\n";
    out += "  <key>KeepAlive</key><true/>\n";
    // Output and errors both go to the one log file.
    out += fmt::format("  <key>StandardOutPath</key><string>{}</string>\n", log);
    out += fmt::format("  <key>StandardErrorPath</key><string>{}</string>\n", log);
    out += "  <key>EnvironmentVariables</key>\n";
    out += "  <dict>\n";
    out += fmt::format("    <key>PATH</key><string>{}</string>\n", path_value);
    out += "  </dict>\n";
    out += "</dict>\n";
    out += "</plist>\n";
    return out;
}

std::string launchd_install_hints(const fs::path& plist, const fs::path& daemon_log) {
    std::string out;
    out += fmt::format("wrote {}\n", plist.string());
    out += "(re)load it:\n";
    // The bootout's errors are discarded so the same two lines work whether or not the job is
    // already loaded.
    out += fmt::format("  launchctl bootout gui/$(id -u)/{} 2>/dev/null; \\\n", kLaunchdLabel);
    out += fmt::format("  launchctl bootstrap gui/$(id -u) {}\n", text::shell_word(plist.string()));
    out += fmt::format("unload it:  launchctl bootout gui/$(id -u)/{}\n", kLaunchdLabel);
    out += fmt::format("log:        {}\n", daemon_log.string());
    return out;
}

Result<std::string> current_executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error::msg(ec.message()).context("resolving the velto binary path"));
    return text::decode_lossy(exe.string());
}

Result<std::string> install_launchd_job(const fs::path& home, const LaunchdInputs& inputs) {
    // When set, the injected inputs replace the environment and the executable lookup. An unset
    // HOME stops here, before anything is written.
    auto home_env = inputs.home_env ? inputs.home_env() : env::getenv_text("HOME");
    if (!home_env) return fail("HOME is unset");
    auto executable = inputs.executable ? inputs.executable() : current_executable_path();
    if (!executable) return fail(executable.error());

    fs::path log = daemon_log_path(home);
    // The log path comes from the velto home, while the plist location comes from HOME, so the two
    // may lie in unrelated directories.
    std::string text = launchd_plist_text(*executable, log.string(), *home_env);
    fs::path plist = launchd_plist_path(*home_env);
    // The job file lies outside the home, among the user's other agents: the usual bits.
    TRY(files::create_dirs(plist.parent_path(), 0777));
    TRY(files::write_file(plist, text, 0666));
    return launchd_install_hints(plist, log);
}

}  // namespace velto::loop
