// The native framework's environment: lookups from the caller's map and the
// process, the children's overlay, path expansion and the runtime secret.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "brine_framework/native_env.hpp"
#include "brine_test_support.hpp"
#include "temp_dir.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace brine_env_test {
namespace {

using namespace zel::brine;
using zel::test::ScopedEnv;
using zel::test::TempDir;

TEST(BrineEnv, TruthyValues) {
    struct Case {
        const char* value;
        bool truthy;
    };
    // Whitespace around the value, newline and no-break space included, is trimmed and case is
    // ignored. "2", "enabled", an inner space, the empty string and "0" are all false.
    for (Case c : {Case{" YES\n", true}, Case{"y", true}, Case{"1", true}, Case{"On", true}, Case{"\u00a0true ", true},
                   Case{"2", false}, Case{"enabled", false}, Case{"", false}, Case{"ye s", false}, Case{"0", false}}) {
        EXPECT_EQ(truthy_value(c.value), c.truthy) << '"' << c.value << '"';
    }
    ScopedEnv env;
    // A nullopt value leaves the variable unset, so truthy_env sees it as absent.
    env.set("BRINE_TEST_SWITCH", std::nullopt);
    EXPECT_FALSE(truthy_env("BRINE_TEST_SWITCH"));
    env.set("BRINE_TEST_SWITCH", " Yes\n");
    EXPECT_TRUE(truthy_env("BRINE_TEST_SWITCH"));
    env.set("BRINE_TEST_SWITCH", "\xff" "1");  // not UTF-8: absent
    EXPECT_FALSE(truthy_env("BRINE_TEST_SWITCH"));
}

// The process values are set first. The map's values take precedence whenever they are non-empty.
TEST(BrineEnv, SettingsComeFromTheMapThenTheProcess) {
    ScopedEnv env;
    env.set("CAIRN_RUN_ID", "process-run");
    env.set("CAIRN_KLV_SOCKETIO_URL", "http://127.0.0.1:9/process");
    env.set("RH_FRAMEWORK_URL", std::nullopt);
    env.set("CAIRN_KLV_CHILD", std::nullopt);
    env.set("KLVCHILD", std::nullopt);
    env.set("CAIRN_DISABLE_KLV_SOCKETIO_PEER", std::nullopt);

    auto from_map = BrineNativeEnv::from_env_map_with_secret(
        {{"CAIRN_RUN_ID", "map-run"}, {"CAIRN_KLV_SOCKETIO_URL", "http://127.0.0.1:9/map"}, {"RH_FRAMEWORK_URL", ""}},
        "s3cret");
    EXPECT_EQ(from_map.run_id, "map-run");
    EXPECT_EQ(from_map.klv_socketio_url, "http://127.0.0.1:9/map");
    // RH_FRAMEWORK_URL is empty in the map and unset in the process, so neither source supplies
    // it.
    EXPECT_EQ(from_map.rh_framework_url, std::nullopt);  // empty in the map, unset in the process
    EXPECT_EQ(from_map.secret, "s3cret");
    EXPECT_TRUE(from_map.child_extra.empty());

    // Empty map values count as absent.
    auto fallback = BrineNativeEnv::from_env_map_with_secret({{"CAIRN_RUN_ID", ""}, {"CAIRN_KLV_SOCKETIO_URL", ""}}, "s");
    EXPECT_EQ(fallback.run_id, "process-run");
    EXPECT_EQ(fallback.klv_socketio_url, "http://127.0.0.1:9/process");

    // When neither source gives a run id, one is generated with the prefix brine_run_ and a suffix
    // of _ followed by this process's pid.
    env.set("CAIRN_RUN_ID", std::nullopt);
    auto fresh = BrineNativeEnv::from_env_map_with_secret({{"CAIRN_RUN_ID", ""}}, "s");
    EXPECT_TRUE(fresh.run_id.starts_with("brine_run_")) << fresh.run_id;
    EXPECT_TRUE(fresh.run_id.ends_with("_" + std::to_string(::getpid()))) << fresh.run_id;
}

// A truthy value in either source turns a switch on, and a falsy map value cannot turn off the
// process's switch. When the long name is in the map it alone decides, so "no" beats KLVCHILD=1.
TEST(BrineEnv, ChildSwitchesAreOnlyEverTurnedOn) {
    struct Case {
        const char* name;
        std::optional<std::string> process_klvchild;  // KLVCHILD in the process
        EnvMap map;
        bool child;
        bool peer_disabled;
    };
    const Case cases[] = {
        {"process short name", "on", {}, true, false},
        {"map falsy cannot undo process", "on", {{"CAIRN_KLV_CHILD", "0"}}, true, false},
        {"map long name", std::nullopt, {{"CAIRN_KLV_CHILD", "yes"}}, true, false},
        {"map short name", std::nullopt, {{"KLVCHILD", "1"}}, true, false},
        {"map long name wins over short", std::nullopt, {{"CAIRN_KLV_CHILD", "no"}, {"KLVCHILD", "1"}}, false, false},
        {"peer disabled by map", std::nullopt, {{"CAIRN_DISABLE_KLV_SOCKETIO_PEER", "true"}}, false, true},
        {"nothing", std::nullopt, {{"CAIRN_KLV_CHILD", "2"}}, false, false},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("CAIRN_KLV_CHILD", std::nullopt);
        env.set("CAIRN_DISABLE_KLV_SOCKETIO_PEER", std::nullopt);
        // Each case starts with both long names unset and KLVCHILD set or unset as the case gives.
        env.set("KLVCHILD", c.process_klvchild);
        auto e = BrineNativeEnv::from_env_map_with_secret(c.map, "s");
        EXPECT_EQ(e.child_extra.contains("CAIRN_KLV_CHILD"), c.child) << c.name;
        EXPECT_EQ(e.child_extra.contains("CAIRN_DISABLE_KLV_SOCKETIO_PEER"), c.peer_disabled) << c.name;
        // Every value in child_extra is "1", whatever spelling turned it on, such as "yes" or
        // "true". The short name KLVCHILD is never copied into it.
        for (const auto& [k, v] : e.child_extra) EXPECT_EQ(v, "1") << c.name << " " << k;
        EXPECT_FALSE(e.child_extra.contains("KLVCHILD")) << c.name;
    }
}

TEST(BrineEnv, EveryChildGetsTheSecretRunAndChildSwitch) {
    BrineNativeEnv e;
    e.secret = "sec";
    e.run_id = "run";
    e.rh_framework_url = "http://127.0.0.1:1";
    // The overlay always carries the secret, the run id and the child switch, plus the framework
    // URL when it is set. The socket URL is not passed on, and the peer switch appears only once
    // child_extra holds it.
    auto overlay = e.child_env_overlay();
    EXPECT_EQ(overlay.at("CAIRN_SECRET"), "sec");
    EXPECT_EQ(overlay.at("CAIRN_RUN_ID"), "run");
    EXPECT_EQ(overlay.at("CAIRN_KLV_CHILD"), "1");
    EXPECT_EQ(overlay.at("RH_FRAMEWORK_URL"), "http://127.0.0.1:1");
    EXPECT_FALSE(overlay.contains("CAIRN_KLV_SOCKETIO_URL"));
    EXPECT_FALSE(overlay.contains("CAIRN_DISABLE_KLV_SOCKETIO_PEER"));
    e.child_extra["CAIRN_DISABLE_KLV_SOCKETIO_PEER"] = "1";
    EXPECT_EQ(e.child_env_overlay().at("CAIRN_DISABLE_KLV_SOCKETIO_PEER"), "1");
}

TEST(BrineEnv, ComputedFingerprintIsHeldAndGivenToChildrenNotExported) {
    ScopedEnv env;
    env.set("CAIRN_REPO_FINGERPRINT", std::nullopt);
    env.set("CAIRN_ALLOW_NO_FINGERPRINT", std::nullopt);
    // With no process value, the fingerprint is the first 16 hex characters of the SHA-256 of the
    // current directory's path. It is held in memory and reused on the next call. Even a
    // default-built env's overlay hands it to children, while the process environment stays
    // untouched.
    auto first = klv_repo_fingerprint();
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(first->size(), 16u);
    EXPECT_EQ(*first, sha256_hex(std::filesystem::current_path().string()).substr(0, 16));
    EXPECT_EQ(::getenv("CAIRN_REPO_FINGERPRINT"), nullptr) << "the process environment is never written";
    EXPECT_EQ(held_repo_fingerprint(), *first);
    EXPECT_EQ(klv_repo_fingerprint().value(), *first);
    EXPECT_EQ(BrineNativeEnv{}.child_env_overlay().at("CAIRN_REPO_FINGERPRINT"), *first);
    // A process value always wins.
    env.set("CAIRN_REPO_FINGERPRINT", "given");
    EXPECT_EQ(klv_repo_fingerprint().value(), "given");
}

TEST(BrineEnv, BaseDirExpansion) {
    TempDir t;
    ScopedEnv env;
    env.set("HOME", t.path().string());
    const auto cwd = std::filesystem::current_path();
    struct Case {
        std::optional<std::string> base;
        std::filesystem::path expected;
    };
    // "~" and "~/x" expand to HOME. "~name" is not expanded and, being relative, is joined to the
    // working directory, as other relative paths are, without normalising. An absolute path is
    // kept as is, even with a "~" inside it. An empty or unset value falls back to
    // HOME/.cache/cairn.
    const Case cases[] = {
        {"~", t.path()},
        {"~/cache/x", t.path() / "cache/x"},
        {"~name", cwd / "~name"},
        {"rel/../dir", cwd / "rel/../dir"},  // joined, not normalised
        {"/abs/~/p", "/abs/~/p"},
        {"", t.path() / ".cache" / "cairn"},
        {std::nullopt, t.path() / ".cache" / "cairn"},
    };
    for (const auto& c : cases) {
        env.set("CAIRN_BASE_DIR", c.base);
        auto dir = klv_base_dir();
        ASSERT_TRUE(dir) << c.base.value_or("(unset)");
        EXPECT_EQ(*dir, c.expected) << c.base.value_or("(unset)");
    }
    env.set("CAIRN_BASE_DIR", std::nullopt);
    // A relative HOME is itself joined to the working directory. An unset HOME is an error for the
    // base dir, but expand_user on a path without "~" still succeeds.
    env.set("HOME", "relhome");
    EXPECT_EQ(klv_base_dir().value(), cwd / "relhome/.cache/cairn");
    env.set("HOME", std::nullopt);
    auto missing = klv_base_dir();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "HOME is required to resolve KLV base dir");
    EXPECT_EQ(expand_user("plain").value(), "plain");  // HOME is read only when needed
}

TEST(BrineEnv, StoredSecretIsTrimmedAndBlankMeansNone) {
    TempDir t;
    // The secret sits at base/runtimes/<fingerprint>/secret. A missing file gives an empty
    // optional rather than an error.
    const auto file = secret_file_path(t.path(), "fp");
    EXPECT_EQ(file, t.path() / "runtimes/fp/secret");
    EXPECT_EQ(load_stored_secret(t.path(), "fp").value(), std::nullopt);
    std::filesystem::create_directories(file.parent_path());
    struct Case {
        std::string content;
        std::optional<std::string> secret;
    };
    // Content is trimmed, and whitespace-only or empty content counts as no secret.
    for (const Case& c : {Case{"  abc \n", "abc"}, Case{" \n\t", std::nullopt}, Case{"", std::nullopt}}) {
        std::ofstream(file) << c.content;
        EXPECT_EQ(load_stored_secret(t.path(), "fp").value(), c.secret) << c.content;
    }
    // These bytes make the read fail with a message naming the file.
    std::ofstream(file) << "\xff\xfe";
    auto bad = load_stored_secret(t.path(), "fp");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "failed to read KLV secret " + file.string());
}

TEST(BrineEnv, SecretFileIsPrivateFromItsCreation) {
    TempDir t;
    // A permissive umask must not widen the file or the folders.
    const mode_t old_mask = ::umask(0);
    auto written = persist_secret(t.path() / "base", "fp", "first");
    auto rewritten = persist_secret(t.path() / "base", "fp", "second");
    ::umask(old_mask);
    // The umask is already restored above, since a failed ASSERT returns from the test at once.
    ASSERT_TRUE(written) << written.error().full();
    ASSERT_TRUE(rewritten) << rewritten.error().full();
    const auto file = secret_file_path(t.path() / "base", "fp");
    EXPECT_EQ(zel::test::mode_of(file), 0600);
    EXPECT_EQ(zel::test::mode_of(file.parent_path()), 0700);
    EXPECT_EQ(zel::test::mode_of(t.path() / "base"), 0700);
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "second");  // replaced whole, no newline added
    // No temporary file is left beside it.
    size_t entries = 0;
    // A count of one means only the secret file is left in its folder after the rewrite.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    // An empty secret is not written.
    EXPECT_TRUE(persist_secret(t.path() / "other", "fp", ""));
    EXPECT_FALSE(std::filesystem::exists(t.path() / "other"));
}

// A secret is 33 characters: 17 lowercase letters or underscores ending in '_', then 16 lowercase
// hex digits. Two calls must differ.
TEST(BrineEnv, GeneratedSecretsAreRandomAndWellFormed) {
    auto a = generate_secret();
    auto b = generate_secret();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    ASSERT_EQ(a->size(), 33u);
    const std::string prefix = a->substr(0, 17);
    EXPECT_EQ(prefix.back(), '_');
    for (char c : prefix) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << *a;
    for (char c : a->substr(17)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *a;
}

TEST(BrineEnv, HashingAndTime) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_bytes(std::string("\x00\x0f\xff", 3)), "000fff");
    const Millis now = now_ms();
    EXPECT_GT(now, Millis(1'600'000'000'000ULL));
    EXPECT_EQ(millis_text(Millis(0)), "0");
    // The expected text is 2^64−1 times ten plus five, more than 64 bits hold, so Millis
    // arithmetic and millis_text must go past uint64 without wrapping.
    EXPECT_EQ(millis_text(Millis(18446744073709551615ULL) * 10 + 5), "184467440737095516155");
    // Keys sort by byte value, so uppercase "B" comes before lowercase "a" and "b".
    EXPECT_EQ(sorted_env_keys({{"b", "1"}, {"B", "2"}, {"a", "3"}}), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(BrineEnv, AppWorkerDerivations) {
    using V = std::vector<std::string>;
    struct Case {
        std::string label;
        V subgroups;
        std::optional<std::string> app_id;
        bool worker;
    };
    // The "app-worker:" prefix is case-sensitive, and its trimmed remainder is the app id. A blank
    // remainder falls back to the first subgroup, and a blank subgroup gives none. Without the
    // prefix, a worker needs a later subgroup equal to "app-worker" once trimmed. Only the first
    // subgroup becomes the app id.
    const Case cases[] = {
        {"app-worker:  calc ", {}, "calc", true},
        {"app-worker:", {"notes"}, "notes", true},
        {"app-worker:   ", {" "}, std::nullopt, true},
        {"shell", {"grp", " app-worker "}, "grp", true},
        {"shell", {"app-worker"}, "app-worker", false},  // a first subgroup does not count
        {"shell", {"grp", "app-worker2"}, "grp", false},
        {"App-Worker:x", {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(derive_app_id(c.label, c.subgroups), c.app_id) << c.label;
        EXPECT_EQ(derive_is_app_worker(c.label, c.subgroups), c.worker) << c.label;
    }
}

}  // namespace
}  // namespace brine_env_test
