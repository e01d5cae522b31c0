#pragma once
// The logger pointed at a file for a test.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "support/support.h"

namespace velto::testing {

// Points the logger at a file for the life of the object (plain lines, everything from info up).
struct LogCapture {
    TempDir dir;
    fs::path file = dir / "log.txt";
    int fd = -1;
    LogCapture() {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        log::init(log::Filter{{log::Directive{"", log::Level::Info}}}, false, fd);
    }
    ~LogCapture() {
        log::init(log::Filter{{log::Directive{"", log::Level::Info}}}, false, 1);
        ::close(fd);
    }
    std::string text() const { return read_text(file); }
    bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string all = text();
        std::size_t start = 0;
        while (start < all.size()) {
            auto end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    std::size_t count(const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& line : lines())
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }
};

}  // namespace velto::testing
