// Starting a rendered shellspec with real /bin/sh children: what is
// refused before anything starts, the terminal modes, the caller's overrides,
// and the two readiness probes: ready, or given up with the shell ended.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "base/fd.hpp"
#include "brine_framework/native_manager.hpp"
#include "brine_framework/shell_spec.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace brine_shellspec_spawn_test {
namespace {

using namespace zel::brine;
using namespace std::chrono_literals;
using zel::UniqueFd;
using zel::test::slurp;
using zel::test::TempDir;
using Clock = std::chrono::steady_clock;

// Points the base folder inside the temporary directory, so each test gets a fresh store; a
// failure is reported through EXPECT rather than stopping the test.
BrineNativeManager make_manager(const TempDir& t) {
    auto m = BrineNativeManager::try_with_env_map(
        {{"CAIRN_BASE_DIR", (t.path() / "base").string()}, {"CAIRN_REPO_FINGERPRINT", "fp"}, {"CAIRN_SECRET", "s3cret"}});
    EXPECT_TRUE(m) << m.error().full();
    return std::move(*m);
}

// A spec that runs `script` under /bin/sh -c, with the proc backend unless another is named.
RenderedShellSpec sh_spec(std::string script, std::string backend = "proc") {
    RenderedShellSpec spec;
    spec.id = "spec";
    spec.backend = std::move(backend);
    spec.command = {"/bin/sh", "-c", std::move(script)};
    return spec;
}

RenderedReadinessProbe probe(std::string type, double timeout) {
    RenderedReadinessProbe p;
    p.type = std::move(type);
    p.timeout = timeout;
    return p;
}

// The ids of every shell the manager recorded (one folder each).
std::vector<std::string> recorded_ids(const BrineNativeManager& m) {
    std::vector<std::string> ids;
    std::error_code ec;
    // With the `error_code` overload, a meta folder that does not exist yet gives an empty list
    // instead of an exception; the order is unspecified, so callers only compare the result with
    // empty or count it.
    for (const auto& entry : std::filesystem::directory_iterator(m.store().meta_dir, ec)) ids.push_back(entry.path().filename());
    return ids;
}

// Waits up to `limit` for the shell to be recorded as exited.
bool exits_within(const BrineNativeManager& m, const std::string& id, std::chrono::milliseconds limit) {
    // Checks every 10 ms and checks once more after the deadline has passed, so an exit at the
    // last moment still counts.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto r = m.get_shell(id);
        if (r && *r && (*r)->status == BrineNativeShellStatus::Exited) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// A loopback port with a listener on it, or (closed) one that was free a
// moment ago and has none.
struct Port {
    UniqueFd fd;
    uint16_t number = 0;

    // The zeroed address has port 0, so the kernel picks a free port and `getsockname` reads it
    // back. When `listening` is false, the socket is closed afterwards, leaving a port that was
    // just free with nothing listening on it.
    static Port open(bool listening) {
        Port p;
        p.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(p.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(p.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        p.number = ntohs(addr.sin_port);
        // Backlog of 8; the probe only needs its connection attempt to be accepted.
        if (listening) EXPECT_EQ(::listen(p.fd.get(), 8), 0);
        else p.fd.reset();
        return p;
    }
};

// Sets only the label, so `spec_id` still falls back to the shellspec's id.
ShellspecSpawnOptions labelled(std::string label) {
    ShellspecSpawnOptions o;
    o.label = std::move(label);
    return o;
}

// Sets only `spec_id`, so the label still falls back to the shellspec's id.
ShellspecSpawnOptions spec_named(std::string spec_id) {
    ShellspecSpawnOptions o;
    o.spec_id = std::move(spec_id);
    return o;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A zero, negative, NaN or infinite timeout falls back to 30 s. A finite positive one is
// converted: 0.2 s becomes 200 ms, and 1.5e-9 s becomes 2 ns. Values above a day, such as 1e30 s,
// are held to 24 h.
TEST(BrineShellspecSpawn, ReadinessTimeoutDefaultsRoundsAndClamps) {
    const std::chrono::nanoseconds thirty = 30s;
    struct Case {
        double seconds;
        std::chrono::nanoseconds expected;
    } cases[] = {
        {0.0, thirty},
        {-0.0, thirty},
        {-5.0, thirty},
        {std::numeric_limits<double>::quiet_NaN(), thirty},
        {std::numeric_limits<double>::infinity(), thirty},
        {-std::numeric_limits<double>::infinity(), thirty},
        {0.2, 200ms},
        {1.5e-9, 2ns},
        {86400.0, 24h},
        {1e30, 24h},  // beyond what the clock could add: held to a day
    };
    for (const auto& c : cases) EXPECT_EQ(readiness_timeout(c.seconds), c.expected) << c.seconds;
}

// Each of these is refused before a child exists: no record is written.
TEST(BrineShellspecSpawn, RefusalsStartNothing) {
    TempDir t;
    auto m = make_manager(t);
    struct Case {
        const char* name;
        void (*shape)(RenderedShellSpec&);
        std::string message;
    } cases[] = {
        {"autostart off", [](RenderedShellSpec& s) { s.autostart = false; }, "shellspec 'spec' has autostart=false"},
        {"unknown backend", [](RenderedShellSpec& s) { s.backend = "docker"; },
         "unsupported native shellspec backend 'docker'"},
        {"backend in capitals", [](RenderedShellSpec& s) { s.backend = "Pipe"; },
         "unsupported native shellspec backend 'Pipe'"},
        {"unknown terminal mode",
         [](RenderedShellSpec& s) {
             // The expected message shows the mode trimmed and lowercased ("sideways") before it
             // is rejected, while the backend and probe names in the other cases are matched
             // case-sensitively.
             s.backend = "pty";
             s.pty_mode = "  Sideways ";
         },
         "unsupported native PTY mode 'sideways'"},
        {"probe type in capitals", [](RenderedShellSpec& s) { s.readiness = probe("TCP_PORT", 1); },
         "unsupported readiness probe 'TCP_PORT'"},
        {"pattern that does not compile",
         [](RenderedShellSpec& s) {
             s.readiness = probe("stdout_regex", 1);
             s.readiness->pattern = "ready(\"";
         },
         "invalid readiness regex \"ready(\\\"\""},
    };
    for (const auto& c : cases) {
        auto spec = sh_spec("sleep 5");
        c.shape(spec);
        auto r = m.spawn_rendered_shellspec_with_log_dir_blocking(spec, std::nullopt);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        // An empty meta folder proves that nothing was recorded, so no child was started.
        EXPECT_EQ(recorded_ids(m), std::vector<std::string>{}) << c.name;
    }
}

// "Cooked", an empty string and a padded "interactive" all map to Interactive; "RAW" shows that
// case does not matter.
TEST(BrineShellspecSpawn, TerminalModeWordsIgnoreCaseAndSpaces) {
    TempDir t;
    auto m = make_manager(t);
    struct Case {
        const char* mode;
        BrineNativePtyMode expected;
    } cases[] = {
        {"Cooked", BrineNativePtyMode::Interactive},
        {"", BrineNativePtyMode::Interactive},
        {" interactive\t", BrineNativePtyMode::Interactive},
        {"RAW", BrineNativePtyMode::Raw},
    };
    for (const auto& c : cases) {
        auto spec = sh_spec("sleep 5", "pty");
        spec.pty_mode = c.mode;
        auto r = m.spawn_rendered_shellspec_with_log_dir_blocking(spec, std::nullopt);
        ASSERT_TRUE(r) << c.mode << ": " << r.error().full();
        EXPECT_EQ(r->backend, "pty");
        EXPECT_EQ(r->pty_mode, c.expected) << c.mode;
        // Ends each `sleep 5` child, so one case's shell does not outlive its iteration.
        EXPECT_TRUE(m.terminate_shell_blocking(r->id).value_or(false));
    }
}

// The label and `spec_id` fall back to the shellspec's id one by one; the
// caller's variables win over the shellspec's in the child itself.
TEST(BrineShellspecSpawn, OptionsOverrideTheShellspec) {
    TempDir t;
    auto m = make_manager(t);
    // Prints one spec-only, one shared and one option-only variable, so the log shows which side
    // won for each.
    auto spec = sh_spec("printf '%s %s %s' \"$ONLY_SPEC\" \"$BOTH\" \"$ONLY_OPTION\"");
    spec.env = {{"ONLY_SPEC", "spec-a"}, {"BOTH", "spec-b"}};
    spec.subgroups = {"from-spec"};
    spec.ui = {{"keep", 1}, {"swap", "spec"}};
    ShellspecSpawnOptions options;
    options.label = "my-label";
    options.env = {{"BOTH", "option-b"}, {"ONLY_OPTION", "option-c"}};
    options.subgroups = std::vector<std::string>{"from-option"};
    options.ui = nlohmann::json{{"swap", "option"}, {"add", true}};
    options.parent_shell_id = "brn_parent";

    auto r = m.spawn_rendered_shellspec_with_options_blocking(spec, std::nullopt, options);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->label, "my-label");
    EXPECT_EQ(r->spec_id, "spec");
    // Subgroups from the options replace the shellspec's list outright; they are not merged.
    EXPECT_EQ(r->subgroups, std::vector<std::string>{"from-option"});
    // The ui objects are merged key by key: "keep" stays from the spec, "swap" takes the option's
    // value, and "add" is new.
    EXPECT_EQ(r->ui, (nlohmann::json{{"keep", 1}, {"swap", "option"}, {"add", true}}));
    EXPECT_EQ(r->parent_shell_id, std::optional<std::string>("brn_parent"));
    EXPECT_EQ(r->env_overrides.at("BOTH"), "option-b");
    ASSERT_TRUE(exits_within(m, r->id, 3000ms));
    // The log is complete once the reactor has seen the end of the output.
    const auto deadline = Clock::now() + 2s;
    while (slurp(r->stdout_log).empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slurp(r->stdout_log), "spec-a option-b option-c");

    // Without options both names are the shellspec's id.
    auto plain = m.spawn_rendered_shellspec_with_log_dir_blocking(sh_spec("true"), std::nullopt);
    ASSERT_TRUE(plain) << plain.error().full();
    EXPECT_EQ(plain->label, "spec");
    EXPECT_EQ(plain->spec_id, "spec");
}

// The variables a shellspec file gives reach the child as they are written
// there, however a number or a flag would read.
TEST(BrineShellspecSpawn, TheChildSeesEnvValuesAsWritten) {
    TempDir t;
    auto m = make_manager(t);
    // 400 digits, too long for any numeric type, so only passing the text through verbatim gives
    // it back intact.
    const std::string big(400, '7');
    auto document = shellspec_document_from_yaml(R"(
shells:
  spec:
    command: [/bin/sh, -c, 'printf "%s|%s|%s|%s|%s|%s" "$PORT" "$BIG" "$WIDE" "$RATE" "$FLAG" "$NIL"']
    env:
      PORT: 8080
      BIG: )" + big + R"(
      WIDE: 123456789012345678901234567890
      RATE: 1.50
      FLAG: True
      NIL: ~
)");
    ASSERT_TRUE(document) << document.error().full();
    auto spec = render_shellspec_entry(*document, "spec", {});
    ASSERT_TRUE(spec) << spec.error().full();
    auto r = m.spawn_rendered_shellspec_with_log_dir_blocking(std::move(*spec), std::nullopt);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(exits_within(m, r->id, 3000ms));
    // The values come back exactly as written: 1.50 keeps its trailing zero, True keeps its
    // capital, and `~` arrives as a literal tilde, not as an empty value.
    const std::string expected = "8080|" + big + "|123456789012345678901234567890|1.50|True|~";
    const auto deadline = Clock::now() + 2s;
    while (slurp(r->stdout_log) != expected && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slurp(r->stdout_log), expected);
}

TEST(BrineShellspecSpawn, TcpProbeIsReadyOnAListeningPort) {
    TempDir t;
    auto m = make_manager(t);
    Port port = Port::open(true);
    auto spec = sh_spec("sleep 5");
    spec.readiness = probe("tcp_port", 5);
    spec.readiness->port = port.number;
    const auto t0 = Clock::now();
    auto r = m.spawn_rendered_shellspec_with_log_dir_blocking(spec, std::nullopt);
    ASSERT_TRUE(r) << r.error().full();
    // A port that is already listening makes the probe succeed on its first check, well under a
    // second.
    EXPECT_LT(seconds_since(t0), 1.0);
    auto live = m.get_shell(r->id);
    ASSERT_TRUE(live && *live);
    EXPECT_EQ((*live)->status, BrineNativeShellStatus::Running);
    EXPECT_TRUE(m.terminate_shell_blocking(r->id).value_or(false));
}

// Every give-up ends the shell before the error comes back; the message
// names the `spec_id`, never the label.
TEST(BrineShellspecSpawn, TcpProbeGivesUpAndEndsTheShell) {
    TempDir t;
    auto m = make_manager(t);
    // A closed port's number, so every connection attempt is refused until the 0.4 s timeout.
    Port closed = Port::open(false);
    struct Case {
        const char* name;
        std::optional<uint16_t> port;
        double timeout;
        ShellspecSpawnOptions options;
        const char* message;
        double min_seconds, max_seconds;
    } cases[] = {
        {"closed port", closed.number, 0.4, labelled("lbl"), "shellspec 'spec' failed readiness (tcp_port)", 0.39, 2.0},
        {"no port", std::nullopt, 30, spec_named("other"), "shellspec 'other' failed readiness (tcp_port)", 0.0, 1.0},
    };
    for (auto& c : cases) {
        // Ends any shells left from an earlier case before counting the records.
        for (const auto& id : recorded_ids(m)) (void)m.terminate_shell_blocking(id);
        auto spec = sh_spec("sleep 30");
        spec.readiness = probe("tcp_port", c.timeout);
        spec.readiness->port = c.port;
        const auto before = recorded_ids(m).size();
        const auto t0 = Clock::now();
        auto r = m.spawn_rendered_shellspec_with_options_blocking(spec, std::nullopt, c.options);
        const double took = seconds_since(t0);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_GE(took, c.min_seconds) << c.name;
        EXPECT_LT(took, c.max_seconds) << c.name;
        auto ids = recorded_ids(m);
        // Exactly one new record shows that the child was started before the probe gave up.
        ASSERT_EQ(ids.size(), before + 1) << c.name;
        // Every recorded shell, this case's and earlier ones, must reach Exited.
        for (const auto& id : ids) EXPECT_TRUE(exits_within(m, id, 1000ms)) << c.name << " " << id;
    }
}

TEST(BrineShellspecSpawn, StdoutProbeFindsItsLine) {
    TempDir t;
    auto m = make_manager(t);
    struct Case {
        const char* name;
        const char* script;
        // `took` must be at least this value and, per the bound below, less than 0.3 s more.
        double line_at;  // when the whole line has been written
    } cases[] = {
        {"one line", "sleep 0.3; echo 'server READY on 7'; sleep 30", 0.3},
        {"split across two writes", "printf 'server REA'; sleep 0.4; printf 'DY on 7\\n'; sleep 30", 0.4},
        {"after bytes that are not UTF-8", "printf '\\377\\376 junk\\n'; sleep 0.2; echo 'READY on 7'; sleep 30", 0.2},
    };
    for (const auto& c : cases) {
        auto spec = sh_spec(c.script);
        spec.readiness = probe("stdout_regex", 10);
        spec.readiness->pattern = "READY on \\d";
        const auto t0 = Clock::now();
        auto r = m.spawn_rendered_shellspec_with_log_dir_blocking(spec, std::nullopt);
        const double took = seconds_since(t0);
        ASSERT_TRUE(r) << c.name << ": " << r.error().full();
        EXPECT_GE(took, c.line_at) << c.name;
        // The reactor's pass and log flush, then one 50 ms poll.
        EXPECT_LT(took, c.line_at + 0.3) << c.name;
        EXPECT_TRUE(m.terminate_shell_blocking(r->id).value_or(false));
    }
}

TEST(BrineShellspecSpawn, StdoutProbeGivesUpAndEndsTheShell) {
    TempDir t;
    auto m = make_manager(t);
    // "not yet" never matches "READY", so the probe can only time out.
    auto spec = sh_spec("echo 'not yet'; sleep 30");
    spec.readiness = probe("stdout_regex", 0.3);
    spec.readiness->pattern = "READY";
    const auto t0 = Clock::now();
    auto r = m.spawn_rendered_shellspec_with_log_dir_blocking(spec, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "shellspec 'spec' failed readiness (stdout_regex)");
    // Shows the probe waited out its 0.3 s timeout rather than giving up early.
    EXPECT_GE(seconds_since(t0), 0.29);
    auto ids = recorded_ids(m);
    // The child was started and recorded before the give-up, and it must then exit.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(exits_within(m, ids[0], 1000ms));
}

}  // namespace
}  // namespace brine_shellspec_spawn_test
