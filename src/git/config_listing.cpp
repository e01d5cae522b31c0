#include "git/config_listing.h"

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

}  // namespace velto::git
