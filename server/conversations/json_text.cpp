/*
 * Serialises nlohmann JSON values into text with a fixed layout, escaping and depth bound. value()
 * walks the tree recursively, sending strings through string() and integers through number(), and
 * uses newline() and key_separator() for the pretty form. A failure only records the first message
 * in the writer. compact_json_text runs a writer with indent -1 from level 0 and turns a recorded
 * failure into an error result.
 */
#include "server/conversations/json_text.hpp"

#include <charconv>
#include <cstdint>

#include "base/text.hpp"

namespace zel::server {

using Json = nlohmann::json;

void JsonWriter::string(std::string_view s) {
    out_ += '"';
    size_t run = 0;
    bool ascii = true;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            if (c >= 0x80) ascii = false;
            continue;
        }
        out_.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default: {
                static const char hex[] = "0123456789abcdef";
                out_ += "\\u00";
                out_ += hex[c >> 4];
                out_ += hex[c & 15];
            }
        }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
    // The text is already written when this fails. UTF-8 is checked only when some byte was 0x80
    // or higher, since pure ASCII is always valid.
    if (!ascii && !text::valid_utf8(s)) failed("invalid UTF-8 in a string");
}

void JsonWriter::value(const Json& v, int level) {
    // A value more than max_depth levels in writes nothing and records the failure.
    if (level > max_depth) {
        failed("nesting depth exceeds " + std::to_string(max_depth));
        return;
    }
    switch (v.type()) {
        case Json::value_t::object: {
            if (v.empty()) {
                out_ += "{}";
                return;
            }
            out_ += '{';
            bool first = true;
            // Pretty output puts each member on its own line one level deeper and the closing
            // brace back at `level`: with indent 2, {"a":1} becomes "{\n  \"a\": 1\n}". Members
            // follow the value's own iteration order.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out_ += ',';
                first = false;
                newline(level + 1);
                string(it.key());
                key_separator();
                value(it.value(), level + 1);
                // Once any failure is recorded, no further members are written.
                if (!ok()) return;
            }
            newline(level);
            out_ += '}';
            return;
        }
        case Json::value_t::array: {
            if (v.empty()) {
                out_ += "[]";
                return;
            }
            out_ += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out_ += ',';
                first = false;
                newline(level + 1);
                value(item, level + 1);
                if (!ok()) return;
            }
            newline(level);
            out_ += ']';
            return;
        }
        case Json::value_t::string: string(v.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::null: out_ += "null"; return;
        case Json::value_t::number_integer: number(v.get<int64_t>()); return;
        case Json::value_t::number_unsigned: number(v.get<uint64_t>()); return;
        // A discarded value writes nothing at all.
        case Json::value_t::discarded: return;
        default: out_ += v.dump(); return;  // floats and binary: nlohmann's own form
    }
}

template <class N>
void JsonWriter::number(N n) {
    // 24 bytes hold the longest 64-bit integer, "-9223372036854775808", which is 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
}
// These are the two instantiations value() calls.
template void JsonWriter::number<int64_t>(int64_t);
template void JsonWriter::number<uint64_t>(uint64_t);

void JsonWriter::newline(int level) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(level * indent_), ' ');
}

Result<std::string> compact_json_text(const Json& value) {
    std::string out;
    JsonWriter w(out, -1);
    w.value(value, 0);
    if (!w.ok()) return fail(w.error());
    return out;
}

}  // namespace zel::server
