/*
 * Tests ServerConfig::from_env, which builds the server configuration from command-line arguments
 * and an injected environment lookup, together with the helpers it relies on. Each test fixture
 * works in a fresh scratch folder with the working directory moved into it and umask set to 022.
 * This lets the tests check which directories were created, and with what mode. The cases cover
 * defaults and root creation, strict parsing of the port, the choice values and the text values,
 * and the argument grammar. They also cover the order in which errors are reported, and derived
 * values: the bind address, the extension roots, the overrides passed on to child environments,
 * and the framework URL.
 */
#include "server/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// The returned function holds env by reference, so env must outlive it; load uses it only within
// the one from_env call. An absent name gives nullopt, while a name set to "" gives an empty
// string, which several cases rely on to mean "set".
EnvLookup lookup(const Env& env) {
    return [&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// The Cairn settings that are present, by field name.
std::map<std::string, std::string> present(const CairnConfig& k) {
    // Collects only the fields that hold a value, so CommandLine cases compare against a small map
    // of what was supplied.
    std::map<std::string, std::string> out;
    // Positional aggregate order below matches the CairnConfig{...} literals used in the
    // env_overrides test.
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"base_dir", &k.base_dir},
        {"secret", &k.secret},
        {"repo_fingerprint", &k.repo_fingerprint},
        {"secret_fingerprint", &k.secret_fingerprint},
        {"klv_socketio_server_pid", &k.klv_socketio_server_pid},
        {"run_id", &k.run_id},
    };
    for (const auto& [name, value] : fields)
        if (*value) out[name] = **value;
    return out;
}

// Keeps the permission bits, including setuid, setgid and sticky; a failed stat returns 0, so a
// missing path never matches 0700.
unsigned mode_of(const stdfs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A scratch folder under /tmp that every test's directories live in; the
// working directory moves there so relative defaults land inside it too.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X's in place and creates the folder with mode 0700.
        char tmpl[] = "/tmp/zel-config-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        old_cwd_ = stdfs::current_path();
        stdfs::current_path(tmp_);
        // With umask 022, a plain mkdir would give 0755, so a 0700 result shows the code sets
        // private modes itself.
        old_umask_ = ::umask(022);
    }
    // The umask and working directory are restored before the folder is removed, so cleanup does
    // not run from inside the folder it deletes.
    void TearDown() override {
        ::umask(old_umask_);
        stdfs::current_path(old_cwd_);
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        stdfs::remove_all(tmp_, ec);
    }

    // An environment whose defaults all point into the scratch folder.
    Env base_env() const { return {{"HOME", (tmp_ / "home").string()}}; }

    // Arguments default to none, so most tests exercise only the environment.
    Result<ServerConfig> load(const Env& env, const Args& args = {}) {
        return ServerConfig::from_env(args, lookup(env));
    }

    stdfs::path tmp_;
    stdfs::path old_cwd_;
    mode_t old_umask_ = 0;
};

// ---- defaults and directories ----------------------------------------------

TEST_F(ConfigTest, EmptyEnvironmentUsesDefaultsAndCreatesPrivateRoots) {
    // No HOME is given, so every default is built on ".", which is the scratch folder.
    auto cfg = load({});
    ASSERT_TRUE(cfg) << cfg.error().full();

    EXPECT_EQ(cfg->host, "127.0.0.1");
    EXPECT_EQ(cfg->port, 12459);
    EXPECT_EQ(cfg->socketio_serializer, SocketIoSerializer::MessagePack);
    EXPECT_EQ(cfg->transcript_transport, TranscriptTransport::Stream);
    EXPECT_EQ(cfg->python_bin, "python");
    // With no CairnConfig fields set, nothing is passed on to child environments.
    EXPECT_TRUE(cfg->cairn.env_overrides().empty());

    // Without HOME the defaults hang off the relative directory ".".
    EXPECT_EQ(cfg->roots.data_dir, stdfs::path("./.local/share/zel-rs"));
    // With no config directory given, it equals the data directory.
    EXPECT_EQ(cfg->roots.config_dir, cfg->roots.data_dir);
    EXPECT_EQ(cfg->roots.cache_dir, stdfs::path("./.cache/zel-rs"));
    // The extensions and static defaults sit under default_repo_root, not under the data root.
    EXPECT_EQ(cfg->extensions_dir, default_repo_root() / "extensions");
    EXPECT_EQ(cfg->roots.static_dir, default_repo_root() / "server" / "static");

    // ".local" is listed so the test checks that a parent created on the way is also private.
    for (const char* dir : {".local/share/zel-rs", ".local/share/zel-rs/extensions", ".cache/zel-rs", ".local"}) {
        EXPECT_TRUE(stdfs::is_directory(tmp_ / dir)) << dir;
        // Every folder made here, parents included, is private, whatever the umask allows.
        EXPECT_EQ(mode_of(tmp_ / dir), 0700u) << dir;
    }
}

TEST_F(ConfigTest, RepoRootIsTheParentOfTheServerPackageUnnormalised) {
    const stdfs::path root = default_repo_root();
    // The root is left as ".." rather than being resolved to a real name.
    EXPECT_EQ(root.filename(), "..");
    // Even from the scratch working directory, the root still reaches the server sources and
    // static folder.
    EXPECT_TRUE(stdfs::exists(root / "server" / "config" / "config.hpp")) << root;
    EXPECT_TRUE(stdfs::exists(root / "server" / "static")) << root;
}

TEST_F(ConfigTest, PathVariablesAndTheirDefaults) {
    const stdfs::path home = tmp_ / "home";
    struct Case {
        const char* what;
        Env env;
        stdfs::path data, cache, config;
    };
    // An XDG variable set to "" counts as set, which makes the roots the bare relative path
    // "zel-rs".
    const std::vector<Case> cases = {
        {"HOME only", {{"HOME", home}}, home / ".local/share/zel-rs", home / ".cache/zel-rs",
         home / ".local/share/zel-rs"},
        {"XDG homes win over HOME",
         {{"HOME", home}, {"XDG_DATA_HOME", tmp_ / "xd"}, {"XDG_CACHE_HOME", tmp_ / "xc"}},
         tmp_ / "xd/zel-rs", tmp_ / "xc/zel-rs", tmp_ / "xd/zel-rs"},
        {"empty XDG homes count as set", {{"HOME", home}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}},
         "zel-rs", "zel-rs", "zel-rs"},
        // The config directory does not follow an explicit data directory.
        {"data dir set, config unset", {{"HOME", home}, {"ZEL_RS_DATA_DIR", tmp_ / "d"}}, tmp_ / "d",
         home / ".cache/zel-rs", home / ".local/share/zel-rs"},
        {"all three set",
         {{"HOME", home},
          {"ZEL_RS_DATA_DIR", tmp_ / "d"},
          {"ZEL_RS_CACHE_DIR", tmp_ / "c"},
          {"ZEL_RS_CONFIG_DIR", tmp_ / "f"}},
         tmp_ / "d", tmp_ / "c", tmp_ / "f"},
        // Paths are raw bytes: not UTF-8 is fine, and nothing is trimmed.
        {"raw bytes", {{"HOME", home}, {"ZEL_RS_DATA_DIR", (tmp_ / " d\xff ").string()}}, tmp_ / " d\xff ",
         home / ".cache/zel-rs", home / ".local/share/zel-rs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // env_path_or_default is checked on its own against the expected data directory before the
        // full load.
        EXPECT_EQ(env_path_or_default("ZEL_RS_DATA_DIR", lookup(c.env)), c.data);
        auto cfg = load(c.env);
        ASSERT_TRUE(cfg) << cfg.error().full();
        EXPECT_EQ(cfg->roots.data_dir, c.data);
        EXPECT_EQ(cfg->roots.cache_dir, c.cache);
        EXPECT_EQ(cfg->roots.config_dir, c.config);
        // Each root, and the extensions folder inside the data root, must exist after a successful
        // load.
        for (const auto& dir : {c.data, c.cache, c.config, c.data / "extensions"})
            EXPECT_TRUE(stdfs::is_directory(dir)) << dir;
    }
}

TEST_F(ConfigTest, ExtensionsAndStaticDirsAreNeverCreatedAndExistingRootsKeepTheirMode) {
    Env env = base_env();
    // Explicit extensions and static paths are kept exactly as given and never created.
    env["ZEL_RS_EXTENSIONS_DIR"] = tmp_ / "ext";
    env["ZEL_RS_STATIC_DIR"] = tmp_ / "static";
    env["ZEL_RS_DATA_DIR"] = tmp_ / "data";
    stdfs::create_directory(tmp_ / "data");
    ::chmod((tmp_ / "data").c_str(), 0755);

    auto cfg = load(env);
    ASSERT_TRUE(cfg) << cfg.error().full();
    EXPECT_EQ(cfg->extensions_dir, tmp_ / "ext");
    EXPECT_EQ(cfg->roots.static_dir, tmp_ / "static");
    EXPECT_FALSE(stdfs::exists(tmp_ / "ext"));
    EXPECT_FALSE(stdfs::exists(tmp_ / "static"));
    EXPECT_EQ(mode_of(tmp_ / "data"), 0755u);
    EXPECT_EQ(mode_of(tmp_ / "data/extensions"), 0700u);
}

TEST_F(ConfigTest, FirstDirectoryThatCannotBeCreatedStopsTheRest) {
    // A regular file as the parent makes any directory below it impossible to create.
    std::ofstream(tmp_ / "file") << "x";
    const stdfs::path ok = tmp_ / "ok";
    const stdfs::path bad = tmp_ / "file" / "below";
    struct Case {
        const char* what;
        Env env;
        stdfs::path failing;
        std::vector<stdfs::path> created, not_created;
    };
    // The cases show the creation order: data, cache, config, then data/extensions. A failure
    // stops every later one, while the earlier ones stay created.
    const std::vector<Case> cases = {
        {"data",
         {{"ZEL_RS_DATA_DIR", bad}, {"ZEL_RS_CACHE_DIR", ok / "c1"}, {"ZEL_RS_CONFIG_DIR", ok / "f1"}},
         bad,
         {},
         {ok / "c1", ok / "f1"}},
        {"cache",
         {{"ZEL_RS_DATA_DIR", ok / "d2"}, {"ZEL_RS_CACHE_DIR", bad}, {"ZEL_RS_CONFIG_DIR", ok / "f2"}},
         bad,
         {ok / "d2"},
         {ok / "f2", ok / "d2/extensions"}},
        {"config",
         {{"ZEL_RS_DATA_DIR", ok / "d3"}, {"ZEL_RS_CACHE_DIR", ok / "c3"}, {"ZEL_RS_CONFIG_DIR", bad}},
         bad,
         {ok / "d3", ok / "c3"},
         {ok / "d3/extensions"}},
        // The data directory itself is fine but its extensions folder is a file.
        {"data/extensions",
         {{"ZEL_RS_DATA_DIR", tmp_}, {"ZEL_RS_CACHE_DIR", ok / "c4"}, {"ZEL_RS_CONFIG_DIR", ok / "f4"}},
         tmp_ / "extensions",
         {ok / "c4", ok / "f4"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For the last case, a file named "extensions" in the scratch folder blocks only the data
        // root's extensions subfolder.
        if (c.failing == tmp_ / "extensions") std::ofstream(tmp_ / "extensions") << "x";
        auto cfg = load(c.env);
        ASSERT_FALSE(cfg);
        // The error chain has exactly two parts: the message naming the path, then an OS cause
        // ending in "(os error N)".
        ASSERT_EQ(cfg.error().chain().size(), 2u) << cfg.error().full();
        EXPECT_EQ(cfg.error().message(), "failed to create ZEL-RS root " + c.failing.string());
        EXPECT_TRUE(cfg.error().chain()[1].ends_with(")") &&
                    cfg.error().chain()[1].find(" (os error ") != std::string::npos)
            << cfg.error().chain()[1];
        for (const auto& p : c.created) EXPECT_TRUE(stdfs::is_directory(p)) << p;
        for (const auto& p : c.not_created) EXPECT_FALSE(stdfs::exists(p)) << p;
    }
}

// ---- text variables --------------------------------------------------------

TEST_F(ConfigTest, PortValues) {
    struct Case {
        std::string raw;
        std::optional<uint16_t> port;
        std::string cause;
    };
    // The parse takes an optional single '+', then ASCII digits only, with no blanks, and the
    // value must fit in uint16_t; leading zeros are allowed, so "00080" gives 80.
    const std::vector<Case> cases = {
        {"8080", 8080, ""},
        {"+8080", 8080, ""},
        {"0", 0, ""},
        {"00080", 80, ""},
        {"65535", 65535, ""},
        {"", {}, "cannot parse integer from empty string"},
        {"-1", {}, "invalid digit found in string"},
        {"+", {}, "invalid digit found in string"},
        {"++80", {}, "invalid digit found in string"},
        {" 80", {}, "invalid digit found in string"},
        {"80 ", {}, "invalid digit found in string"},
        {"80a", {}, "invalid digit found in string"},
        {"0x50", {}, "invalid digit found in string"},
        {"８０", {}, "invalid digit found in string"},  // full-width digits
        {"65536", {}, "number too large to fit in target type"},
        {"99999999999999999999999", {}, "number too large to fit in target type"},
        // Read left to right: the overflow comes before the stray letter.
        {"70000a", {}, "number too large to fit in target type"},
        {"6553a", {}, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("ZEL_RS_PORT=\"" + c.raw + "\"");
        Env env = base_env();
        env["ZEL_RS_PORT"] = c.raw;
        auto cfg = load(env);
        if (c.port) {
            ASSERT_TRUE(cfg) << cfg.error().full();
            EXPECT_EQ(cfg->port, *c.port);
        } else {
            ASSERT_FALSE(cfg);
            // A parse failure gives a two-part chain: the raw value, then the parser's cause.
            EXPECT_EQ(cfg.error().chain(), (std::vector<std::string>{"invalid ZEL_RS_PORT value: " + c.raw, c.cause}));
        }
    }
}

// Bytes that are not UTF-8 give a different error from a bad number. The value is shown lossily,
// with U+FFFD for each maximal ill-formed subsequence, so "\xC0\xAF" gives two replacement
// characters and a truncated 4-byte sequence gives one.
TEST_F(ConfigTest, PortThatIsNotUtf8ReportsTheLossyValue) {
    // One replacement character per maximal ill-formed subsequence.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"80\xff", "80\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                           // truncated 4-byte sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong: two lone bytes
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate
        {"a\xE2\x82z\xC3\xA9", "a\xEF\xBF\xBDz\xC3\xA9"},           // valid text around it is kept
    };
    for (const auto& [raw, shown] : cases) {
        SCOPED_TRACE(shown);
        Env env = base_env();
        env["ZEL_RS_PORT"] = raw;
        auto cfg = load(env);
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().chain(),
                  (std::vector<std::string>{"invalid ZEL_RS_PORT environment value",
                                            "environment variable was not valid unicode: \"" + shown + "\""}));
    }
    // The port error is reported before any root directory is created.
    EXPECT_FALSE(stdfs::exists(tmp_ / "home"));
}

// Text settings that are not valid UTF-8 are treated as unset and fall back to their defaults
// instead of failing the load. Valid text, including blanks and the empty string, is used
// unchanged.
TEST_F(ConfigTest, TextVariablesThatAreNotUtf8CountAsUnset) {
    struct Case {
        std::string raw;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"py", true},
        {"", true},
        {" py ", true},  // used unchanged: text variables are not trimmed
        {"pythön", true},
        {"\xF0\x9F\x90\x8D", true},  // U+1F40D
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"py\xff", false},
        {"\xC3", false},
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.raw));
        Env env = base_env();
        for (const char* name : {"ZEL_RS_HOST", "ZEL_RS_PYTHON_BIN", "CAIRN_BASE_DIR", "CAIRN_SECRET",
                                 "CAIRN_REPO_FINGERPRINT", "CAIRN_SECRET_FINGERPRINT",
                                 "CAIRN_KLV_SOCKETIO_SERVER_PID", "CAIRN_RUN_ID"})
            env[name] = c.raw;
        // Unset-when-invalid also holds for the choices, which would fail on this text.
        env["STOA_SOCKETIO_SERIALIZER"] = c.valid ? "msgpack" : c.raw;
        env["ZEL_RS_TRANSCRIPT_TRANSPORT"] = c.valid ? "stream" : c.raw;
        auto cfg = load(env);
        ASSERT_TRUE(cfg) << cfg.error().full();
        // Each CairnConfig field holds the raw text when it is valid, and nothing otherwise.
        const std::optional<std::string> expect = c.valid ? std::optional(c.raw) : std::nullopt;
        EXPECT_EQ(cfg->host, c.valid ? c.raw : "127.0.0.1");
        EXPECT_EQ(cfg->python_bin, c.valid ? c.raw : "python");
        const auto& k = cfg->cairn;
        for (const auto* field : {&k.base_dir, &k.secret, &k.repo_fingerprint, &k.secret_fingerprint,
                                  &k.klv_socketio_server_pid, &k.run_id})
            EXPECT_EQ(*field, expect);
    }
}

TEST_F(ConfigTest, SerializerAndTransportChoices) {
    struct Case {
        std::optional<std::string> serializer, transport;
        std::optional<SocketIoSerializer> s;
        std::optional<TranscriptTransport> t;
        std::string error;
    };
    using S = SocketIoSerializer;
    using T = TranscriptTransport;
    // Choices are trimmed of ASCII and Unicode blanks and lowercased before matching. msgpack
    // accepts "messagepack", stream accepts "websocket" and "ws", and rpc accepts "socketio". An
    // empty value is an error, not the default. Only ASCII letters are lowercased in the message,
    // so "JSÖN" shows as "jsÖn".
    const std::vector<Case> cases = {
        {{}, {}, S::MessagePack, T::Stream, ""},
        {" JSON ", "rpc", S::Json, T::Rpc, ""},
        {"MessagePack", "WebSocket", S::MessagePack, T::Stream, ""},
        {"msgpack", "\tws\n", S::MessagePack, T::Stream, ""},
        {"json", "SocketIO", S::Json, T::Rpc, ""},
        {"\xC2\xA0json\xE3\x80\x80", "stream", S::Json, T::Stream, ""},  // Unicode blanks trimmed too
        {"", "rpc", {}, {}, "invalid STOA_SOCKETIO_SERIALIZER value: ; expected msgpack or json"},
        {"  XML ", "rpc", {}, {}, "invalid STOA_SOCKETIO_SERIALIZER value: xml; expected msgpack or json"},
        {"msg pack", "rpc", {}, {}, "invalid STOA_SOCKETIO_SERIALIZER value: msg pack; expected msgpack or json"},
        {"JSÖN", "rpc", {}, {}, "invalid STOA_SOCKETIO_SERIALIZER value: jsÖn; expected msgpack or json"},
        {"json", "", {}, {}, "invalid ZEL_RS_TRANSCRIPT_TRANSPORT value: ; expected stream or rpc"},
        {"json", " gRPC ", {}, {}, "invalid ZEL_RS_TRANSCRIPT_TRANSPORT value: grpc; expected stream or rpc"},
        {"json", "socket.io", {}, {}, "invalid ZEL_RS_TRANSCRIPT_TRANSPORT value: socket.io; expected stream or rpc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.serializer) + " / " + testing::PrintToString(c.transport));
        Env env = base_env();
        if (c.serializer) env["STOA_SOCKETIO_SERIALIZER"] = *c.serializer;
        if (c.transport) env["ZEL_RS_TRANSCRIPT_TRANSPORT"] = *c.transport;
        auto cfg = load(env);
        if (c.error.empty()) {
            ASSERT_TRUE(cfg) << cfg.error().full();
            EXPECT_EQ(cfg->socketio_serializer, *c.s);
            EXPECT_EQ(cfg->transcript_transport, *c.t);
        } else {
            ASSERT_FALSE(cfg);
            // A bad choice is reported as a single message with no cause.
            EXPECT_EQ(cfg.error().chain(), std::vector<std::string>{c.error});
        }
    }
    // to_string gives back the canonical spelling, not the alias that was parsed.
    EXPECT_EQ(to_string(S::Json), "json");
    EXPECT_EQ(to_string(S::MessagePack), "msgpack");
    EXPECT_EQ(to_string(T::Stream), "stream");
    EXPECT_EQ(to_string(T::Rpc), "rpc");
}

// ---- command line ----------------------------------------------------------

TEST_F(ConfigTest, CommandLine) {
    using Fields = std::map<std::string, std::string>;
    struct Case {
        Args args;
        Fields expect;  // when error is empty
        std::string error;
    };
    // The environment supplies a secret and a run id that flags may replace.
    const std::vector<Case> cases = {
        {{}, {{"secret", "env-secret"}, {"run_id", "env-run"}}, ""},
        {{"--cairn-base-dir=/b", "--cairn-secret", "s", "--cairn-repo-fingerprint=r",
          "--cairn-secret-fingerprint", "sf", "--cairn-klv-socketio-server-pid=42", "--cairn-run-id", "run"},
         {{"base_dir", "/b"},
          {"secret", "s"},
          {"repo_fingerprint", "r"},
          {"secret_fingerprint", "sf"},
          {"klv_socketio_server_pid", "42"},
          {"run_id", "run"}},
         ""},
        {{"--cairn-secret="}, {{"secret", ""}, {"run_id", "env-run"}}, ""},
        {{"--cairn-run-id=a=b=="}, {{"secret", "env-secret"}, {"run_id", "a=b=="}}, ""},
        {{"--cairn-secret", "--cairn-run-id"}, {{"secret", "--cairn-run-id"}, {"run_id", "env-run"}}, ""},
        {{"--cairn-secret", ""}, {{"secret", ""}, {"run_id", "env-run"}}, ""},
        {{"--cairn-secret=a", "--cairn-secret", "b"}, {{"secret", "b"}, {"run_id", "env-run"}}, ""},
        {{"--cairn-secret=é", "--cairn-run-id", "ü"}, {{"secret", "é"}, {"run_id", "ü"}}, ""},
        {{"--cairn-secret", "--cairn-run-id", "x"}, {}, "unknown ZEL-RS argument: x"},
        {{"--help"}, {}, "unknown ZEL-RS argument: --help"},
        {{"serve"}, {}, "unknown ZEL-RS argument: serve"},
        {{"--CAIRN-SECRET=x"}, {}, "unknown ZEL-RS argument: --CAIRN-SECRET"},
        {{"--cairn-secret ", "x"}, {}, "unknown ZEL-RS argument: --cairn-secret "},
        {{"--cairn-secret=ok", "--bogus=a=b"}, {}, "unknown ZEL-RS argument: --bogus"},
        {{"=x"}, {}, "unknown ZEL-RS argument: "},
        {{"--cairn-run-id"}, {}, "missing value for ZEL-RS argument: --cairn-run-id"},
        {{"--cairn-secret=a", "--cairn-base-dir"}, {}, "missing value for ZEL-RS argument: --cairn-base-dir"},
        {{"--cairn-secret", "s\xff"}, {}, "ZEL-RS arguments must be valid UTF-8"},
        {{"--cairn-secret=s\xff"}, {}, "ZEL-RS arguments must be valid UTF-8"},
        // The UTF-8 check comes before the name check.
        {{"--bogus\xff"}, {}, "ZEL-RS arguments must be valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Env env = base_env();
        // These environment values let each case show whether a flag replaced them.
        env["CAIRN_SECRET"] = "env-secret";
        env["CAIRN_RUN_ID"] = "env-run";
        auto cfg = load(env, c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(cfg) << cfg.error().full();
            EXPECT_EQ(present(cfg->cairn), c.expect);
        } else {
            ASSERT_FALSE(cfg);
            EXPECT_EQ(cfg.error().chain(), std::vector<std::string>{c.error});
        }
    }
}

TEST_F(ConfigTest, ErrorPrecedenceAndNothingCreatedOnFailure) {
    std::ofstream(tmp_ / "file") << "x";
    // Every setting is bad at once, and each round clears the reported fault, so the rounds show
    // the order: port, arguments, serializer, transport, then directories.
    Env env = base_env();
    env["ZEL_RS_DATA_DIR"] = tmp_ / "file/data";
    env["ZEL_RS_CACHE_DIR"] = tmp_ / "cache";
    env["ZEL_RS_CONFIG_DIR"] = tmp_ / "config";
    env["ZEL_RS_PORT"] = "x";
    env["STOA_SOCKETIO_SERIALIZER"] = "xml";
    env["ZEL_RS_TRANSCRIPT_TRANSPORT"] = "tcp";
    Args args = {"--nope"};

    // Each round fixes the fault that was reported and expects the next one.
    const std::vector<std::pair<std::string, std::function<void()>>> rounds = {
        {"invalid ZEL_RS_PORT value: x", [&] { env["ZEL_RS_PORT"] = "1"; }},
        {"unknown ZEL-RS argument: --nope", [&] { args.clear(); }},
        {"invalid STOA_SOCKETIO_SERIALIZER value: xml; expected msgpack or json",
         [&] { env["STOA_SOCKETIO_SERIALIZER"] = "json"; }},
        {"invalid ZEL_RS_TRANSCRIPT_TRANSPORT value: tcp; expected stream or rpc",
         [&] { env["ZEL_RS_TRANSCRIPT_TRANSPORT"] = "rpc"; }},
        {"failed to create ZEL-RS root " + (tmp_ / "file/data").string(), [&] {}},
    };
    for (const auto& [message, fix] : rounds) {
        auto cfg = load(env, args);
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().message(), message);
        // Nothing is created while any error is reported, even the cache and config roots in the
        // last round, because the data root fails before them.
        EXPECT_FALSE(stdfs::exists(tmp_ / "cache"));
        EXPECT_FALSE(stdfs::exists(tmp_ / "config"));
        EXPECT_FALSE(stdfs::exists(tmp_ / "home"));
        fix();
    }
}

// ---- derived values --------------------------------------------------------

TEST(ServerConfigSocketAddr, ParsesIpLiteralsOnly) {
    struct Case {
        std::string host;
        uint16_t port;
        std::string shown;  // empty: fails
        bool v6 = false;
    };
    // Only IP literals are accepted. IPv6 needs brackets and is shown in compressed lowercase
    // form, a bracketed IPv4 address is rejected, and blanks or an embedded port make the whole
    // address invalid.
    const std::vector<Case> cases = {
        {"127.0.0.1", 12459, "127.0.0.1:12459"},
        {"0.0.0.0", 0, "0.0.0.0:0"},
        {"[::1]", 12459, "[::1]:12459", true},
        {"[::]", 80, "[::]:80", true},
        {"[0:0:0:0:0:0:0:1]", 80, "[::1]:80", true},
        {"[FE80::1]", 80, "[fe80::1]:80", true},
        {"[::ffff:10.0.0.1]", 80, "[::ffff:10.0.0.1]:80", true},
        {"localhost", 12459, ""},
        {"::1", 12459, ""},
        {"[::1", 12459, ""},
        {"[127.0.0.1]", 12459, ""},
        {"256.0.0.1", 12459, ""},
        {"1.2.3", 12459, ""},
        {"127.0.0.1:80", 12459, ""},
        {" 127.0.0.1", 12459, ""},
        {"", 12459, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ServerConfig cfg;
        cfg.host = c.host;
        cfg.port = c.port;
        auto addr = cfg.socket_addr();
        if (c.shown.empty()) {
            ASSERT_FALSE(addr);
            EXPECT_EQ(addr.error().chain(),
                      (std::vector<std::string>{"invalid ZEL-RS bind address " + c.host + ":" + std::to_string(c.port),
                                                "invalid socket address syntax"}));
        } else {
            ASSERT_TRUE(addr) << addr.error().full();
            EXPECT_EQ(addr->to_string(), c.shown);
            EXPECT_EQ(addr->v6, c.v6);
            EXPECT_EQ(addr->port, c.port);
            // The stored ip is kept without brackets; brackets are added only by to_string.
            EXPECT_EQ(addr->ip.find('['), std::string::npos);
        }
    }
}

TEST(ServerConfigExtensionRoots, SecondRootUnlessItIsTheSamePath) {
    struct Case {
        stdfs::path extensions_dir;
        size_t count;
    };
    // The data root's extensions folder is added as a second root unless it is the same path after
    // repeated slashes, a "." component and a trailing slash are ignored. ".." is not resolved,
    // and a relative path never matches an absolute one.
    const std::vector<Case> cases = {
        {"/d/extensions", 1},
        {"/d//extensions", 1},
        {"/d/./extensions/", 1},
        {"/d/extensions/.", 1},
        {"/d/../d/extensions", 2},  // ".." is not resolved
        {"d/extensions", 2},        // relative is another path
        {"/e/extensions", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extensions_dir);
        ServerConfig cfg;
        cfg.extensions_dir = c.extensions_dir;
        cfg.roots.data_dir = "/d";
        auto roots = cfg.extension_roots();
        ASSERT_EQ(roots.size(), c.count);
        EXPECT_EQ(roots[0], c.extensions_dir);
        if (c.count == 2) {
            EXPECT_EQ(roots[1], stdfs::path("/d/extensions"));
        }
    }
    ServerConfig rel;
    rel.extensions_dir = "./x/extensions";
    rel.roots.data_dir = "x";  // a leading "." still counts
    // "./x/extensions" and "x/extensions" count as different paths, so two roots are returned.
    EXPECT_EQ(rel.extension_roots().size(), 2u);
}

TEST(CairnConfigEnvOverrides, OrderAndSecretFingerprintFallback) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The braced initializers fill base_dir, secret, repo_fingerprint, secret_fingerprint, the
    // server pid and run_id in that order.
    EXPECT_EQ(CairnConfig{}.env_overrides(), Pairs{});
    // An unset secret fingerprint takes the repo fingerprint's value, and is emitted after it.
    EXPECT_EQ((CairnConfig{{}, {}, "rf", {}, {}, {}}.env_overrides()),
              (Pairs{{"CAIRN_REPO_FINGERPRINT", "rf"}, {"CAIRN_SECRET_FINGERPRINT", "rf"}}));
    // An empty secret fingerprint is still set, so it is emitted as "" and the fallback is not
    // used.
    EXPECT_EQ((CairnConfig{{}, {}, {}, "", {}, {}}.env_overrides()), (Pairs{{"CAIRN_SECRET_FINGERPRINT", ""}}));
    // The secret fingerprint always comes last, after all the other settings.
    EXPECT_EQ((CairnConfig{"b", "s", "rf", "sf", "7", "r"}.env_overrides()),
              (Pairs{{"CAIRN_BASE_DIR", "b"},
                     {"CAIRN_SECRET", "s"},
                     {"CAIRN_REPO_FINGERPRINT", "rf"},
                     {"CAIRN_KLV_SOCKETIO_SERVER_PID", "7"},
                     {"CAIRN_RUN_ID", "r"},
                     {"CAIRN_SECRET_FINGERPRINT", "sf"}}));
}

TEST(FrameworkUrl, FromEnvironment) {
    struct Case {
        Env env;
        std::string url;
    };
    const std::vector<Case> cases = {
        {{}, "http://127.0.0.1:8089"},
        {{{"RH_FRAMEWORK_URL", "  http://h:1/base/// \n"}}, "http://h:1/base"},
        {{{"RH_FRAMEWORK_URL", "///"}}, ""},
        {{{"RH_FRAMEWORK_URL", " \t "}, {"RH_PORT", " 9000 "}}, "http://127.0.0.1:9000"},
        {{{"RH_FRAMEWORK_URL", "http://h\xff"}, {"RH_PORT", "9000"}}, "http://127.0.0.1:9000"},
        {{{"RH_PORT", "  "}}, "http://127.0.0.1:8089"},
        {{{"RH_PORT", "not-a-port"}}, "http://127.0.0.1:not-a-port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The lookup replaces the process environment, so the result depends only on the case's
        // variables.
        EXPECT_EQ(framework_url_from_env(lookup(c.env)), c.url);
    }
}

}  // namespace
}  // namespace zel::server
