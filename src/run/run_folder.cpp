#include "run/run_folder.h"

#include <string>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::run {

namespace {

// One of the folder's files or seals, by its name in lower case.
bool is_own_file(std::string_view lower) {
    for (std::string_view file : kRunFolderFiles)
        if (lower == file) return true;
    if (!lower.starts_with(kSealPrefix)) return false;
    for (std::string_view suffix : kSealSuffixes)
        if (lower.size() > kSealPrefix.size() + suffix.size() && lower.ends_with(suffix)) return true;
    return false;
}

}  // namespace

bool is_run_folder_name(std::string_view name) {
    const std::string folded = text::lower_for_ascii_needles(name);
    const std::string_view lower = folded;
    if (is_own_file(lower)) return true;
    // The temporary files a file is written through before it is renamed into place: `<file>.tmp.…` and
    // `.<file>.tmp.…`.
    constexpr std::string_view tmp = ".tmp.";
    for (std::size_t at = lower.find(tmp); at != std::string_view::npos; at = lower.find(tmp, at + 1)) {
        std::string_view file = lower.substr(0, at);
        if (is_own_file(file) || (file.starts_with('.') && is_own_file(file.substr(1)))) return true;
    }
    return false;
}

std::optional<std::string> run_folder_clash(std::string_view repo) {
    if (!is_run_folder_name(repo)) return std::nullopt;
    return fmt::format(
        "every run's folder holds a file of its own named `{}`, where the run's clone of the repository "
        "would go",
        repo);
}

}  // namespace velto::run
