#include "git/config_listing.h"

#include "base/text.h"

namespace velto::git {

std::vector<ConfigEntry> config_entries(std::string_view listing) {
    std::vector<ConfigEntry> entries;
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = listing.find('\0', at);
        if (end == std::string_view::npos) end = listing.size();
        std::string_view entry = listing.substr(at, end - at);
        at = end + 1;
        std::size_t split = entry.find('\n');
        if (split == std::string_view::npos)
            entries.push_back({entry, std::nullopt});
        else
            entries.push_back({entry.substr(0, split), entry.substr(split + 1)});
    }
    return entries;
}

Result<std::optional<std::string>> config_lookup(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& args, const GitEnv& env) {
    std::vector<std::string> full{"config"};
    full.insert(full.end(), args.begin(), args.end());
    auto output = TRY(run_git_output(dir, full, env));
    if (output.status.success()) return std::optional(text::decode_lossy(output.out));
    if (output.status.code == 1) return std::optional<std::string>();
    return std::unexpected(git_failure(full, text::trim(text::decode_lossy(output.err))));
}

Status config_readable(const std::filesystem::path& dir, const GitEnv& env) {
    TRY(run_git(dir, {"config", "--list"}, env));
    return {};
}

}  // namespace velto::git
