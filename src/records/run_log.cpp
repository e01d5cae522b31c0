#include "records/run_log.h"

#include <cmath>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/line_worker.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "records/json_scan.h"
#include "records/one_line.h"

namespace velto::records {

namespace {

constexpr std::string_view kTarget = "velto_cli::record";

// The labels of the runs that have one, by run id.
struct Labels {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> by_run;
};

Labels& labels() {
    static Labels* all = new Labels();  // never destroyed: a run may still log while the program ends
    return *all;
}

std::string labelled(const fs::path& run_dir, std::string_view message) {
    std::string line = run_log_label(run_dir);
    line += message;
    return line;
}

// A file appended to during one turn: opened by the first write (created private), kept
// open until the turn's reading ends. Each write is whole or absent; a failure loses only what was being
// written, and the first one is logged with its cause.
struct Appender {
    fs::path path;
    files::Descriptor file;
    bool warned = false;

    void failed(int error) {
        if (warned) return;
        warned = true;
        log::warn(kTarget, fmt::format("could not write {}: {} — lines are missing from it", path.string(),
                                       os_error_text(error)));
    }

    bool opened() {
        if (!file.open()) {
            file = files::Descriptor(
                ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, files::private_file_mode));
            if (!file.open()) failed(errno);
        }
        return file.open();
    }

    void write(std::string_view bytes) {
        if (bytes.empty() || !opened()) return;
        const std::string_view pieces[] = {bytes};
        if (int error = files::append_whole(file.fd, pieces)) failed(error);
    }

    // Writes the pieces in order, as few calls as the system allows.
    void write_all(const std::vector<iovec>& pieces) {
        if (pieces.empty() || !opened()) return;
        std::vector<std::string_view> views;
        views.reserve(pieces.size());
        for (const iovec& piece : pieces)
            views.emplace_back(static_cast<const char*>(piece.iov_base), piece.iov_len);
        if (int error = files::append_whole(file.fd, views)) failed(error);
    }
};

// The most log and transcript text held back while the stream keeps coming.
constexpr std::size_t kLogBatch = 64 * 1024;
constexpr std::size_t kTranscriptBatch = 512 * 1024;

// From this many bytes of lines read without a pause, the lines are handled on a second thread.
constexpr std::size_t kWorkerBurst = 256 * 1024;

// Logged once per run, at the first stream line that holds bytes that are not UTF-8.
constexpr std::string_view kInvalidUtf8Warning =
    "claude's output held invalid UTF-8 — each bad sequence is read as U+FFFD";

// From this length on a stream line is first read without checking its strings.
constexpr std::size_t kLongLine = 4096;

// Transcript lines read but not yet written: pieces of the reader's buffer (adjacent lines joined into one
// piece), written before the buffer moves.
struct PendingLines {
    std::vector<iovec> pieces;
    std::size_t bytes = 0;

    // A line as it lies in the buffer; `feed_follows` when its own line feed comes right after it there.
    // A line that starts where the last piece ends extends that piece.
    void add(std::string_view line, bool feed_follows) {
        static char line_feed = '\n';
        char* begin = const_cast<char*>(line.data());
        bytes += line.size() + 1;
        const bool joins = !pieces.empty() && pieces.back().iov_base != &line_feed &&
                           static_cast<char*>(pieces.back().iov_base) + pieces.back().iov_len == begin;
        if (joins) {
            pieces.back().iov_len += line.size();
        } else {
            pieces.push_back(iovec{begin, line.size()});
        }
        if (feed_follows) {
            ++pieces.back().iov_len;
        } else {
            pieces.push_back(iovec{&line_feed, 1});
        }
    }

    void write_to(Appender& file) {
        file.write_all(pieces);
        pieces.clear();
        bytes = 0;
    }
};

// Appends "[HH:MM:SS] message" and a line feed.
void append_log_line(std::string& lines, std::string_view message) {
    // The clock's text changes once a second: a burst of lines formats it once.
    thread_local std::chrono::seconds stamped_second{-1};
    thread_local std::string stamp;
    const time::TimePoint now = time::now();
    const auto second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    if (second != stamped_second) {
        stamp = time::format_time_of_day(now);
        stamped_second = second;
    }
    lines += '[';
    lines += stamp;
    lines += "] ";
    lines += message;
    lines += '\n';
}

std::string log_line(std::string_view message) {
    std::string line;
    append_log_line(line, message);
    return line;
}

std::string tool_use_summary(const std::string& name, const scan::Block& block) {
    if (block.has_input) {
        for (const auto& value : block.input_keys) {
            if (!value) continue;
            if (auto text = scan::string_value(*value)) return name + " " + one_line(*text, 100);
        }
    }
    return name;
}

std::optional<std::string> assistant_digest(const std::vector<scan::Block>& blocks) {
    std::string joined;
    bool first = true;
    for (const scan::Block& block : blocks) {
        if (block.type != "text" || !block.text) continue;
        auto text = scan::string_value(*block.text);
        if (!text) continue;
        if (!first) joined += ' ';
        joined += *text;
        first = false;
    }
    if (!text::is_blank(joined)) return "· " + one_line(joined, 300);
    std::string summaries;
    for (const scan::Block& block : blocks) {
        if (block.type != "tool_use" || !block.name) continue;
        auto name = scan::string_value(*block.name);
        if (!name) continue;
        if (!summaries.empty()) summaries += ", ";
        summaries += tool_use_summary(*name, block);
    }
    if (summaries.empty()) return std::nullopt;
    return "  " + summaries;
}

std::optional<std::string> user_digest(const std::vector<scan::Block>& blocks) {
    for (const scan::Block& block : blocks)
        if (block.type == "tool_result" && block.is_error == "true") return "  ! a tool call failed";
    return std::nullopt;
}

// A cost in dollars: a finite, non-negative number, else 0 (a run's cost only grows).
double number_or_zero(const json::Value& v) {
    if (!v.is_number()) return 0.0;
    double value = v.get<double>();
    return std::isfinite(value) && value >= 0.0 ? value : 0.0;
}

std::uint64_t token_count(const json::Value& model, std::string_view key) {
    auto it = model.find(key);
    if (it == model.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

void take_result(std::string_view line, double& cost_usd, std::string& final_text, Usage& usage) {
    auto parsed = json::parse_lossy(line);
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

// Tool-use blocks among an assistant message's blocks.
std::uint32_t tool_uses(const std::vector<scan::Block>& blocks) {
    std::uint32_t count = 0;
    for (const scan::Block& block : blocks)
        if (block.type == "tool_use") ++count;
    return count;
}

// The most of a line that is not an event kept for the turn's result.
constexpr std::size_t kPlainOutputChars = 500;

// Digests one non-blank stream line: a log line into `log_lines`, a result event into the slots.
void digest_line(std::string_view line, std::string& log_lines, std::string& logger_lines,
                 std::string_view label, TurnResult& result) {
    // Only objects carry a type; anything else (JSON or not) gives no digest and no result. On a long line
    // the strings' content is checked only when the line has something to say: without a digest or a
    // result the line leaves nothing but its transcript line, valid or not. A short line is read checked
    // at once (reading it twice would cost more than it saves).
    const bool long_line = line.size() > kLongLine;
    std::optional<scan::Event> event = long_line ? scan::scan_event_unchecked(line) : scan::scan_event(line);
    if (!event) {
        // Not JSON at all: an assistant that failed before it could stream says why this way.
        result.plain_output =
            text::take_chars(text::decode_lossy(line.substr(0, 4 * kPlainOutputChars)), kPlainOutputChars);
        return;
    }
    if (!event->type) return;
    std::optional<std::string> type = scan::string_value(*event->type);
    if (!type) return;
    std::optional<std::string> digest;
    std::uint32_t tools = 0;
    if (*type == "assistant" && event->content) {
        digest = assistant_digest(*event->content);
        tools = tool_uses(*event->content);
    } else if (*type == "user" && event->content) {
        digest = user_digest(*event->content);
    }
    if (!digest && *type != "result") return;
    if (long_line && !scan::scan_event(line)) return;  // on a valid line both readings give the same event
    result.tool_calls += tools;
    if (digest) {
        if (label.empty()) {
            log::defer(logger_lines, log::Level::Info, kTarget, *digest);
        } else {
            log::defer(logger_lines, log::Level::Info, kTarget, std::string(label) + *digest);
        }
        append_log_line(log_lines, *digest);
    }
    if (*type == "result") take_result(line, result.cost_usd, result.final_text, result.usage);
}

}  // namespace

fs::path run_log_path(const fs::path& run_dir) {
    return run_dir / kRunLogFile;
}
fs::path transcript_path(const fs::path& run_dir) {
    return run_dir / kTranscriptFile;
}

RunLogLabel::RunLogLabel(const fs::path& run_dir, std::string_view label)
    : run_id(run_dir.filename().string()) {
    Labels& all = labels();
    std::lock_guard lock(all.mutex);
    all.by_run[run_id] = fmt::format("{} ", label);
}

RunLogLabel::~RunLogLabel() {
    Labels& all = labels();
    std::lock_guard lock(all.mutex);
    all.by_run.erase(run_id);
}

std::string run_log_label(const fs::path& run_dir) {
    Labels& all = labels();
    std::lock_guard lock(all.mutex);
    if (all.by_run.empty()) return {};
    auto found = all.by_run.find(run_dir.filename().string());
    return found == all.by_run.end() ? std::string() : found->second;
}

namespace {

// Appends one line to the run's log. The line has gone to the logger already, so a failure loses it only
// from the file; the first failure for a run's log in this process is said, with its cause.
void append_log_file(const fs::path& run_dir, std::string_view message) {
    auto appended = files::append_file(run_log_path(run_dir), log_line(message));
    if (appended) return;
    static std::mutex mutex;
    static std::set<fs::path> warned;
    {
        std::lock_guard lock(mutex);
        if (!warned.insert(run_dir).second) return;
    }
    log::warn(kTarget, fmt::format("could not write {}: {} — lines are missing from it",
                                   run_log_path(run_dir).string(), appended.error().render()));
}

}  // namespace

void append_run_log(const fs::path& run_dir, std::string_view message) {
    log::info(kTarget, labelled(run_dir, message));
    append_log_file(run_dir, message);
}

void append_run_warning(const fs::path& run_dir, std::string_view message) {
    log::warn(kTarget, labelled(run_dir, message));
    append_log_file(run_dir, message);
}

std::string read_run_log(const fs::path& run_dir) {
    auto text = files::read_file(run_log_path(run_dir));
    if (!text) return {};
    // Every line ends with its line feed: a last piece without one was cut short by a process killed
    // while writing it, and is not read.
    text->resize(text->rfind('\n') + 1);
    if (!text::is_valid_utf8(*text)) return {};
    return std::move(*text);
}

LogChunk read_run_log_chunk(const fs::path& run_dir, std::size_t offset, std::size_t limit) {
    LogChunk chunk;
    chunk.next = offset;
    limit = std::max<std::size_t>(limit, 4);  // room for one whole character
    int fd = ::open(run_log_path(run_dir).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return chunk;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return chunk;
    }
    const auto length = static_cast<std::size_t>(info.st_size);
    if (offset >= length) {
        ::close(fd);
        chunk.next = length;
        return chunk;
    }
    // Up to three bytes before the offset, to find the start of a character the offset falls inside.
    const std::size_t back = std::min<std::size_t>(offset, 3);
    const std::size_t from = offset - back;
    // One byte past the limit too, to see whether the limit falls inside a character.
    const std::size_t want = std::min(length - from, back + limit + 1);
    std::string bytes(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    if (got <= back) return chunk;

    const std::size_t start = text::char_start(bytes, back);

    std::size_t end = got;
    const bool limited = got > back + limit;
    if (limited) {
        // Cut in front of the character the limit falls inside (bytes that are not UTF-8 are cut anywhere).
        end = back + limit;
        const std::string_view from_start(bytes.data() + start, end + 1 - start);
        const std::size_t cut = text::char_start(from_start, end - start);
        if (cut > 0 && !text::is_continuation(static_cast<unsigned char>(from_start[cut]))) end = start + cut;
    } else {
        // At the end of the log: a character still being written waits for the next call.
        end -= text::incomplete_tail(std::string_view(bytes.data() + start, end - start));
    }
    if (end <= start) return chunk;  // nothing whole yet past the offset
    std::string_view piece(bytes.data() + start, end - start);
    chunk.text = text::is_valid_utf8(piece) ? std::string(piece) : text::decode_lossy(piece);
    chunk.next = from + end;
    chunk.more = limited;
    return chunk;
}

Usage usage_from_result(const json::Value& event) {
    Usage usage;
    if (!event.is_object()) return usage;
    auto models = event.find("modelUsage");
    if (models == event.end() || !models->is_object()) return usage;
    std::vector<std::pair<std::string, const json::Value*>> entries;
    for (const auto& [name, value] : models->items()) entries.emplace_back(name, &value);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : entries) {
        if (!value->is_object()) continue;
        usage.input_tokens = saturating_add(usage.input_tokens, token_count(*value, "inputTokens"));
        usage.output_tokens = saturating_add(usage.output_tokens, token_count(*value, "outputTokens"));
        usage.cache_read_tokens =
            saturating_add(usage.cache_read_tokens, token_count(*value, "cacheReadInputTokens"));
        usage.cache_creation_tokens =
            saturating_add(usage.cache_creation_tokens, token_count(*value, "cacheCreationInputTokens"));
        if (auto cost = value->find("costUSD"); cost != value->end())
            usage.list_usd = saturating_add(usage.list_usd, number_or_zero(*cost));
    }
    return usage;
}

Result<StreamEnd> read_turn_stream(process::LineReader& reader, const fs::path& transcript,
                                   const fs::path& run_dir, TurnResult& result,
                                   std::optional<std::chrono::steady_clock::time_point> deadline,
                                   StreamNotes* notes) {
    // Lines are not copied out of the reader: the lines read (`batch`, and those handed to the worker) and
    // the transcript's pieces not yet written (`pending`) are views into the reader's buffer,
    // `reader.buffer`. A view stays valid until the next `fill_line_buffer` for which `fill_keeps_lines`
    // said false just before it; so before such a fill every line read is handled (`settle`) and every
    // pending piece written. A line that is not UTF-8 is decoded into a string of its own and written
    // at once, before `handle` returns. The log lines are copies and may wait across any fill.
    StreamNotes own_notes;
    if (!notes) notes = &own_notes;
    Appender out{transcript, {}};
    Appender log_file{run_log_path(run_dir), {}};
    PendingLines pending;      // transcript lines not yet written
    std::string pending_log;   // log file lines not yet written
    std::string logger_lines;  // the logger's lines not yet written
    const std::string label = run_log_label(run_dir);
    auto flush_logs = [&] {
        log_file.write(pending_log);
        pending_log.clear();
        log::write_deferred(logger_lines);
    };
    auto digest = [&](std::string_view line) { digest_line(line, pending_log, logger_lines, label, result); };
    // One line as it lies in the reader's buffer, with its line feed when one follows it there.
    auto handle = [&](std::string_view line) {
        bool feed_follows = !line.empty() && line.back() == '\n';
        if (feed_follows) line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            feed_follows = false;
        }
        if (!text::is_valid_utf8(line)) {
            // Rare: the line is read with U+FFFD in place of each bad sequence, and that is what the
            // transcript keeps. It goes out at once, after the lines before it.
            if (!notes->invalid_utf8) {
                notes->invalid_utf8 = true;
                log::defer(logger_lines, log::Level::Warn, kTarget, label + std::string(kInvalidUtf8Warning));
                append_log_line(pending_log, kInvalidUtf8Warning);
            }
            std::string decoded = text::decode_lossy(line);
            digest(decoded);
            pending.write_to(out);
            decoded += '\n';
            out.write(decoded);
            return;
        }
        if (text::is_blank(line)) return;
        digest(line);
        pending.add(line, feed_follows);
    };
    // A burst of lines is handled on a second thread while this one reads on. The transcript and log lines
    // not yet written, the result and the notes are then the worker's until it is drained; meanwhile it
    // writes them itself once a batch's size has gathered.
    line_worker::LineWorker worker(handle, [&] {
        if (pending.bytes >= kTranscriptBatch) pending.write_to(out);
        if (pending_log.size() >= kLogBatch) flush_logs();
    });
    std::vector<std::string_view> batch;  // lines read, not yet handled
    std::size_t batch_bytes = 0;
    // Every line read is handled when this returns: by the worker when it runs, else here.
    auto settle = [&] {
        if (worker.started()) {
            worker.submit(batch);
            worker.drain();
        } else {
            for (std::string_view line : batch) handle(line);
            batch.clear();
        }
        batch_bytes = 0;
    };
    auto flush = [&] {
        settle();
        pending.write_to(out);
        flush_logs();
    };
    for (;;) {
        while (std::optional<std::string_view> taken = process::take_buffered_line(reader)) {
            std::string_view line = *taken;
            const char* buffer_end = reader.buffer.data() + reader.buffer.size();
            if (line.data() + line.size() < buffer_end) line = {line.data(), line.size() + 1};
            batch.push_back(line);
            batch_bytes += line.size();
            if (batch_bytes >= kWorkerBurst) {
                worker.submit(batch);
                batch_bytes = 0;
            }
        }
        // While more of the stream is already at hand, lines may wait to be handled (gathering into a
        // burst, or while the worker is at them) and the transcript and log lines to be written (a burst
        // costs a few writes, not one a read), never past a batch's size, never into a read that may wait
        // for the child, and never past a read after which their views are no longer valid (above).
        std::optional<bool> ready;
        auto input_ready = [&] {
            if (!ready) ready = process::input_ready(reader);
            return *ready;
        };
        const bool keeps_lines = process::fill_keeps_lines(reader);
        bool settled = true;
        if (!batch.empty() || worker.started()) {
            settled = !keeps_lines || !input_ready();
            if (settled) settle();
        }
        if (settled) {
            if (!pending.pieces.empty() &&
                (pending.bytes >= kTranscriptBatch || !keeps_lines || !input_ready()))
                pending.write_to(out);
            if ((!pending_log.empty() || !logger_lines.empty()) &&
                (pending_log.size() >= kLogBatch || !input_ready()))
                flush_logs();
        }
        auto filled = process::fill_line_buffer(reader, deadline);
        if (!filled || *filled != process::ReadStatus::Line) flush();
        if (!filled) return fail(std::move(filled.error()));
        if (*filled == process::ReadStatus::TimedOut) return StreamEnd::TimedOut;
        if (*filled == process::ReadStatus::End && reader.start >= reader.buffer.size())
            return StreamEnd::Ended;
    }
}

}  // namespace velto::records
