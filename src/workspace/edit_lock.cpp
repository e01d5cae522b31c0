#include "workspace/edit_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "workspace/layout.h"

namespace velto::workspace {

std::filesystem::path edit_lock_path(const std::filesystem::path& home, std::string_view file_name) {
    return locks_dir(home) / fmt::format(".{}.lock", file_name);
}

Result<files::Descriptor> lock_for_edit(const std::filesystem::path& home, std::string_view file_name) {
    auto path = edit_lock_path(home, file_name);
    auto take = [&]() -> Result<files::Descriptor> {
        // locks/ alone is made here: a home that does not exist is not created behind the caller's back.
        if (::mkdir(path.parent_path().c_str(), 0777) != 0 && errno != EEXIST)
            return fail(os_error_text(errno));
        return files::lock_exclusive(path);
    };
    return with_context(take(), fmt::format("locking {}", path.string()));
}

Status refuse_write_protected(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    bool refused = (st.st_mode & 0222) == 0;
    if (!refused && ::access(path.c_str(), W_OK) != 0)
        refused = errno == EACCES || errno == EPERM || errno == EROFS;
    if (!refused) return {};
    return fail("{} is write-protected — velto leaves it as it is; make it writable to let velto change it",
                path.string());
}

Status replace_home_file(const std::filesystem::path& path, std::string_view text) {
    TRY(refuse_write_protected(path));
    return files::replace_file(path, text);
}

}  // namespace velto::workspace
