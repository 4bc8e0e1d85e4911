#include "brine_framework/shell_spec.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace zel::brine {

using nlohmann::json;

namespace {

// ---- YAML ----------------------------------------------------------------

// A document of aliases that point at aliases would expand exponentially as
// JSON; no honest shellspec comes near this many values.
constexpr size_t max_yaml_values = 100000;

bool is_one_of(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (s == w) return true;
    return false;
}

// The length of the run of ASCII digits at `at`.
size_t digit_run(std::string_view s, size_t at) {
    size_t end = at;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    return end - at;
}

// The core schema's number forms, read in one pass (a backtracking matcher
// would recurse once per character of a long scalar):
//   integer  [-+]?[0-9]+
//   float    [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
enum class NumberForm { none, integer, floating };

NumberForm number_form(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const size_t whole = digit_run(s, i);
    i += whole;
    if (i == s.size()) return whole > 0 ? NumberForm::integer : NumberForm::none;
    if (s[i] == '.') {
        const size_t fraction = digit_run(s, i + 1);
        if (whole == 0 && fraction == 0) return NumberForm::none;
        i += 1 + fraction;
    } else if (whole == 0) {
        return NumberForm::none;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        const size_t exponent = digit_run(s, i);
        if (exponent == 0) return NumberForm::none;
        i += exponent;
    }
    return i == s.size() ? NumberForm::floating : NumberForm::none;
}

// A plain scalar typed as the YAML 1.2 core schema types it.
json plain_scalar(const std::string& s) {
    if (is_one_of(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
    if (is_one_of(s, {"true", "True", "TRUE"})) return true;
    if (is_one_of(s, {"false", "False", "FALSE"})) return false;
    const NumberForm form = number_form(s);
    if (form == NumberForm::integer) {
        std::string_view digits = s;
        bool negative = false;
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            if (!negative) return magnitude;
            if (magnitude == 0) return int64_t(0);
            if (magnitude <= uint64_t(INT64_MAX) + 1) return -int64_t(magnitude - 1) - 1;
        }
        // Too large for an integer: a float, as a YAML reader would give.
        return std::strtod(s.c_str(), nullptr);
    }
    if (form == NumberForm::floating) return std::strtod(s.c_str(), nullptr);
    if (is_one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return HUGE_VAL;
    if (is_one_of(s, {"-.inf", "-.Inf", "-.INF"})) return -HUGE_VAL;
    if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return std::nan("");
    return s;
}

// Where a value sits in a shellspec document, as far as its reading depends
// on it: the values of a shell's `env` reach its child as text, and as the
// text they were written with (`1.50`, `0x1F`, a 30-digit number, `True`),
// not as a number or flag read and printed again.
enum class YamlPlace { other, top, shells, entry, env, env_value };

YamlPlace place_of_member(YamlPlace parent, const std::string& key) {
    switch (parent) {
    case YamlPlace::top:
        return key == "shells" ? YamlPlace::shells : YamlPlace::other;
    case YamlPlace::shells:
        return YamlPlace::entry;
    case YamlPlace::entry:
        return key == "env" ? YamlPlace::env : YamlPlace::other;
    case YamlPlace::env:
        return YamlPlace::env_value;
    default:
        return YamlPlace::other;
    }
}

// The word a plain null was written as ("null", "~", ...), read from the
// source where the YAML reader marked the value (after an anchor or a tag in
// front of it); nothing when the value was left out.
std::string null_text(const YAML::Node& node, std::string_view source) {
    const int at = node.Mark().pos;
    if (at < 0 || static_cast<size_t>(at) >= source.size()) return "";
    std::string_view rest = source.substr(static_cast<size_t>(at));
    auto skip_blanks = [&] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    };
    while (!rest.empty() && (rest.front() == '&' || rest.front() == '!')) {
        rest.remove_prefix(std::min(rest.size(), rest.find_first_of(" \t\r\n")));
        skip_blanks();
    }
    // A longer plain scalar, or a key, that merely starts with the word is
    // not it.
    constexpr std::string_view ends_word = " \t\r\n,]}";
    for (std::string_view word : {"null", "Null", "NULL", "~"}) {
        if (rest.starts_with(word) &&
            (rest.size() == word.size() || ends_word.find(rest[word.size()]) != ends_word.npos))
            return std::string(word);
    }
    return "";
}

Result<json> yaml_to_json(const YAML::Node& node, std::string_view source, YamlPlace place, size_t depth,
                          size_t& count) {
    if (depth > zel::json::max_depth) return fail("shellspec YAML nests too deeply");
    if (++count > max_yaml_values) return fail("shellspec YAML holds too many values");
    switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
        if (place == YamlPlace::env_value) return json(null_text(node, source));
        return json(nullptr);
    case YAML::NodeType::Scalar:
        if (place == YamlPlace::env_value) return json(node.Scalar());
        // A tag of "!" marks a quoted (or block) scalar: always text.
        if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return json(node.Scalar());
        return plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
        json out = json::array();
        for (const auto& item : node) {
            auto v = yaml_to_json(item, source, YamlPlace::other, depth + 1, count);
            if (!v) return v;
            out.push_back(std::move(*v));
        }
        return out;
    }
    case YAML::NodeType::Map: {
        json out = json::object();
        for (const auto& member : node) {
            if (!member.first.IsScalar()) return fail("shellspec YAML mapping keys must be scalars");
            const std::string& key = member.first.Scalar();
            auto v = yaml_to_json(member.second, source, place_of_member(place, key), depth + 1, count);
            if (!v) return v;
            out[key] = std::move(*v);
        }
        return out;
    }
    }
    return json(nullptr);
}

// ---- placeholders --------------------------------------------------------

std::string lookup(const std::map<std::string, std::string>& values, const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

Result<std::string> placeholder_value(std::string_view name, const ShellspecRenderInput& input,
                                      FreePortState& state) {
    if (name.empty()) return std::string();
    if (name == "free_port") {
        if (!state.port) {
            auto port = find_free_port();
            if (!port) return fail(std::move(port.error()));
            state.port = *port;
        }
        return std::to_string(*state.port);
    }
    if (name.starts_with("env:")) return lookup(input.env, std::string(name.substr(4)));
    if (name.starts_with("ctx:")) return lookup(input.ctx, std::string(name.substr(4)));
    std::string key(name);
    if (auto it = input.ctx.find(key); it != input.ctx.end()) return it->second;
    return lookup(input.env, key);
}

// Fills the placeholders of one text, left to right; a filled-in value is
// never scanned again, so a value holding "${" stays as it is.
Result<std::string> render_text(std::string_view text, const ShellspecRenderInput& input, FreePortState& state) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t open = text.find("${", pos);
        if (open == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) {
            pos = open;
            break;
        }
        auto value = placeholder_value(text::trim_white_space(text.substr(open + 2, close - open - 2)), input, state);
        if (!value) return value;
        out += *value;
        pos = close + 1;
    }
    out.append(text.substr(pos));
    return out;
}

// ---- entry fields --------------------------------------------------------

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string entry_message(const std::string& id, const std::string& what) { return "shellspec '" + id + "' " + what; }

// A timeout text as a floating-point number written out in full: optional
// sign, decimals or exponent, "inf"/"infinity"/"nan" in any case; nothing
// around it.
std::optional<double> parse_timeout_text(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.find('(') != std::string_view::npos) return std::nullopt;
    if (body.front() == '-' && s.front() == '+') return std::nullopt;
    // from_chars reads no hexadecimal in its general format, as wanted.
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow or underflow: the nearest value, as a decimal reader rounds.
        value = std::strtod(std::string(body).c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

double read_timeout(const json* value) {
    double seconds = 30.0;
    if (value && value->is_number()) {
        seconds = value->get<double>();
    } else if (value && value->is_string()) {
        seconds = parse_timeout_text(value->get_ref<const std::string&>()).value_or(30.0);
    }
    // A probe never waits without end: NaN is no limit at all, so it takes the
    // default, and anything past a day is held to one.
    if (std::isnan(seconds)) return 30.0;
    return std::min(seconds, max_readiness_timeout_seconds);
}

Result<std::optional<RenderedReadinessProbe>> read_readiness(const json& entry, const std::string& id) {
    const json* value = member(entry, "readiness");
    if (!value) return std::optional<RenderedReadinessProbe>();
    if (!value->is_object()) return fail(entry_message(id, "readiness must be an object"));
    RenderedReadinessProbe probe;
    const json* type = member(*value, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>().empty())
        return fail(entry_message(id, "readiness.type is required"));
    probe.type = type->get<std::string>();
    probe.timeout = read_timeout(member(*value, "timeout"));
    if (const json* p = member(*value, "pattern"); p && p->is_string()) probe.pattern = p->get<std::string>();
    if (const json* h = member(*value, "host"); h && h->is_string()) probe.host = h->get<std::string>();
    probe.port = parse_u16(member(*value, "port"));
    if (const json* u = member(*value, "url"); u && u->is_string()) probe.url = u->get<std::string>();
    if (const json* codes = member(*value, "status_codes"); codes && codes->is_array()) {
        probe.status_codes.clear();
        for (const auto& code : *codes)
            if (auto c = parse_u16(&code)) probe.status_codes.push_back(*c);
    }
    return std::optional<RenderedReadinessProbe>(std::move(probe));
}

// What the spawn would refuse, refused now: only the probes it acts on, a
// pattern RE2 accepts, and a stdout pattern only where the framework itself
// reads the child's standard output (pipe and pty shells hand it to the caller).
Result<> check_readiness(const RenderedShellSpec& spec) {
    if (!spec.readiness) return {};
    const RenderedReadinessProbe& probe = *spec.readiness;
    if (probe.type == "tcp_port") return {};
    if (probe.type != "stdout_regex")
        return fail(entry_message(spec.id, "readiness.type '" + probe.type + "' is not tcp_port or stdout_regex"));
    if (spec.backend == "pipe" || spec.backend == "pty")
        return fail(entry_message(spec.id, "readiness stdout_regex is not available with the " + spec.backend +
                                               " backend"));
    if (!probe.pattern) return fail(entry_message(spec.id, "readiness.pattern is required for stdout_regex"));
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(*probe.pattern, options);
    if (!re.ok()) return fail(entry_message(spec.id, "readiness.pattern is not a valid regex: " + re.error()));
    return {};
}

// ---- command words -------------------------------------------------------

// One word of a command text; `only_placeholders` when it is nothing but
// placeholders outside quotes (a word an empty value makes vanish).
struct CommandWord {
    std::string text;
    bool only_placeholders = false;
};

// POSIX shell splitting (see `split_command_words`). With
// `placeholders_whole`, each "${...}" outside quotes is taken as it stands,
// blanks and all, so that rendering sees the placeholder the author wrote.
std::optional<std::vector<CommandWord>> split_command(std::string_view s, bool placeholders_whole) {
    std::vector<CommandWord> words;
    std::string word;
    bool in_word = false;
    // Whether the word holds anything but bare placeholders: a literal
    // character, a quote (even an empty pair) or an escape.
    bool literal = false;
    auto end_word = [&] {
        if (in_word) words.push_back({std::move(word), !literal});
        word.clear();
        in_word = false;
        literal = false;
    };
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            end_word();
            ++i;
            continue;
        }
        if (c == '#' && !in_word) {
            while (i < n && s[i] != '\n') ++i;
            continue;
        }
        if (placeholders_whole && s.substr(i).starts_with("${")) {
            // Up to the "}" that closes it, as the placeholder scan reads it;
            // without one the "${" is plain text.
            if (size_t close = s.find('}', i + 2); close != std::string_view::npos) {
                word.append(s.substr(i, close + 1 - i));
                in_word = true;
                i = close + 1;
                continue;
            }
        }
        if (c == '\\') {
            if (i + 1 == n) return std::nullopt;
            // A backslash before a newline joins the lines: both vanish.
            if (s[i + 1] != '\n') {
                word += s[i + 1];
                in_word = true;
                literal = true;
            }
            i += 2;
            continue;
        }
        in_word = true;
        literal = true;
        if (c == '\'') {
            size_t close = s.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(s.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        if (c == '"') {
            size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                char d = s[j];
                if (d == '"') {
                    closed = true;
                    ++j;
                    break;
                }
                if (d == '\\' && j + 1 < n) {
                    char e = s[j + 1];
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word += e;
                        j += 2;
                        continue;
                    }
                    if (e == '\n') {
                        j += 2;
                        continue;
                    }
                }
                word += d;
                ++j;
            }
            if (!closed) return std::nullopt;
            i = j;
            continue;
        }
        word += c;
        ++i;
    }
    end_word();
    return words;
}

}  // namespace

// ---- public --------------------------------------------------------------

Result<json> shellspec_document_from_yaml(std::string_view yaml) {
    // The reader skips a byte order mark without counting it in the places
    // it marks; without it they index `yaml` itself.
    if (yaml.starts_with("\xEF\xBB\xBF")) yaml.remove_prefix(3);
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& e) {
        return fail(std::string("shellspec YAML is malformed: ") + e.what());
    }
    size_t count = 0;
    try {
        return yaml_to_json(root, yaml, YamlPlace::top, 0, count);
    } catch (const YAML::Exception& e) {
        return fail(std::string("shellspec YAML is malformed: ") + e.what());
    }
}

std::optional<std::vector<std::string>> split_command_words(std::string_view s) {
    auto words = split_command(s, false);
    if (!words) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(words->size());
    for (auto& w : *words) out.push_back(std::move(w.text));
    return out;
}

Result<json> render_value(const json& value, const ShellspecRenderInput& input, FreePortState& state) {
    if (value.is_string()) {
        auto text = render_text(value.get_ref<const std::string&>(), input, state);
        if (!text) return fail(std::move(text.error()));
        return json(std::move(*text));
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) {
            auto rendered = render_value(item, input, state);
            if (!rendered) return rendered;
            out.push_back(std::move(*rendered));
        }
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items()) {
            auto rendered = render_value(item, input, state);
            if (!rendered) return rendered;
            out[key] = std::move(*rendered);
        }
        return out;
    }
    return value;
}

Result<RenderedShellSpec> render_shellspec_entry(const json& document, const std::string& spec_id,
                                                 const ShellspecRenderInput& input) {
    FreePortState state;
    // The requested entry's command text is split before anything is filled
    // in: a value holding blanks or quotes then stays inside its one word.
    const json* command_text = nullptr;
    if (const json* shells = document.is_object() ? member(document, "shells") : nullptr; shells && shells->is_object())
        if (const json* entry = member(*shells, spec_id.c_str()); entry && entry->is_object())
            if (const json* command = member(*entry, "command"); command && command->is_string())
                command_text = command;
    std::optional<std::vector<CommandWord>> words;
    if (command_text) words = split_command(command_text->get_ref<const std::string&>(), true);

    auto rendered = render_value(document, input, state);
    if (!rendered) return fail(std::move(rendered.error()));

    if (command_text) {
        json& entry = (*rendered)["shells"][spec_id];
        if (!words) {
            const json* id = member(entry, "id");
            std::string entry_id = id && id->is_string() ? id->get<std::string>() : spec_id;
            return fail(entry_message(entry_id, "command string has invalid quoting"));
        }
        json command = json::array();
        for (const auto& word : *words) {
            auto text = render_text(word.text, input, state);
            if (!text) return fail(std::move(text.error()));
            // As a shell drops an unquoted expansion that came out empty.
            if (word.only_placeholders && text->empty()) continue;
            command.push_back(std::move(*text));
        }
        entry["command"] = std::move(command);
    }
    return parse_shellspec_entry(*rendered, spec_id);
}

Result<RenderedShellSpec> parse_shellspec_entry(const json& document, const std::string& spec_id) {
    const json* shells = document.is_object() ? member(document, "shells") : nullptr;
    if (!shells || !shells->is_object()) return fail("shellspec document missing shells object");
    const json* entry = member(*shells, spec_id.c_str());
    if (!entry || !entry->is_object()) return fail("shellspec id '" + spec_id + "' not found");

    RenderedShellSpec spec;
    const json* id = member(*entry, "id");
    spec.id = id && id->is_string() ? id->get<std::string>() : spec_id;

    const json* backend = member(*entry, "backend");
    spec.backend = backend && backend->is_string() ? text::ascii_lower(backend->get_ref<const std::string&>()) : "proc";

    const json* command = member(*entry, "command");
    if (!command) return fail(entry_message(spec.id, "command is required"));
    if (command->is_string()) {
        auto words = split_command_words(command->get_ref<const std::string&>());
        if (!words) return fail(entry_message(spec.id, "command string has invalid quoting"));
        spec.command = std::move(*words);
    } else if (command->is_array()) {
        for (const auto& word : *command) {
            if (!word.is_string()) return fail(entry_message(spec.id, "command array must contain only strings"));
            spec.command.push_back(word.get<std::string>());
        }
    } else {
        return fail(entry_message(spec.id, "command must be a string or string array"));
    }
    if (spec.command.empty()) return fail(entry_message(spec.id, "command cannot be empty"));

    if (const json* cwd = member(*entry, "cwd"); cwd && cwd->is_string() && !cwd->get_ref<const std::string&>().empty())
        spec.cwd = cwd->get<std::string>();
    if (const json* env = member(*entry, "env"); env && env->is_object())
        for (const auto& [key, value] : env->items())
            // Texts inside a list or object may hold bytes that are not
            // UTF-8 (YAML does not check): they print as U+FFFD, not throw.
            spec.env[key] = value.is_string() ? value.get<std::string>()
                                              : value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (const json* subgroups = member(*entry, "subgroups"); subgroups && subgroups->is_array())
        for (const auto& group : *subgroups)
            if (group.is_string()) spec.subgroups.push_back(group.get<std::string>());
    if (const json* ui = member(*entry, "ui"); ui && ui->is_object()) spec.ui = *ui;
    if (const json* debug = member(*entry, "debug"); debug && debug->is_object()) spec.debug = *debug;
    const json* pty_mode = member(*entry, "pty_mode");
    spec.pty_mode = pty_mode && pty_mode->is_string() ? pty_mode->get<std::string>() : "raw";
    const json* autostart = member(*entry, "autostart");
    spec.autostart = autostart && autostart->is_boolean() ? autostart->get<bool>() : true;

    auto readiness = read_readiness(*entry, spec.id);
    if (!readiness) return fail(std::move(readiness.error()));
    spec.readiness = std::move(*readiness);

    auto codecs = validate_log_codecs(member(*entry, "log_codecs"));
    if (!codecs) return fail(std::move(codecs.error()));
    spec.log_codecs = std::move(*codecs);

    ZEL_TRY(check_readiness(spec));
    return spec;
}

Result<uint16_t> find_free_port() {
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return fail(Error::from_errno(errno).context("failed to reserve free port"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(Error::from_errno(errno).context("failed to reserve free port"));
    socklen_t len = sizeof addr;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail("failed to read free port: " + Error::from_errno(errno).message());
    return ntohs(addr.sin_port);
}

std::optional<uint16_t> parse_u16(const json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto v = value->get<uint64_t>();
        if (v < 65536) return static_cast<uint16_t>(v);
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        auto v = value->get<int64_t>();
        if (v >= 0 && v < 65536) return static_cast<uint16_t>(v);
        return std::nullopt;
    }
    if (value->is_string()) {
        std::string_view s = text::trim_white_space(value->get_ref<const std::string&>());
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
        for (char c : s)
            if (c < '0' || c > '9') return std::nullopt;
        uint32_t v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
        return static_cast<uint16_t>(v);
    }
    return std::nullopt;
}

Result<json> validate_log_codecs(const json* value) {
    if (!value || value->is_null()) return json::object();
    if (!value->is_object()) return fail("log_codecs must be a mapping");
    for (const auto& [key, codec] : value->items()) {
        if (key != "stdout" && key != "stderr") return fail("log_codecs keys must be stdout or stderr");
        if (!codec.is_string() || !is_one_of(codec.get<std::string>(), {"text", "json", "messagepack"}))
            return fail("log codec must be text, json, or messagepack");
    }
    return *value;
}

}  // namespace zel::brine
