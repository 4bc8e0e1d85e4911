/*
 * Turns the process environment and the --cairn-* command-line flags into a ServerConfig. from_env
 * reads settings in a fixed order: host, port, the CAIRN_* variables, then the flags (which
 * replace those variables), the serializer, the transcript transport, and finally the paths. Any
 * parse error returns before the four root directories are created. Every environment read goes
 * through the EnvLookup passed in. socket_addr and extension_roots are computed later from the
 * finished value.
 */
#include "server/config/config.hpp"

#include "base/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdlib>
#include <string>

#include "base/fs.hpp"

// Absolute path of this server package, fixed by the build. A build without it
// (a quick g++ of one file) falls back to the working directory.
#ifndef ZEL_SERVER_PACKAGE_DIR
#define ZEL_SERVER_PACKAGE_DIR "."
#endif

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr uint16_t kDefaultPort = 12459;
constexpr const char* kDefaultPython = "python";
constexpr const char* kDefaultFrameworkPort = "8089";
// Shared by apply_args for a bad flag and for a bad value taken from the following argument.
constexpr const char* kArgsNotUtf8 = "ZEL-RS arguments must be valid UTF-8";

// ---- UTF-8 ----------------------------------------------------------------

using text::ascii_lower;
using text::valid_utf8;

std::string utf8_lossy(std::string_view s) { return text::lossy_utf8(s); }

std::string_view trim(std::string_view s) { return text::trim_white_space(s); }

// ---- environment ----------------------------------------------------------

// A text variable: a value that is not UTF-8 counts as unset.
std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
    // Unlike port_from_env, which rejects non-UTF-8 input, this drops it quietly, so the caller's
    // default applies instead.
    auto v = env(name);
    if (v && !valid_utf8(*v)) return std::nullopt;
    return v;
}

// With HOME unset the defaults below become relative to the working directory, e.g.
// "./.local/share/zel-rs".
std::filesystem::path home_or_dot(const EnvLookup& env) {
    auto home = env("HOME");
    return home ? stdfs::path(*home) : stdfs::path(".");
}

std::filesystem::path data_default(const EnvLookup& env) {
    // XDG_DATA_HOME wins whenever the lookup returns it, with no UTF-8 check; otherwise HOME
    // supplies the .local/share location.
    if (auto xdg = env("XDG_DATA_HOME")) return stdfs::path(*xdg) / "zel-rs";
    return home_or_dot(env) / ".local" / "share" / "zel-rs";
}

// Same precedence as data_default, with XDG_CACHE_HOME and .cache.
std::filesystem::path cache_default(const EnvLookup& env) {
    if (auto xdg = env("XDG_CACHE_HOME")) return stdfs::path(*xdg) / "zel-rs";
    return home_or_dot(env) / ".cache" / "zel-rs";
}

// Unset gives the default port. A set value must be UTF-8 and pass parse_port: "+8080" gives 8080,
// while "70000" fails with the parser's message wrapped in the variable's context.
Result<uint16_t> port_from_env(const EnvLookup& env) {
    auto raw = env("ZEL_RS_PORT");
    if (!raw) return kDefaultPort;
    if (!valid_utf8(*raw)) {
        return fail(Error("environment variable was not valid unicode: \"" + utf8_lossy(*raw) + "\"")
                        .context("invalid ZEL_RS_PORT environment value"));
    }
    auto port = parse_port(*raw);
    if (!port) return fail(std::move(port.error()).context("invalid ZEL_RS_PORT value: " + *raw));
    return *port;
}

// ---- command line ---------------------------------------------------------

std::optional<std::string> CairnConfig::* cairn_field(std::string_view name) {
    // Maps a flag name to the CairnConfig member it sets; nullptr marks an unknown flag, which
    // apply_args rejects.
    if (name == "--cairn-base-dir") return &CairnConfig::base_dir;
    if (name == "--cairn-secret") return &CairnConfig::secret;
    if (name == "--cairn-repo-fingerprint") return &CairnConfig::repo_fingerprint;
    if (name == "--cairn-secret-fingerprint") return &CairnConfig::secret_fingerprint;
    if (name == "--cairn-klv-socketio-server-pid") return &CairnConfig::klv_socketio_server_pid;
    if (name == "--cairn-run-id") return &CairnConfig::run_id;
    return nullptr;
}

// Accepts both "--cairn-run-id=7" and "--cairn-run-id 7". A later copy of a flag replaces an
// earlier one, and "--cairn-secret=" sets an empty string rather than leaving the field unset.
Result<> apply_args(std::span<const std::string> args, CairnConfig& cairn) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!valid_utf8(arg)) return fail(kArgsNotUtf8);
        const size_t eq = arg.find('=');
        // With no '=' the whole argument is the name, since substr(0, npos) takes everything.
        const std::string name = arg.substr(0, eq);
        auto field = cairn_field(name);
        if (!field) return fail("unknown ZEL-RS argument: " + name);
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else {
            // The next argument is the value even when it looks like a flag.
            if (i + 1 == args.size()) return fail("missing value for ZEL-RS argument: " + name);
            value = args[++i];
            if (!valid_utf8(value)) return fail(kArgsNotUtf8);
        }
        cairn.*field = std::move(value);
    }
    return {};
}

// ---- choices --------------------------------------------------------------

Result<SocketIoSerializer> serializer_from_env(const EnvLookup& env) {
    // Unset or non-UTF-8 means MessagePack. The value is trimmed and lower-cased first, so " JSON
    // " selects Json, and the error quotes the normalised text.
    constexpr const char* name = "STOA_SOCKETIO_SERIALIZER";
    auto raw = env_text(env, name);
    if (!raw) return SocketIoSerializer::MessagePack;
    const std::string v = ascii_lower(trim(*raw));
    if (v == "json") return SocketIoSerializer::Json;
    if (v == "msgpack" || v == "messagepack") return SocketIoSerializer::MessagePack;
    return fail(std::string("invalid ") + name + " value: " + v + "; expected msgpack or json");
}

// Same normalisation as the serializer: "WS" selects Stream, "socketio" selects Rpc, and unset or
// non-UTF-8 keeps Stream.
Result<TranscriptTransport> transport_from_env(const EnvLookup& env) {
    constexpr const char* name = "ZEL_RS_TRANSCRIPT_TRANSPORT";
    auto raw = env_text(env, name);
    if (!raw) return TranscriptTransport::Stream;
    const std::string v = ascii_lower(trim(*raw));
    if (v == "stream" || v == "ws" || v == "websocket") return TranscriptTransport::Stream;
    if (v == "rpc" || v == "socketio") return TranscriptTransport::Rpc;
    return fail(std::string("invalid ") + name + " value: " + v + "; expected stream or rpc");
}

// ---- paths ----------------------------------------------------------------

std::filesystem::path env_path(const EnvLookup& env, const char* name, std::filesystem::path fallback) {
    // Paths are taken as given, with no UTF-8 check, trimming or existence test.
    if (auto v = env(name)) return stdfs::path(*v);
    return fallback;
}

// Path components for equality: empty components (repeated or trailing
// separators) and "." anywhere but at the start of a relative path are
// ignored; ".." is kept as written.
std::vector<std::string> components(const std::filesystem::path& p) {
    // Traced: "a/./b//" iterates as a, ., b and an empty part, giving {a, b}; "./a" keeps its
    // leading dot, giving {., a}; "/x" starts with the root element "/".
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
        const std::string s = part.string();
        const bool leading = first && !p.has_root_path();
        first = false;
        if (s.empty() || (s == "." && !leading)) continue;
        out.push_back(s);
    }
    return out;
}

// ---- socket address -------------------------------------------------------

std::optional<uint16_t> parse_addr_port(std::string_view s) {
    // Stricter than parse_port, since no '+' sign is allowed. The check after each digit keeps the
    // uint32 far from overflow, because the largest value ever multiplied is 65535.
    if (s.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

std::optional<ServerConfig::SocketAddr> parse_socket_addr(const std::string& text) {
    ServerConfig::SocketAddr addr;
    std::string ip;
    std::string_view port_text;
    // The bracketed form "[ip]:port" marks IPv6. Otherwise the text splits at the first colon, so
    // a bare IPv6 host such as "::1" leaves an empty IP that inet_pton rejects, and only "[::1]"
    // parses.
    if (!text.empty() && text.front() == '[') {
        // "[::1]" with no "]:" after the address is rejected here.
        const size_t close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        ip = text.substr(1, close - 1);
        port_text = std::string_view(text).substr(close + 2);
        addr.v6 = true;
    } else {
        const size_t colon = text.find(':');
        if (colon == std::string::npos) return std::nullopt;
        ip = text.substr(0, colon);
        port_text = std::string_view(text).substr(colon + 1);
    }
    auto port = parse_addr_port(port_text);
    if (!port) return std::nullopt;
    addr.port = *port;

    const int family = addr.v6 ? AF_INET6 : AF_INET;
    // Sized for an in6_addr, which also has room for the four bytes of an IPv4 address.
    std::array<unsigned char, sizeof(in6_addr)> bytes{};
    if (::inet_pton(family, ip.c_str(), bytes.data()) != 1) return std::nullopt;
    // Keep the canonical spelling so the address logs and compares one way.
    char buf[INET6_ADDRSTRLEN];
    if (!::inet_ntop(family, bytes.data(), buf, sizeof buf)) return std::nullopt;
    // So "[0:0:0:0:0:0:0:1]:80" is stored with ip "::1".
    addr.ip = buf;
    return addr;
}

}  // namespace

// Mirrors the common unsigned-integer parser: an optional single "+", then
// decimal digits, read left to right so the first fault wins.
Result<uint16_t> parse_port(std::string_view s) {
    // Traced: "+80" gives 80; "+" and "-1" report an invalid digit; "99999a" reports too large,
    // because the fifth 9 passes 65535 before the 'a' is read.
    if (s.empty()) return fail("cannot parse integer from empty string");
    std::string_view digits = s;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return fail("invalid digit found in string");
    }
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 0xFFFF) return fail("number too large to fit in target type");
    }
    return static_cast<uint16_t>(value);
}

std::string_view to_string(SocketIoSerializer s) {
    return s == SocketIoSerializer::Json ? "json" : "msgpack";
}

std::string_view to_string(TranscriptTransport t) {
    return t == TranscriptTransport::Stream ? "stream" : "rpc";
}

// Pairs come out in a fixed order and unset fields are skipped. With only repo_fingerprint "r"
// set, the result is CAIRN_REPO_FINGERPRINT=r and CAIRN_SECRET_FINGERPRINT=r.
std::vector<std::pair<std::string, std::string>> CairnConfig::env_overrides() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](const char* name, const std::optional<std::string>& v) {
        if (v) out.emplace_back(name, *v);
    };
    add("CAIRN_BASE_DIR", base_dir);
    add("CAIRN_SECRET", secret);
    add("CAIRN_REPO_FINGERPRINT", repo_fingerprint);
    add("CAIRN_KLV_SOCKETIO_SERVER_PID", klv_socketio_server_pid);
    add("CAIRN_RUN_ID", run_id);
    // Without a secret fingerprint of its own, children get the repository
    // fingerprint in its place.
    add("CAIRN_SECRET_FINGERPRINT", secret_fingerprint ? secret_fingerprint : repo_fingerprint);
    return out;
}

// Not normalised: the result ends in ".." after the build-time package directory, or is "./.."
// without it.
std::filesystem::path default_repo_root() { return stdfs::path(ZEL_SERVER_PACKAGE_DIR) / ".."; }

std::filesystem::path env_path_or_default(const char* name, const EnvLookup& env) {
    // The fallback is the data default, which from_env also uses for the config root.
    return env_path(env, name, data_default(env));
}

std::string framework_url_from_env(const EnvLookup& env) {
    if (auto url = env_text(env, "RH_FRAMEWORK_URL")) {
        std::string_view t = trim(*url);
        if (!t.empty()) {
            while (!t.empty() && t.back() == '/') t.remove_suffix(1);
            return std::string(t);
        }
    }
    std::string port = kDefaultFrameworkPort;
    if (auto p = env_text(env, "RH_PORT")) {
        std::string_view t = trim(*p);
        if (!t.empty()) port = std::string(t);
    }
    return "http://127.0.0.1:" + port;
}

Result<ServerConfig> ServerConfig::from_env(std::span<const std::string> args, const EnvLookup& env) {
    ServerConfig cfg;
    // The host is not validated here; socket_addr parses it later.
    cfg.host = env_text(env, "ZEL_RS_HOST").value_or(kDefaultHost);

    auto port = port_from_env(env);
    if (!port) return fail(std::move(port.error()));
    cfg.port = *port;

    cfg.cairn.base_dir = env_text(env, "CAIRN_BASE_DIR");
    cfg.cairn.secret = env_text(env, "CAIRN_SECRET");
    cfg.cairn.repo_fingerprint = env_text(env, "CAIRN_REPO_FINGERPRINT");
    cfg.cairn.secret_fingerprint = env_text(env, "CAIRN_SECRET_FINGERPRINT");
    cfg.cairn.klv_socketio_server_pid = env_text(env, "CAIRN_KLV_SOCKETIO_SERVER_PID");
    cfg.cairn.run_id = env_text(env, "CAIRN_RUN_ID");

    // Flags are applied after the CAIRN_* variables, so a flag replaces the variable's value.
    if (auto r = apply_args(args, cfg.cairn); !r) return fail(std::move(r.error()));

    auto serializer = serializer_from_env(env);
    if (!serializer) return fail(std::move(serializer.error()));
    cfg.socketio_serializer = *serializer;

    auto transport = transport_from_env(env);
    if (!transport) return fail(std::move(transport.error()));
    cfg.transcript_transport = *transport;

    // Each root gets a value even when its variable is unset; only ZEL_RS_DATA_DIR goes through
    // env_path_or_default.
    cfg.extensions_dir = env_path(env, "ZEL_RS_EXTENSIONS_DIR", default_repo_root() / "extensions");
    cfg.roots.data_dir = env_path_or_default("ZEL_RS_DATA_DIR", env);
    cfg.roots.cache_dir = env_path(env, "ZEL_RS_CACHE_DIR", cache_default(env));
    // Not ZEL_RS_DATA_DIR: an unset config directory is the data default.
    cfg.roots.config_dir = env_path(env, "ZEL_RS_CONFIG_DIR", data_default(env));
    cfg.roots.static_dir = env_path(env, "ZEL_RS_STATIC_DIR", default_repo_root() / "server" / "static");
    cfg.python_bin = env_text(env, "ZEL_RS_PYTHON_BIN").value_or(kDefaultPython);

    // Created only once every input has parsed, so a bad setting leaves no
    // folders behind. User data stays private to the user.
    for (const stdfs::path& dir :
         {cfg.roots.data_dir, cfg.roots.cache_dir, cfg.roots.config_dir, cfg.roots.data_dir / "extensions"}) {
        // Each root is created with mode 0700, and the loop stops at the first directory that
        // fails.
        if (auto r = zel::fs::create_dirs(dir, 0700); !r)
            return fail(std::move(r.error()).context("failed to create ZEL-RS root " + utf8_lossy(dir.string())));
    }
    return cfg;
}

std::string ServerConfig::SocketAddr::to_string() const {
    return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

Result<ServerConfig::SocketAddr> ServerConfig::socket_addr() const {
    const std::string text = host + ":" + std::to_string(port);
    if (auto addr = parse_socket_addr(text)) return *addr;
    return fail(Error("invalid socket address syntax").context("invalid ZEL-RS bind address " + text));
}

std::vector<std::filesystem::path> ServerConfig::extension_roots() const {
    std::vector<stdfs::path> out{extensions_dir};
    stdfs::path second = roots.data_dir / "extensions";
    // Compared by components only, so "/x/ext/" equals "/x/ext" and yields one root. ".." and
    // symlinks are not resolved, so "/x/a/../ext" still counts as a second root.
    if (components(second) != components(extensions_dir)) out.push_back(std::move(second));
    return out;
}

}  // namespace zel::server
