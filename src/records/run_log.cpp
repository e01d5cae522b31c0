#include "records/run_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "records/json_scan.h"
#include "records/one_line.h"

namespace velto::records {

namespace {

constexpr std::string_view kTarget = "velto_cli::record";

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// The number of bytes of the log that are whole: all of them, or all but a character still being
// written at the end. None when the log is not UTF-8 for any other reason.
std::optional<std::size_t> whole_length(std::string_view log) {
    if (text::is_valid_utf8(log)) return log.size();
    std::size_t lead = log.size();
    std::size_t continuations = 0;
    while (lead > 0 && continuations < 3 && is_continuation(static_cast<unsigned char>(log[lead - 1]))) {
        --lead;
        ++continuations;
    }
    if (lead == 0) return std::nullopt;
    --lead;
    auto first = static_cast<unsigned char>(log[lead]);
    std::size_t needed = first >= 0xC2 && first <= 0xDF   ? 2
                         : first >= 0xE0 && first <= 0xEF ? 3
                         : first >= 0xF0 && first <= 0xF4 ? 4
                                                          : 0;
    if (needed == 0 || continuations + 1 >= needed) return std::nullopt;
    if (!text::is_valid_utf8(log.substr(0, lead))) return std::nullopt;
    return lead;
}

// The transcript, opened by the first line that is written to it and closed at the end of the turn.
struct Transcript {
    fs::path path;
    int fd = -1;

    ~Transcript() {
        if (fd >= 0) ::close(fd);
    }

    void append(std::string_view line) {
        if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return;
        std::string_view parts[2] = {line, "\n"};
        std::size_t index = 0;
        while (index < 2) {
            iovec vec[2];
            int count = 0;
            for (std::size_t i = index; i < 2; ++i)
                vec[count++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
            ssize_t written = ::writev(fd, vec, count);
            if (written < 0) {
                if (errno == EINTR) continue;
                return;  // this line is lost; the run goes on
            }
            auto left = static_cast<std::size_t>(written);
            while (index < 2 && left >= parts[index].size()) {
                left -= parts[index].size();
                ++index;
            }
            if (index < 2) parts[index].remove_prefix(left);
        }
    }
};

struct Block {
    std::optional<std::string> type;
    std::optional<std::string_view> text;
    std::optional<std::string_view> name;
    std::optional<std::string_view> input;
    std::optional<std::string_view> is_error;
};

Block read_block(std::string_view value) {
    Block block;
    scan::for_each_member(value, [&](const std::string& key, std::string_view member) {
        if (key == "type") block.type = scan::string_value(member);
        else if (key == "text") block.text = member;
        else if (key == "name") block.name = member;
        else if (key == "input") block.input = member;
        else if (key == "is_error") block.is_error = member;
    });
    return block;
}

// The blocks of an event's message content; none when the content is not an array.
std::optional<std::vector<Block>> content_blocks(std::string_view message) {
    auto content = scan::member(message, "content");
    if (!content || scan::kind_of(*content) != scan::Kind::Array) return std::nullopt;
    std::vector<Block> blocks;
    scan::for_each_element(*content, [&](std::string_view element) { blocks.push_back(read_block(element)); });
    return blocks;
}

std::string tool_use_summary(const std::string& name, const Block& block) {
    if (block.input) {
        constexpr std::string_view keys[] = {"file_path", "path", "command", "pattern"};
        std::optional<std::string_view> found[4];
        scan::for_each_member(*block.input, [&](const std::string& key, std::string_view value) {
            for (std::size_t i = 0; i < 4; ++i)
                if (key == keys[i]) found[i] = value;
        });
        for (const auto& value : found) {
            if (!value) continue;
            if (auto text = scan::string_value(*value)) return fmt::format("{} {}", name, one_line(*text, 100));
        }
    }
    return name;
}

std::optional<std::string> assistant_digest(std::string_view message) {
    auto blocks = content_blocks(message);
    if (!blocks) return std::nullopt;
    std::string joined;
    bool first = true;
    for (const Block& block : *blocks) {
        if (block.type != "text" || !block.text) continue;
        auto text = scan::string_value(*block.text);
        if (!text) continue;
        if (!first) joined += ' ';
        joined += *text;
        first = false;
    }
    if (!text::is_blank(joined)) return fmt::format("· {}", one_line(joined, 300));
    std::string summaries;
    for (const Block& block : *blocks) {
        if (block.type != "tool_use" || !block.name) continue;
        auto name = scan::string_value(*block.name);
        if (!name) continue;
        if (!summaries.empty()) summaries += ", ";
        summaries += tool_use_summary(*name, block);
    }
    if (summaries.empty()) return std::nullopt;
    return fmt::format("  {}", summaries);
}

std::optional<std::string> user_digest(std::string_view message) {
    auto blocks = content_blocks(message);
    if (!blocks) return std::nullopt;
    for (const Block& block : *blocks)
        if (block.type == "tool_result" && block.is_error == "true") return "  ! a tool call failed";
    return std::nullopt;
}

double number_or_zero(const json::Value& v) { return v.is_number() ? v.get<double>() : 0.0; }

std::uint64_t token_count(const json::Value& model, std::string_view key) {
    auto it = model.find(key);
    if (it == model.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void take_result(std::string_view line, double& cost_usd, std::string& final_text, Usage& usage) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return;
    const json::Value& event = *parsed;
    if (auto total = event.find("total_cost_usd"); total != event.end()) {
        cost_usd = number_or_zero(*total);
    } else if (auto cost = event.find("cost_usd"); cost != event.end()) {
        cost_usd = number_or_zero(*cost);
    } else {
        cost_usd = 0.0;
    }
    auto result = event.find("result");
    final_text = result != event.end() && result->is_string() ? result->get<std::string>() : std::string();
    usage = usage_from_result(event);
}

}  // namespace

fs::path run_log_path(const fs::path& run_dir) { return run_dir / "log.txt"; }
fs::path transcript_path(const fs::path& run_dir) { return run_dir / "transcript.jsonl"; }

void append_run_log(const fs::path& run_dir, std::string_view message) {
    log::info(kTarget, message);
    std::string line = fmt::format("[{}] {}\n", time::format_time_of_day(time::now()), message);
    (void)files::append_file(run_log_path(run_dir), line, 0666);
}

std::string read_run_log(const fs::path& run_dir) {
    auto text = files::read_file(run_log_path(run_dir));
    if (!text || !text::is_valid_utf8(*text)) return {};
    return std::move(*text);
}

std::pair<std::string, std::size_t> read_run_log_from(const fs::path& run_dir, std::size_t offset) {
    auto text = files::read_file(run_log_path(run_dir));
    if (!text) return {std::string(), 0};
    std::optional<std::size_t> length = whole_length(*text);
    if (!length) return {std::string(), 0};
    if (offset >= *length) return {std::string(), *length};
    std::size_t start = offset;
    while (start > 0 && is_continuation(static_cast<unsigned char>((*text)[start]))) --start;
    return {text->substr(start, *length - start), *length};
}

Usage usage_from_result(const json::Value& event) {
    Usage usage;
    if (!event.is_object()) return usage;
    auto models = event.find("modelUsage");
    if (models == event.end() || !models->is_object()) return usage;
    std::vector<std::pair<std::string, const json::Value*>> entries;
    for (const auto& [name, value] : models->items()) entries.emplace_back(name, &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : entries) {
        if (!value->is_object()) continue;
        usage.input_tokens = saturating_add(usage.input_tokens, token_count(*value, "inputTokens"));
        usage.output_tokens = saturating_add(usage.output_tokens, token_count(*value, "outputTokens"));
        usage.cache_read_tokens = saturating_add(usage.cache_read_tokens, token_count(*value, "cacheReadInputTokens"));
        usage.cache_creation_tokens =
            saturating_add(usage.cache_creation_tokens, token_count(*value, "cacheCreationInputTokens"));
        if (auto cost = value->find("costUSD"); cost != value->end()) usage.list_usd += number_or_zero(*cost);
    }
    return usage;
}

Result<StreamEnd> read_turn_stream(process::LineReader& reader, const fs::path& transcript,
                                   const fs::path& run_dir, double& cost_usd, std::string& final_text,
                                   Usage& usage, std::optional<std::chrono::steady_clock::time_point> deadline) {
    Transcript out{transcript};
    for (;;) {
        process::ReadResult read = TRY(process::read_line(reader, deadline));
        if (read.status == process::ReadStatus::End) return StreamEnd::Ended;
        if (read.status == process::ReadStatus::TimedOut) return StreamEnd::TimedOut;
        std::string_view line = read.line;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        if (text::is_blank(line)) continue;

        out.append(line);

        if (!scan::is_json(line)) continue;
        std::optional<std::string> type;
        std::optional<std::string_view> message;
        scan::for_each_member(line, [&](const std::string& key, std::string_view value) {
            if (key == "type") type = scan::string_value(value);
            else if (key == "message") message = value;
        });
        if (!type) continue;
        std::optional<std::string> digest;
        if (*type == "assistant" && message) digest = assistant_digest(*message);
        else if (*type == "user" && message) digest = user_digest(*message);
        if (digest) append_run_log(run_dir, *digest);
        if (*type == "result") take_result(line, cost_usd, final_text, usage);
    }
}

}  // namespace velto::records
