// Shellspecs: YAML documents rendered and read into the entry that a
// spawn acts on, with the exact refusals a caller reports.
#include <gtest/gtest.h>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "brine_framework/shell_spec.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace brine_shell_spec_test {
namespace {

using namespace zel::brine;
using nlohmann::json;
using Words = std::vector<std::string>;

// Context and environment both define PYTHON, with different values, so a test can tell which
// source a placeholder used; TOKEN and ONLY_ENV exist only in env.
ShellspecRenderInput sample_input() {
    ShellspecRenderInput input;
    input.ctx = {{"PYTHON", "/opt/py/bin/python3"}, {"CWD", "/srv/adapter"}};
    input.env = {{"PYTHON", "/usr/bin/python3"}, {"TOKEN", "t0k"}, {"ONLY_ENV", "e"}};
    return input;
}

// Reads `yaml` and renders its entry "svc".
zel::Result<RenderedShellSpec> render_yaml(const std::string& yaml, const ShellspecRenderInput& input = sample_input()) {
    // A YAML error is passed on unchanged, so its message can be compared exactly, just like a
    // render error.
    auto document = shellspec_document_from_yaml(yaml);
    if (!document) return std::unexpected(document.error());
    return render_shellspec_entry(*document, "svc", input);
}

// Records a test failure with the YAML and the error text, then returns a default spec so the
// caller's own checks still run and fail on their own.
RenderedShellSpec render_ok(const std::string& yaml, const ShellspecRenderInput& input = sample_input()) {
    auto spec = render_yaml(yaml, input);
    EXPECT_TRUE(spec.has_value()) << yaml << "\n-> " << (spec ? "" : spec.error().full());
    return spec ? *spec : RenderedShellSpec{};
}

// Each broken entry must fail with exactly this message, which is the text a caller shows.
TEST(BrineShellSpec, RefusesBrokenEntriesWithTheirExactMessage) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    // The refusals cover the missing shells mapping, a missing or non-object entry, command type
    // and quoting, a command that is empty after comments are removed, readiness shape and type,
    // the log codec keys and values (case-sensitive), and regex checks that RE2 makes before any
    // child is spawned.
    const Case cases[] = {
        {"shells: [svc]", "shellspec document missing shells object"},
        {"other: {}", "shellspec document missing shells object"},
        {"shells: {svc: just text}", "shellspec id 'svc' not found"},
        {"shells: {web: {command: run}}", "shellspec id 'svc' not found"},
        {"shells: {svc: {}}", "shellspec 'svc' command is required"},
        {"shells: {svc: {id: named, command: \"python -m 'my mod\"}}",
         "shellspec 'named' command string has invalid quoting"},
        {"shells: {svc: {command: 'run \\'}}", "shellspec 'svc' command string has invalid quoting"},
        {"shells: {svc: {command: 'run \"open'}}", "shellspec 'svc' command string has invalid quoting"},
        {"shells: {svc: {command: [run, 1]}}", "shellspec 'svc' command array must contain only strings"},
        {"shells: {svc: {command: null}}", "shellspec 'svc' command must be a string or string array"},
        {"shells: {svc: {command: {a: b}}}", "shellspec 'svc' command must be a string or string array"},
        {"shells: {svc: {command: []}}", "shellspec 'svc' command cannot be empty"},
        {"shells: {svc: {command: ''}}", "shellspec 'svc' command cannot be empty"},
        {"shells: {svc: {command: '  # nothing but a comment'}}", "shellspec 'svc' command cannot be empty"},
        {"shells: {svc: {command: run, readiness: null}}", "shellspec 'svc' readiness must be an object"},
        {"shells: {svc: {command: run, readiness: tcp_port}}", "shellspec 'svc' readiness must be an object"},
        {"shells: {svc: {command: run, readiness: {timeout: 3}}}", "shellspec 'svc' readiness.type is required"},
        {"shells: {svc: {command: run, readiness: {type: ''}}}", "shellspec 'svc' readiness.type is required"},
        {"shells: {svc: {command: run, readiness: {type: 7}}}", "shellspec 'svc' readiness.type is required"},
        {"shells: {svc: {command: run, log_codecs: {stdin: text}}}", "log_codecs keys must be stdout or stderr"},
        {"shells: {svc: {command: run, log_codecs: {stdout: JSON}}}", "log codec must be text, json, or messagepack"},
        {"shells: {svc: {command: run, log_codecs: {stdout: 1}}}", "log codec must be text, json, or messagepack"},
        {"shells: {svc: {command: run, log_codecs: [stdout]}}", "log_codecs must be a mapping"},
        // Keys are visited in order: the bad key "stdin" sorts after the bad codec of "stderr".
        {"shells: {svc: {command: run, log_codecs: {stdin: text, stderr: xml}}}",
         "log codec must be text, json, or messagepack"},
        // What the spawn would refuse is refused here, before a child exists.
        {"shells: {svc: {command: run, readiness: {type: http, url: 'http://127.0.0.1/'}}}",
         "shellspec 'svc' readiness.type 'http' is not tcp_port or stdout_regex"},
        {"shells: {svc: {command: run, readiness: {type: TCP_PORT, port: 80}}}",
         "shellspec 'svc' readiness.type 'TCP_PORT' is not tcp_port or stdout_regex"},
        {"shells: {svc: {command: run, backend: pipe, readiness: {type: stdout_regex, pattern: ready}}}",
         "shellspec 'svc' readiness stdout_regex is not available with the pipe backend"},
        {"shells: {svc: {command: run, backend: PTY, readiness: {type: stdout_regex, pattern: ready}}}",
         "shellspec 'svc' readiness stdout_regex is not available with the pty backend"},
        {"shells: {svc: {command: run, readiness: {type: stdout_regex}}}",
         "shellspec 'svc' readiness.pattern is required for stdout_regex"},
        {"shells: {svc: {command: run, readiness: {type: stdout_regex, pattern: 'listening on (\\d+'}}}",
         "shellspec 'svc' readiness.pattern is not a valid regex: missing ): listening on (\\d+"},
        // RE2 refuses what it cannot run in linear time.
        {"shells: {svc: {command: run, readiness: {type: stdout_regex, pattern: '(a)\\1'}}}",
         "shellspec 'svc' readiness.pattern is not a valid regex: invalid escape sequence: \\1"},
    };
    // Only the top message is compared; the error may carry more below it.
    for (const Case& c : cases) {
        auto spec = render_yaml(c.yaml);
        ASSERT_FALSE(spec.has_value()) << c.yaml;
        EXPECT_EQ(spec.error().message(), c.message) << c.yaml;
    }
}

TEST(BrineShellSpec, OnlyTheRequestedEntryIsRead) {
    // Another entry's broken command or codecs never fail this one.
    auto spec = render_ok(R"(
shells:
  broken: {command: "'open", log_codecs: {stdin: xml}, readiness: null}
  svc: {command: run}
)");
    // The entry named broken would fail its quoting, codec and readiness checks, but only svc is
    // ever read.
    EXPECT_EQ(spec.command, Words{"run"});
}

TEST(BrineShellSpec, ReadsEveryFieldOfAFullEntry) {
    // Placeholders in command and cwd come from the context; backend is lowercased; the string
    // port "9000" is read as a number; and pty_mode is kept as written, even a word that the
    // record reader refuses.
    auto spec = render_ok(R"(
shells:
  svc:
    id: extension_adapter
    backend: PROC
    command: ["${PYTHON}", -m, adapter]
    cwd: "${CWD}"
    env: {PORT: 8080, QUOTED: "8080", FLAG: true, LIST: [1, 2], NIL: null, OBJ: {b: 1, a: "x"}, TEXT: plain words}
    subgroups: [tools, 3, adapters, {x: 1}]
    ui: {label: Adapter, order: 2}
    debug: {trace: true}
    pty_mode: cooked
    autostart: false
    readiness: {type: tcp_port, host: localhost, port: "9000", timeout: 12, url: "http://x/", status_codes: [204]}
    log_codecs: {stdout: json, stderr: text}
    unknown_key: ignored
)");
    EXPECT_EQ(spec.id, "extension_adapter");
    EXPECT_EQ(spec.backend, "proc");
    EXPECT_EQ(spec.command, (Words{"/opt/py/bin/python3", "-m", "adapter"}));
    EXPECT_EQ(spec.cwd, "/srv/adapter");
    // env values are text: the list prints as compact JSON, the object prints with its keys sorted
    // (a before b), and null is the word as written.
    const std::map<std::string, std::string> env{{"PORT", "8080"},      {"QUOTED", "8080"},
                                                 {"FLAG", "true"},      {"LIST", "[1,2]"},
                                                 {"NIL", "null"},       {"OBJ", R"({"a":"x","b":1})"},
                                                 {"TEXT", "plain words"}};
    EXPECT_EQ(spec.env, env);
    // Subgroup members that are not strings (3 and {x: 1}) are dropped rather than refused.
    EXPECT_EQ(spec.subgroups, (Words{"tools", "adapters"}));
    EXPECT_EQ(spec.ui, json::parse(R"({"label":"Adapter","order":2})"));
    EXPECT_EQ(spec.debug, json::parse(R"({"trace":true})"));
    EXPECT_EQ(spec.pty_mode, "cooked");
    EXPECT_FALSE(spec.autostart);
    ASSERT_TRUE(spec.readiness);
    EXPECT_EQ(spec.readiness->type, "tcp_port");
    EXPECT_EQ(spec.readiness->host, "localhost");
    EXPECT_EQ(spec.readiness->port, 9000);
    EXPECT_EQ(spec.readiness->timeout, 12.0);
    // url, host and status_codes are kept even for a tcp_port probe, and pattern stays unset.
    EXPECT_EQ(spec.readiness->url, "http://x/");
    EXPECT_EQ(spec.readiness->pattern, std::nullopt);
    EXPECT_EQ(spec.readiness->status_codes, std::vector<uint16_t>{204});
    EXPECT_EQ(spec.log_codecs, json::parse(R"({"stderr":"text","stdout":"json"})"));
}

// A shell's variables reach its child as they were written, whatever a YAML
// reader would make of them elsewhere in the document.
TEST(BrineShellSpec, EnvValuesAreTheTextTheyWereWrittenAs) {
    struct Case {
        std::string written;
        std::string text;
    };
    // Thirty digits exceed every integer type and 400 digits exceed the range of a double; they
    // survive only because env scalars are never turned into numbers.
    const std::string digits30 = "123456789012345678901234567890";
    const std::string digits400(400, '9');
    const Case cases[] = {
        {"8080", "8080"},
        {"\"8080\"", "8080"},
        {"'8080'", "8080"},
        {"-7", "-7"},
        {digits30, digits30},
        {digits400, digits400},
        {"-" + digits30, "-" + digits30},
        {"1.50", "1.50"},
        {"007", "007"},
        {"+12", "+12"},
        {"-0", "-0"},
        {"1e3", "1e3"},
        {".5", ".5"},
        {"0x1F", "0x1F"},
        {"0o17", "0o17"},
        {".inf", ".inf"},
        {"-.Inf", "-.Inf"},
        {".NaN", ".NaN"},
        {"true", "true"},
        {"True", "True"},
        {"FALSE", "FALSE"},
        {"yes", "yes"},
        {"null", "null"},
        {"Null", "Null"},
        {"~", "~"},
        {"", ""},
        {"# nothing but a comment", ""},
        {"!!str 0012", "0012"},
        {"!!int 0012", "0012"},
        {"!!null ~", "~"},
        {"&n NULL", "NULL"},
        {"\"1.50\"", "1.50"},
        {"\"\"", ""},
        {"plain words", "plain words"},
        {"'${TOKEN}'", "t0k"},
        {"x${TOKEN}", "xt0k"},
        {"nullable", "nullable"},
        {"~x", "~x"},
    };
    // AFTER follows each value, so a value that swallowed the next line would also break AFTER;
    // its 1.0 keeps the zero a number would lose.
    for (const Case& c : cases) {
        // Only the first 40 characters go into the trace, which keeps the 400-digit row readable.
        SCOPED_TRACE(c.written.substr(0, 40));
        const auto spec = render_ok("shells:\n  svc:\n    command: run\n    env:\n      V: " + c.written +
                                    "\n      AFTER: 1.0\n");
        EXPECT_EQ(spec.env, (std::map<std::string, std::string>{{"V", c.text}, {"AFTER", "1.0"}}));
    }

    // Flow style, aliases (of a number and of a null) and a byte order mark.
    auto spec = render_ok("\xEF\xBB\xBF" R"(
anchors: [&port 08080, &none ~]
shells: {svc: {command: run, env: {A: 1.50, B: , C: ~, D: null, E: *port, F: *none, G: [1.50], H: 1E400}}}
)");
    // Flow style behaves the same: an empty value is "", and both aliases give the anchored text
    // (08080 and ~). Values inside a list are still typed, so G prints as [1.5], while H stays
    // 1E400 instead of overflowing.
    const std::map<std::string, std::string> env{{"A", "1.50"}, {"B", ""},    {"C", "~"},    {"D", "null"},
                                                 {"E", "08080"}, {"F", "~"},  {"G", "[1.5]"}, {"H", "1E400"}};
    EXPECT_EQ(spec.env, env);

    // Only a shell's `env` is read as text: the same scalars elsewhere keep
    // their types.
    auto document = shellspec_document_from_yaml(R"(
env: {A: 1.50}
shells: {svc: {command: run, ui: {A: 1.50}, env: {A: 1.50}}, other: {env: {A: 1.50, B: ~}}}
)");
    ASSERT_TRUE(document.has_value()) << document.error().full();
    // Outside a shell's env, 1.50 is the number 1.5; inside any entry's env, even one without a
    // command, it is the text "1.50".
    EXPECT_EQ((*document)["env"]["A"], 1.5);
    EXPECT_EQ((*document)["shells"]["svc"]["ui"]["A"], 1.5);
    EXPECT_EQ((*document)["shells"]["svc"]["env"]["A"], "1.50");
    EXPECT_EQ((*document)["shells"]["other"]["env"], json({{"A", "1.50"}, {"B", "~"}}));
}

// The document is built as JSON and does not go through YAML. A list value is dumped with its bad
// byte replaced, not thrown on, while a string value is copied byte for byte.
TEST(BrineShellSpec, EnvListHoldingBytesThatAreNotUtf8PrintsWithoutThrowing) {
    json document = {{"shells", {{"svc", {{"command", "run"}, {"env", {{"L", {"ok", "bad\xff"}}, {"T", "raw\xff"}}}}}}}};
    auto spec = parse_shellspec_entry(document, "svc");
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->env.at("L"), "[\"ok\",\"bad\xEF\xBF\xBD\"]");
    EXPECT_EQ(spec->env.at("T"), "raw\xff");  // a text member is taken as it is
}

// A key with the wrong type falls back to its default instead of failing the entry, and readiness
// stays unset unless it is given.
TEST(BrineShellSpec, MissingOrMistypedKeysTakeTheirDefaults) {
    struct Case {
        const char* entry;
        RenderedShellSpec expected;
    };
    // Builds the default spec that every case expects, then applies that case's changes through
    // the change callback.
    auto base = [](auto change) {
        RenderedShellSpec s;
        s.id = "svc";
        s.backend = "proc";
        s.command = {"run"};
        s.pty_mode = "raw";
        change(s);
        return s;
    };
    const Case cases[] = {
        {"{command: run}", base([](auto&) {})},
        {"{command: run, id: 5, backend: 5, cwd: '', env: [A], subgroups: x, ui: [], debug: 1, pty_mode: 1, "
         "autostart: 'no', log_codecs: null}",
         base([](auto&) {})},
        {"{command: run, id: '', backend: ' Pipe', pty_mode: ''}", base([](auto& s) {
             // An empty id is kept as it is, not replaced by the entry name.
             s.id = "";
             // The backend is lowercased but not trimmed, so " Pipe" becomes " pipe".
             s.backend = " pipe";
             s.pty_mode = "";
         })},
    };
    for (const Case& c : cases) {
        auto spec = render_ok(std::string("shells: {svc: ") + c.entry + "}");
        EXPECT_EQ(spec.id, c.expected.id) << c.entry;
        EXPECT_EQ(spec.backend, c.expected.backend) << c.entry;
        EXPECT_EQ(spec.command, c.expected.command) << c.entry;
        EXPECT_EQ(spec.cwd, c.expected.cwd) << c.entry;
        EXPECT_EQ(spec.env, c.expected.env) << c.entry;
        EXPECT_EQ(spec.subgroups, c.expected.subgroups) << c.entry;
        EXPECT_EQ(spec.ui, json::object()) << c.entry;
        EXPECT_EQ(spec.debug, json::object()) << c.entry;
        EXPECT_EQ(spec.log_codecs, json::object()) << c.entry;
        EXPECT_EQ(spec.pty_mode, c.expected.pty_mode) << c.entry;
        EXPECT_TRUE(spec.autostart) << c.entry;
        EXPECT_FALSE(spec.readiness) << c.entry;
    }
}

TEST(BrineShellSpec, ReadsProbeTimeoutPortAndStatusCodes) {
    struct Case {
        const char* probe;  // members added to {type: tcp_port}
        double timeout;
        std::optional<uint16_t> port;
        std::vector<uint16_t> status_codes;
        std::string host = "127.0.0.1";
    };
    // timeout defaults to 30 and is read as a decimal, with exponent and leading plus allowed but
    // no hex or leading blank; it is capped at 86400 while -inf passes. port trims blanks, accepts
    // 0 to 65535 and drops anything else without failing. Non-list status codes keep {200}, and
    // list members outside 0 to 65535 are dropped.
    const Case cases[] = {
        {"", 30.0, std::nullopt, {200}},
        {"timeout: '2.5'", 2.5, std::nullopt, {200}},
        {"timeout: soon", 30.0, std::nullopt, {200}},
        {"timeout: ' 2'", 30.0, std::nullopt, {200}},  // texts are not trimmed
        {"timeout: -1", -1.0, std::nullopt, {200}},
        {"timeout: '1e2'", 100.0, std::nullopt, {200}},
        {"timeout: '+.5'", 0.5, std::nullopt, {200}},
        {"timeout: '0x10'", 30.0, std::nullopt, {200}},
        {"timeout: 7", 7.0, std::nullopt, {200}},
        {"timeout: '-inf'", -INFINITY, std::nullopt, {200}},
        // No probe waits past a day; NaN is no limit at all and takes the default.
        {"timeout: 'inf'", 86400.0, std::nullopt, {200}},
        {"timeout: 1e9", 86400.0, std::nullopt, {200}},
        {"timeout: '1e400'", 86400.0, std::nullopt, {200}},
        {"timeout: 'NaN'", 30.0, std::nullopt, {200}},
        {"port: ' 8080 '", 30.0, 8080, {200}},
        {"port: '+8080'", 30.0, 8080, {200}},
        {"port: 0", 30.0, 0, {200}},
        {"port: 65535", 30.0, 65535, {200}},
        {"port: 65536", 30.0, std::nullopt, {200}},
        {"port: 70000", 30.0, std::nullopt, {200}},
        {"port: '99999999999999999999'", 30.0, std::nullopt, {200}},
        {"port: -1", 30.0, std::nullopt, {200}},
        {"port: 80.5", 30.0, std::nullopt, {200}},
        {"port: 8080.0", 30.0, std::nullopt, {200}},
        {"port: '-80'", 30.0, std::nullopt, {200}},
        {"port: '+'", 30.0, std::nullopt, {200}},
        {"port: ''", 30.0, std::nullopt, {200}},
        {"port: '80 80'", 30.0, std::nullopt, {200}},
        {"status_codes: ['200', 204, word, 70000, -3]", 30.0, std::nullopt, {200, 204}},
        {"status_codes: []", 30.0, std::nullopt, {}},
        {"status_codes: '204'", 30.0, std::nullopt, {200}},
        {"host: ''", 30.0, std::nullopt, {200}, ""},
        {"host: 5", 30.0, std::nullopt, {200}},
    };
    for (const Case& c : cases) {
        // Appends the case's members after type tcp_port, with a comma only when the case has any.
        std::string yaml = std::string("shells: {svc: {command: run, readiness: {type: tcp_port") +
                           (*c.probe ? ", " : "") + c.probe + "}}}";
        auto spec = render_ok(yaml);
        ASSERT_TRUE(spec.readiness) << c.probe;
        EXPECT_EQ(spec.readiness->timeout, c.timeout) << c.probe;
        EXPECT_EQ(spec.readiness->port, c.port) << c.probe;
        EXPECT_EQ(spec.readiness->status_codes, c.status_codes) << c.probe;
        EXPECT_EQ(spec.readiness->host, c.host) << c.probe;
    }
}

TEST(BrineShellSpec, StdoutProbeKeepsItsPatternForProcShells) {
    auto spec = render_ok(
        "shells: {svc: {command: run, readiness: {type: stdout_regex, pattern: 'listening on \\d+', timeout: 5}}}");
    ASSERT_TRUE(spec.readiness);
    // With the default proc backend, stdout_regex is accepted and its pattern is kept as written.
    EXPECT_EQ(spec.readiness->pattern, "listening on \\d+");
    EXPECT_EQ(spec.readiness->timeout, 5.0);
    // The empty pattern is a pattern (it matches at once).
    spec = render_ok("shells: {svc: {command: run, readiness: {type: stdout_regex, pattern: ''}}}");
    ASSERT_TRUE(spec.readiness);
    EXPECT_EQ(spec.readiness->pattern, "");
}

TEST(BrineShellSpec, SplitsCommandTextsByShellQuoting) {
    struct Case {
        const char* command;
        Words words;
    };
    const Case cases[] = {
        {"python -m 'my mod' # start it", {"python", "-m", "my mod"}},
        {"a\tb\nc   d", {"a", "b", "c", "d"}},
        {"a\\ b c", {"a b", "c"}},
        {"say \"x \\$HOME \\` \\\" \\\\ \\q\"", {"say", "x $HOME ` \" \\ \\q"}},
        {"'it''s' \"\"", {"its", ""}},
        {"'a \\ b'", {"a \\ b"}},
        {"one \\\n two", {"one", "two"}},
        {"one\\\ntwo", {"onetwo"}},
        {"\"one\\\ntwo\"", {"onetwo"}},
        {"a#b #c\nd", {"a#b", "d"}},
        {"x'y'\"z\"", {"xyz"}},
    };
    // Each text goes through both render_shellspec_entry and parse_shellspec_entry, and both must
    // produce the same words.
    for (const Case& c : cases) {
        json document = {{"shells", {{"svc", {{"command", c.command}}}}}};
        auto spec = render_shellspec_entry(document, "svc", sample_input());
        ASSERT_TRUE(spec.has_value()) << c.command << ": " << spec.error().full();
        EXPECT_EQ(spec->command, c.words) << c.command;
        // An already rendered document splits the same way.
        auto parsed = parse_shellspec_entry(document, "svc");
        ASSERT_TRUE(parsed.has_value()) << c.command;
        EXPECT_EQ(parsed->command, c.words) << c.command;
    }
}

TEST(BrineShellSpec, PlaceholderValuesNeverAddOrSplitWords) {
    ShellspecRenderInput input = sample_input();
    input.ctx["SCRIPT"] = "my 'odd\" file.py # not a comment";
    input.ctx["QUOTE"] = "'";
    // Values are put in after the text is split, so quotes, blanks and # inside a value stay in
    // one word; a quoted placeholder with no value still leaves an empty word.
    auto spec = render_ok(R"(shells: {svc: {command: "${PYTHON} ${SCRIPT} --tag=${QUOTE}x '${MISSING}' '${ CWD }/a b'"}})",
                          input);
    EXPECT_EQ(spec.command, (Words{"/opt/py/bin/python3", "my 'odd\" file.py # not a comment", "--tag='x", "",
                                   "/srv/adapter/a b"}));
    // A value that would close an open quote does not rescue broken quoting.
    input.ctx["CLOSE"] = "'";
    // Quoting is checked on the written text, so a value that happens to be a quote cannot close
    // the open one.
    auto broken = render_yaml(R"(shells: {svc: {command: "run '${CLOSE}"}})", input);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message(), "shellspec 'svc' command string has invalid quoting");
}

// A placeholder is one token of the command text whatever blanks its braces
// hold; a bare placeholder whose value is empty leaves no word behind, a
// quoted one leaves an empty word.
TEST(BrineShellSpec, PlaceholdersAreWholeTokensOfTheCommand) {
    struct Case {
        const char* command;
        Words words;
    };
    ShellspecRenderInput input = sample_input();
    input.ctx["SCRIPT"] = "my file.py";
    input.ctx["EMPTY"] = "";
    // A bare empty placeholder leaves no word, but text joined to it (x${EMPTY}) stays; ${#} is a
    // placeholder while a word starting with # is a comment; an unclosed ${ or a spaced $ { is
    // literal text.
    const Case cases[] = {
        {"${ PYTHON } -m x", {"/opt/py/bin/python3", "-m", "x"}},
        {"${\tPYTHON\n} -m x", {"/opt/py/bin/python3", "-m", "x"}},
        {"run --py=${ PYTHON } ${ SCRIPT }", {"run", "--py=/opt/py/bin/python3", "my file.py"}},
        {"${EMPTY} python -m x", {"python", "-m", "x"}},
        {"run ${ MISSING } ${EMPTY}${ctx:EMPTY} end", {"run", "end"}},
        {"run ${ a b } end", {"run", "end"}},
        {"run x${EMPTY} ${EMPTY}y", {"run", "x", "y"}},
        {"run \"${EMPTY}\" '${EMPTY}' ''${EMPTY}", {"run", "", "", ""}},
        {"run ${#} #${TOKEN}", {"run"}},
        {"run ${ unclosed", {"run", "${", "unclosed"}},
        {"run $ {TOKEN}", {"run", "$", "{TOKEN}"}},
    };
    for (const Case& c : cases) {
        json document = {{"shells", {{"svc", {{"command", c.command}}}}}};
        auto spec = render_shellspec_entry(document, "svc", input);
        ASSERT_TRUE(spec.has_value()) << c.command << ": " << spec.error().full();
        EXPECT_EQ(spec->command, c.words) << c.command;
    }
    // When every placeholder is empty or missing, no words remain, and the entry is refused as
    // having an empty command.
    json document = {{"shells", {{"svc", {{"command", "${ EMPTY } ${MISSING}"}}}}}};
    auto empty = render_shellspec_entry(document, "svc", input);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "shellspec 'svc' command cannot be empty");
}

TEST(BrineShellSpec, FillsPlaceholdersFromContextThenEnvironment) {
    struct Case {
        const char* text;
        const char* rendered;
    };
    // Lookup tries the context and then the environment; ctx: and env: pick one source; a name
    // missing from the chosen sources gives ""; blanks inside the braces are trimmed, but not
    // after a prefix; text without a closed ${...} is left as it is.
    const Case cases[] = {
        {"${PYTHON}", "/opt/py/bin/python3"},  // the context wins
        {"${ctx:PYTHON}", "/opt/py/bin/python3"},
        {"${env:PYTHON}", "/usr/bin/python3"},
        {"${ONLY_ENV}", "e"},
        {"${ctx:ONLY_ENV}", ""},
        {"${env:HOME}", ""},
        {"${NOWHERE}", ""},
        {"${python}", ""},  // names are case-sensitive
        {"${}", ""},
        {"${   }", ""},
        {"x${ TOKEN\t}y", "xt0ky"},
        {"${env: TOKEN}", ""},  // the rest after "env:" is not trimmed again
        {"a ${ b", "a ${ b"},
        {"${TOKEN}${TOKEN} ${", "t0kt0k ${"},
        {"}${TOKEN}}", "}t0k}"},
        {"${AGAIN}", "${TOKEN}"},  // a value is never scanned again
        {"$TOKEN {TOKEN}", "$TOKEN {TOKEN}"},
    };
    ShellspecRenderInput input = sample_input();
    // This value itself looks like a placeholder, which is how the AGAIN case shows that
    // substituted text is not expanded again.
    input.ctx["AGAIN"] = "${TOKEN}";
    for (const Case& c : cases) {
        json document = {{"shells", {{"svc", {{"command", "run"}, {"env", {{"V", c.text}}}}}}}};
        auto spec = render_shellspec_entry(document, "svc", input);
        ASSERT_TRUE(spec.has_value()) << c.text;
        EXPECT_EQ(spec->env.at("V"), c.rendered) << c.text;
    }
}

TEST(BrineShellSpec, OneFreePortPerRendering) {
    // free_port appears in four places across two entries, in the command, env, readiness port and
    // id, to show that one rendering uses a single number everywhere.
    const json document = json::parse(R"({
        "shells": {
            "svc": {"command": "serve --port ${ free_port }", "env": {"PORT": "${ free_port }"},
                    "readiness": {"type": "tcp_port", "port": "${free_port}"}},
            "web": {"command": ["web", "${free_port}"], "id": "${free_port}"}
        },
        "count": 3, "flag": null, "list": [true, 1.5, "${TOKEN}"]
    })");
    const json original = document;
    FreePortState state;
    // render_value walks the whole document and builds a new value; the state it fills on the
    // first free_port keeps every later occurrence the same, and non-string values such as 3 and
    // null pass through.
    auto rendered = render_value(document, sample_input(), state);
    ASSERT_TRUE(rendered.has_value());
    ASSERT_TRUE(state.port);
    const std::string port = std::to_string(*state.port);
    EXPECT_NE(*state.port, 0);
    EXPECT_EQ((*rendered)["shells"]["svc"]["env"]["PORT"], port);
    EXPECT_EQ((*rendered)["shells"]["web"]["id"], port);
    EXPECT_EQ((*rendered)["shells"]["web"]["command"][1], port);
    EXPECT_EQ((*rendered)["list"], json::parse(R"([true, 1.5, "t0k"])"));
    EXPECT_EQ((*rendered)["count"], 3);
    EXPECT_EQ(document, original);  // rendering builds a new value

    // render_shellspec_entry renders on its own, so its port is compared only within this spec and
    // not with state.port.
    auto spec = render_shellspec_entry(document, "svc", sample_input());
    ASSERT_TRUE(spec.has_value()) << spec.error().full();
    ASSERT_TRUE(spec->readiness && spec->readiness->port);
    const std::string spec_port = std::to_string(*spec->readiness->port);
    EXPECT_EQ(spec->command, (Words{"serve", "--port", spec_port}));
    EXPECT_EQ(spec->env.at("PORT"), spec_port);
    EXPECT_EQ(document, original);
}

TEST(BrineShellSpec, ReadsYamlScalarsByTheCoreSchema) {
    // Core-schema reading: yes stays a string while True is a boolean, ~ and an empty value are
    // null, 0o17 stays text, 2^64 (18446744073709551616) no longer fits an integer and becomes a
    // double, and a block literal keeps its final newline.
    auto document = shellspec_document_from_yaml(R"(
int: 42
neg: -7
big: 18446744073709551616
float: 2.50
exp: 1e3
yes_word: yes
bool: True
nil: ~
empty:
quoted_int: "42"
single_null: 'null'
octal_looking: 0o17
list: [a, "1", 1]
block: |
  two
  lines
)");
    ASSERT_TRUE(document.has_value()) << document.error().full();
    const json expected = {
        {"int", 42},           {"neg", -7},
        {"big", 18446744073709551616.0},
        {"float", 2.5},        {"exp", 1000.0},
        {"yes_word", "yes"},   {"bool", true},
        {"nil", nullptr},      {"empty", nullptr},
        {"quoted_int", "42"},  {"single_null", "null"},
        {"octal_looking", "0o17"},
        {"list", {"a", "1", 1}},
        {"block", "two\nlines\n"},
    };
    EXPECT_EQ(*document, expected);
    // Equality alone would let 2.5 be stored as an integer type, so the number kinds are checked
    // directly.
    EXPECT_TRUE((*document)["float"].is_number_float());
    EXPECT_TRUE((*document)["int"].is_number_integer());
}

TEST(BrineShellSpec, TypesPlainScalarsByTheirWholeText) {
    struct Case {
        std::string scalar;
        json value;
    };
    const std::string digits(40000, '7');
    // A plain scalar is a number only if its whole text is one: +12, -0 and INT64_MIN are
    // integers, .5 and 5. are floats, and partial forms, hex and underscores stay strings. Forty
    // thousand digits overflow to infinity, and a fraction with that many digits rounds to
    // 0.7777777777777778.
    const Case cases[] = {
        {"+12", 12},       {"-0", 0},         {"-9223372036854775808", INT64_MIN},
        {".5", 0.5},       {"5.", 5.0},       {"-.5", -0.5},
        {"+.5e-3", 0.0005}, {"1E+2", 100.0},  {"5.e1", 50.0},
        {"1e", "1e"},      {"e3", "e3"},      {".", "."},
        {"+", "+"},        {"-e1", "-e1"},    {".e1", ".e1"},
        {"1.2.3", "1.2.3"}, {"0x1F", "0x1F"}, {"1_000", "1_000"},
        {"1e2.5", "1e2.5"}, {"--1", "--1"},   {"12a", "12a"},
        // Long texts are read in one pass, whatever their length.
        {digits, HUGE_VAL}, {"." + digits, 0.7777777777777778},
        {digits + "x", digits + "x"}, {"1e" + digits, HUGE_VAL}, {digits + "e", digits + "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scalar.substr(0, 40));
        auto document = shellspec_document_from_yaml("v: " + c.scalar);
        ASSERT_TRUE(document.has_value()) << document.error().full();
        const json& v = (*document)["v"];
        // The number kind is compared first, and floats are then compared with EXPECT_DOUBLE_EQ
        // rather than exact equality.
        EXPECT_EQ(v.is_number_float(), c.value.is_number_float()) << v;
        if (v.is_number_float()) {
            EXPECT_DOUBLE_EQ(v.get<double>(), c.value.get<double>());
        } else {
            EXPECT_EQ(v, c.value);
        }
    }
}

// A shellspec whose environment holds a very long number is read on a
// thread with a small stack as on the main one.
TEST(BrineShellSpec, AVeryLongPlainScalarIsReadOnASmallStack) {
    const std::string yaml = "shells: {svc: {command: run, env: {A: " + std::string(40000, '1') + "}}}";
    std::optional<zel::Result<RenderedShellSpec>> result;
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    // 2 << 20 gives a 2 MiB stack, so 40000 digits must be read without using stack in proportion
    // to the length of the text.
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, 2 << 20), 0);
    // pthread_create passes a single void*, so the YAML text and the result slot travel together
    // as pointers in one struct.
    struct Job {
        const std::string* yaml;
        std::optional<zel::Result<RenderedShellSpec>>* result;
    } job{&yaml, &result};
    pthread_t thread;
    ASSERT_EQ(::pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* j = static_cast<Job*>(arg);
                      // The result is written on the worker thread and read only after
                      // pthread_join, which orders the two.
                      j->result->emplace(render_yaml(*j->yaml));
                      return nullptr;
                  },
                  &job),
              0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attr);
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ((*result)->env.at("A"), std::string(40000, '1'));
}

TEST(BrineShellSpec, RefusesMalformedOrExplodingYaml) {
    auto malformed = shellspec_document_from_yaml("shells: {svc: [unclosed");
    ASSERT_FALSE(malformed.has_value());
    // Only the message prefix is fixed; the text after it comes from the YAML parser.
    EXPECT_TRUE(malformed.error().message().starts_with("shellspec YAML is malformed: ")) << malformed.error().full();

    // Nine levels of ten aliases each would expand to a billion values.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each level lists the level before it ten times, so fully expanding a9 would build a huge
    // tree; the reader must stop with its value-count message instead.
    for (int i = 1; i < 10; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) bomb += (k ? ", " : "") + prev;
        bomb += "]\n";
    }
    auto exploded = shellspec_document_from_yaml(bomb);
    ASSERT_FALSE(exploded.has_value());
    EXPECT_EQ(exploded.error().message(), "shellspec YAML holds too many values");

    // Two hundred nested flow lists must be refused; only the failure is checked, not its message.
    auto deep = shellspec_document_from_yaml(std::string(200, '[') + std::string(200, ']'));
    ASSERT_FALSE(deep.has_value());
}

}  // namespace
}  // namespace brine_shell_spec_test
