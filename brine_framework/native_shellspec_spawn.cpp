// Starting a rendered shellspec: the caller's overrides, the
// backend, and the readiness wait that blocks until the shell is ready or the
// probe gives up. Whatever goes wrong after the child started ends it before
// the error is returned: a caller that falls back to another way of starting
// the same program must never find the first one still running.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "brine_framework/native_manager.hpp"

namespace zel::brine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto poll_interval = std::chrono::milliseconds(50);
constexpr auto max_connect_attempt = std::chrono::milliseconds(200);
constexpr double default_timeout_seconds = 30.0;

// The pieces of a spawn a shellspec and its overrides resolve to.
struct Resolved {
    NativeSpawnRequest request;
    SpawnRecordMetadata metadata;
};

// Members of `extra` put into `base` one by one, replacing the same keys.
nlohmann::json overlay(nlohmann::json base, const std::optional<nlohmann::json>& extra) {
    if (!base.is_object()) base = nlohmann::json::object();
    if (extra && extra->is_object())
        for (const auto& [key, value] : extra->items()) base[key] = value;
    return base;
}

Resolved resolve(RenderedShellSpec& spec, std::optional<std::filesystem::path> log_dir, ShellspecSpawnOptions& options) {
    Resolved out;
    EnvMap env(spec.env.begin(), spec.env.end());
    for (auto& [name, value] : options.env) env[name] = value;

    out.metadata.env_overrides = env;
    out.metadata.ui = overlay(std::move(spec.ui), options.ui);
    out.metadata.debug = overlay(std::move(spec.debug), options.debug);
    out.metadata.log_codecs = spec.log_codecs;
    out.metadata.parent_shell_id = std::move(options.parent_shell_id);

    out.request.command = std::move(spec.command);
    out.request.label = options.label ? std::move(*options.label) : spec.id;
    out.request.spec_id = options.spec_id ? std::move(*options.spec_id) : spec.id;
    out.request.subgroups = options.subgroups ? std::move(*options.subgroups) : std::move(spec.subgroups);
    if (spec.cwd) out.request.cwd = std::filesystem::path(*spec.cwd);
    out.request.log_dir = std::move(log_dir);
    out.request.env = std::move(env);
    return out;
}

Result<BrineNativePtyMode> pty_mode_of(const std::string& value) {
    const std::string mode = text::ascii_lower(text::trim_white_space(value));
    if (mode == "raw") return BrineNativePtyMode::Raw;
    if (mode.empty() || mode == "interactive" || mode == "cooked") return BrineNativePtyMode::Interactive;
    return fail("unsupported native PTY mode '" + mode + "'");
}

std::unique_ptr<RE2> compile_pattern(const std::string& pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    return std::make_unique<RE2>(pattern, options);
}

// What a probe is checked for before anything starts: its type, and for a
// stdout probe a pattern that compiles. A shellspec read from a document
// was checked when it was rendered; one built by hand is caught here, so no
// child is started for a probe that could never run.
Result<std::unique_ptr<RE2>> check_probe(const RenderedReadinessProbe& probe) {
    if (probe.type == "tcp_port") return std::unique_ptr<RE2>();
    if (probe.type != "stdout_regex") return fail("unsupported readiness probe '" + probe.type + "'");
    if (!probe.pattern) return std::unique_ptr<RE2>();
    auto re = compile_pattern(*probe.pattern);
    if (!re->ok()) return fail(Error(re->error()).context("invalid readiness regex " + text::quoted(*probe.pattern)));
    return re;
}

enum class Wait { ready, gave_up };

Clock::time_point deadline_after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(readiness_timeout(seconds));
}

// One TCP connect with a time limit; true when it was accepted.
bool connect_within(const addrinfo& ai, std::chrono::milliseconds limit) {
    UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
    if (!fd) return false;
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    do {
        n = ::poll(&p, 1, int(std::max<int64_t>(1, limit.count())));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
}

Result<Wait> wait_for_tcp(const RenderedReadinessProbe& probe) {
    if (!probe.port) return Wait::gave_up;
    const auto deadline = deadline_after(probe.timeout);
    const std::string port = std::to_string(*probe.port);
    const std::string address = probe.host + ":" + port;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return Wait::gave_up;
        const auto attempt = std::min<std::chrono::milliseconds>(
            max_connect_attempt, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));

        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        // A host written in brackets ("[::1]") names an IPv6 literal.
        std::string host = probe.host;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
            std::string why = rc == EAI_SYSTEM ? Error::from_errno(errno).message() : ::gai_strerror(rc);
            return fail(Error(why).context("failed to resolve readiness address " + address));
        }
        bool ready = false;
        for (auto* ai = found; ai && !ready; ai = ai->ai_next) ready = connect_within(*ai, attempt);
        ::freeaddrinfo(found);
        if (ready) return Wait::ready;
        std::this_thread::sleep_for(poll_interval);
    }
}

// The whole log, or nothing when it does not exist yet. Bytes that are not
// UTF-8 are replaced: a shell that prints binary before its readiness line
// must not end the wait.
Result<std::optional<std::string>> read_log_text(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(Error::from_errno(errno).context("failed to read readiness log " + path.string()));
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno(errno).context("failed to read readiness log " + path.string()));
        if (n == 0) break;
        bytes.append(buffer, size_t(n));
    }
    return std::optional<std::string>(text::lossy_utf8(bytes));
}

Result<Wait> wait_for_stdout(const RenderedReadinessProbe& probe, const RE2* re, const std::filesystem::path& log) {
    if (!probe.pattern || !re) return Wait::gave_up;
    const auto deadline = deadline_after(probe.timeout);
    for (;;) {
        if (Clock::now() >= deadline) return Wait::gave_up;
        auto text = read_log_text(log);
        if (!text) return fail(std::move(text.error()));
        if (*text && RE2::PartialMatch(**text, *re)) return Wait::ready;
        std::this_thread::sleep_for(poll_interval);
    }
}

}  // namespace

std::chrono::nanoseconds readiness_timeout(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) seconds = default_timeout_seconds;
    seconds = std::min(seconds, max_readiness_timeout_seconds);
    return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

Result<BrineNativeShellRecord> BrineNativeManager::spawn_rendered_shellspec_with_options_blocking(
    RenderedShellSpec spec, std::optional<std::filesystem::path> log_dir, ShellspecSpawnOptions options) const {
    if (!spec.autostart) return fail("shellspec '" + spec.id + "' has autostart=false");

    std::unique_ptr<RE2> pattern;
    if (spec.readiness) {
        auto checked = check_probe(*spec.readiness);
        if (!checked) return fail(std::move(checked.error()));
        pattern = std::move(*checked);
    }
    std::optional<RenderedReadinessProbe> probe = spec.readiness;
    const std::string backend = spec.backend;
    const std::string pty_mode_text = spec.pty_mode;
    Resolved r = resolve(spec, std::move(log_dir), options);

    Result<BrineNativeShellRecord> spawned = fail("unsupported native shellspec backend '" + backend + "'");
    if (backend == "proc") {
        spawned = spawn_proc_with_metadata_blocking(std::move(r.request), std::move(r.metadata));
    } else if (backend == "pipe") {
        spawned = spawn_pipe_with_metadata_blocking(std::move(r.request), std::move(r.metadata));
    } else if (backend == "pty") {
        auto mode = pty_mode_of(pty_mode_text);
        if (!mode) return fail(std::move(mode.error()));
        r.request.pty_mode = *mode;
        spawned = spawn_pty_with_metadata_blocking(std::move(r.request), std::move(r.metadata));
    }
    if (!spawned || !probe) return spawned;

    Result<Wait> waited = probe->type == "tcp_port" ? wait_for_tcp(*probe)
                                                    : wait_for_stdout(*probe, pattern.get(), spawned->stdout_log);
    if (waited && *waited == Wait::ready) return spawned;
    // Given up, or the wait itself failed: either way the shell goes first.
    (void)terminate_shell_blocking(spawned->id);
    if (!waited) return fail(std::move(waited.error()));
    return fail("shellspec '" + spawned->spec_id + "' failed readiness (" + probe->type + ")");
}

Result<BrineNativeShellRecord> BrineNativeManager::spawn_rendered_shellspec_with_log_dir_blocking(
    RenderedShellSpec spec, std::optional<std::filesystem::path> log_dir) const {
    return spawn_rendered_shellspec_with_options_blocking(std::move(spec), std::move(log_dir), ShellspecSpawnOptions{});
}

}  // namespace zel::brine
