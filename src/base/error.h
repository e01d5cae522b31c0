#pragma once
// Errors are values. An Error holds a chain of messages, outermost context first, down to the root
// cause; it renders as the chain joined with ": ".

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velto {

struct Error {
    std::vector<std::string> chain;  // outermost first
    int system_error = 0;            // the system's error number behind the root message; 0 when none

    static Error msg(std::string message) {
        Error error;
        error.chain.push_back(std::move(message));
        return error;
    }
    // The system's message for the error number (os_error_text), carrying the number too.
    static Error os(int error_number);

    // Adds an outer context line.
    Error&& context(std::string message) && {
        chain.insert(chain.begin(), std::move(message));
        return std::move(*this);
    }
    Error context(std::string message) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(message));
    }

    // The innermost message (the root cause).
    const std::string& root() const { return chain.back(); }
    std::string render() const;
};

// A result the caller must look at: dropping one is a build error (-Werror=unused-result), so a failure
// never passes unseen. Where losing it is harmless, the caller writes (void) with a comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  public:
    using std::expected<T, Error>::expected;
    Result(std::expected<T, Error> result) : std::expected<T, Error>(std::move(result)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error::msg(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error::msg(fmt::format(format, std::forward<Args>(args)...)));
}

// A failure of the system: its message, with its error number kept for callers that tell causes apart.
inline std::unexpected<Error> fail_os(int error_number) {
    return std::unexpected(Error::os(error_number));
}

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}

// Wraps a failed result in one more context line; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string_view message) {
    if (!result) return std::unexpected(std::move(result.error()).context(std::string(message)));
    return result;
}

// The text of errno (or the given error number) as a message, e.g. "No such file or directory".
std::string os_error_text(int error_number);

namespace detail {
template <class T>
T unwrap(Result<T>&& r) {
    return std::move(*r);
}
inline void unwrap(Result<void>&&) {}
}  // namespace detail

}  // namespace velto

// Propagates the error of a Result out of the enclosing function; otherwise yields its value.
//   auto text = TRY(read_file(path));
//   TRY(write_file(path, text));
#define TRY(expr)                                                                             \
    __extension__({                                                                           \
        auto velto_try_result_ = (expr);                                                      \
        if (!velto_try_result_) return std::unexpected(std::move(velto_try_result_.error())); \
        ::velto::detail::unwrap(std::move(velto_try_result_));                                \
    })

// The same with a context line added on failure.
#define TRY_CTX(expr, message)                                                                          \
    __extension__({                                                                                     \
        auto velto_try_result_ = (expr);                                                                \
        if (!velto_try_result_)                                                                         \
            return std::unexpected(std::move(velto_try_result_.error()).context(std::string(message))); \
        ::velto::detail::unwrap(std::move(velto_try_result_));                                          \
    })
