/*
 * Builds the text forms of an Error: one line joined by ": " for logs, or a multi-line report with
 * the causes indented.
 */
#include "base/result.hpp"

#include <cstring>
#include <string>

namespace zel {

Error Error::from_errno(int err) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error(std::string(text) + " (os error " + std::to_string(err) + ")");
}

std::unexpected<Error> fail_errno(int err) { return std::unexpected(Error::from_errno(err)); }

std::string Error::full() const {
    std::string out;
    for (const auto& m : chain_) {
        if (!out.empty()) out += ": ";
        out += m;
    }
    return out;
}

std::string Error::report() const {
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
        out += "\n    " + chain_[1];
        return out;
    }
    // With three messages the causes read "0: second" and "1: third", each on its own indented
    // line.
    for (size_t i = 1; i < chain_.size(); ++i) out += "\n    " + std::to_string(i - 1) + ": " + chain_[i];
    return out;
}

}  // namespace zel
