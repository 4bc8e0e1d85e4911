// Errors as values: a Result<T> is either a T or an Error that carries a chain
// of context messages, outermost first.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zel {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : chain_{std::move(message)} {}

    // An error from an operating-system error number, worded as
    // "<strerror text> (os error N)".
    static Error from_errno(int err);

    // Adds an outer message: what the caller was doing when the cause failed.
    Error& context(std::string message) & {
        chain_.insert(chain_.begin(), std::move(message));
        return *this;
    }
    Error&& context(std::string message) && { return std::move(context(std::move(message))); }

    // The outermost message, without its causes.
    const std::string& message() const { return chain_.front(); }
    // Every message, outermost first; the rest are the causes.
    const std::vector<std::string>& chain() const { return chain_; }
    // "msg: cause: cause", for log fields.
    std::string full() const;
    // The start-up report: the message, then "Caused by:" and the causes,
    // indented by four blanks and numbered when there are several.
    std::string report() const;

private:
    std::vector<std::string> chain_{std::string("unknown error")};
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
std::unexpected<Error> fail_errno(int err);

// Returns the error of `expr` (a Result) from the enclosing function, which
// must itself return a Result; a value is dropped.
#define ZEL_TRY(expr)                                                                      \
    do {                                                                                   \
        if (auto zel_try_r = (expr); !zel_try_r) return ::zel::fail(std::move(zel_try_r.error())); \
    } while (0)

// Adds context to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
    if (!r) r.error().context(std::move(message));
    return r;
}

}  // namespace zel
