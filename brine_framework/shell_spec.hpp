// Shellspecs: a document whose `shells` object names the shells the
// native framework can start. An entry is rendered (placeholders filled from a
// free port, the caller's context and environment values) and read into a
// `RenderedShellSpec` that the spawn acts on. Everything a spawn would refuse
// later (probe type, probe pattern, a probe the backend cannot serve) is
// refused here, before any child exists.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zel::brine {

struct RenderedReadinessProbe {
    std::string type;
    double timeout = 30.0;
    std::optional<std::string> pattern;
    std::string host = "127.0.0.1";
    std::optional<uint16_t> port;
    std::optional<std::string> url;
    std::vector<uint16_t> status_codes{200};
};

struct RenderedShellSpec {
    std::string id;
    std::string backend;
    std::vector<std::string> command;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    std::vector<std::string> subgroups;
    nlohmann::json ui = nlohmann::json::object();
    nlohmann::json debug = nlohmann::json::object();
    nlohmann::json log_codecs = nlohmann::json::object();
    std::string pty_mode;
    bool autostart = true;
    std::optional<RenderedReadinessProbe> readiness;
};

struct ShellspecRenderInput {
    std::map<std::string, std::string> ctx;
    std::map<std::string, std::string> env;
};

// The one free port of a rendering: looked up at the first "${free_port}" and
// reused by every later one, so two entries that meet on it agree.
struct FreePortState {
    std::optional<uint16_t> port;
};

// The longest a readiness probe may wait; longer timeouts are clamped to it.
inline constexpr double max_readiness_timeout_seconds = 24.0 * 60 * 60;

// Reads a shellspec document written in YAML into the JSON value
// the renderer works on (plain scalars typed by the YAML 1.2 core schema,
// quoted ones always text; the scalars of a shell's `env` are the text they
// were written as, a null the word it was written with).
Result<nlohmann::json> shellspec_document_from_yaml(std::string_view yaml);

// Renders the document and reads the entry `spec_id`. A command text is split
// into words before its placeholders are filled, so a value never adds or
// splits words; each "${...}" is one token however many blanks its braces
// hold, and a word of nothing but such tokens that comes out empty is dropped.
Result<RenderedShellSpec> render_shellspec_entry(const nlohmann::json& document, const std::string& spec_id,
                                                 const ShellspecRenderInput& input);

// Reads the entry `spec_id` of a document whose placeholders are filled.
Result<RenderedShellSpec> parse_shellspec_entry(const nlohmann::json& document, const std::string& spec_id);

// A copy of `value` with the placeholders of every text filled.
Result<nlohmann::json> render_value(const nlohmann::json& value, const ShellspecRenderInput& input,
                                    FreePortState& state);

// A loopback TCP port that was free a moment ago (bound, read, released).
Result<uint16_t> find_free_port();

// A port number from a JSON integer or a text holding one.
std::optional<uint16_t> parse_u16(const nlohmann::json* value);

// The `log_codecs` object, checked: keys stdout/stderr, codecs text/json/messagepack.
Result<nlohmann::json> validate_log_codecs(const nlohmann::json* value);

// Splits a command text into words by POSIX shell quoting rules; nothing when
// a quote is left open or the text ends in a backslash.
std::optional<std::vector<std::string>> split_command_words(std::string_view text);

}  // namespace zel::brine
