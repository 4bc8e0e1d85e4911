// JSON text as the conversation files hold it: nlohmann's layout (compact, or
// pretty with a fixed indent), object keys in the order the value keeps them,
// strings checked to be UTF-8, nesting bounded.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zel::server {

// Compact JSON of any value with object keys in ascending byte order, the
// form of transcript rows. Fails on a string that is not UTF-8 ("invalid
// UTF-8 in a string") and on nesting deeper than JsonWriter::max_depth.
Result<std::string> compact_json_text(const nlohmann::json& value);

// Appends JSON text to a string: compact (indent < 0) or pretty with
// `indent` spaces per level. Writing goes on after a failure; the first
// failure is kept and reported by error().
class JsonWriter {
public:
    // Twice what input from outside may nest: a value read through
    // zel::json::parse and placed inside a record never reaches it, and the
    // recursion below stays far from the end of the stack.
    static constexpr int max_depth = 256;

    JsonWriter(std::string& out, int indent) : out_(out), indent_(indent) {}

    void string(std::string_view s);
    // One value whose first character sits at nesting `level`.
    void value(const nlohmann::json& v, int level);
    template <class N>
    void number(N n);
    // A line break and the indent of `level` (nothing when compact).
    void newline(int level);
    // ":" or ": ".
    void key_separator() { out_ += indent_ >= 0 ? ": " : ":"; }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    void failed(std::string_view why) {
        if (error_.empty()) error_ = why;
    }

    std::string& out_;
    int indent_;
    std::string error_;
};

}  // namespace zel::server
