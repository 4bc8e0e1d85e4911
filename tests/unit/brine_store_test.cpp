// The runtime store: where the secret, records and logs live, how the secret
// is chosen, and which shell ids may name a path.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "brine_framework/native_store.hpp"
#include "brine_test_support.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace brine_store_test {
namespace {

using namespace zel::brine;
using zel::test::mode_of;
using zel::test::ScopedEnv;
using zel::test::slurp;
using zel::test::TempDir;

// A map naming a base directory and fingerprint under a temporary folder.
EnvMap store_vars(const TempDir& t, std::optional<std::string> secret = std::nullopt) {
    // The CAIRN_SECRET key is added only when a value is given. Passing nothing leaves the store
    // to read or generate the secret, while "" passes an empty value.
    EnvMap vars{{"CAIRN_BASE_DIR", (t.path() / "base").string()}, {"CAIRN_REPO_FINGERPRINT", "fp"}};
    if (secret) vars["CAIRN_SECRET"] = *secret;
    return vars;
}

TEST(BrineStore, TreeIsNamedByFingerprintAndSecretAndPrivate) {
    TempDir t;
    // With umask 0, the modes checked below are exactly the ones the store sets, not ones narrowed
    // by the umask.
    const mode_t old_mask = ::umask(0);
    auto store = BrineNativeStore::from_env_map(store_vars(t, "topsecret"));
    ::umask(old_mask);
    ASSERT_TRUE(store) << store.error().full();
    const auto base = t.path() / "base";
    // The runtime id is the first 16 hex digits of the SHA-256 of the secret.
    const std::string rid = sha256_hex("topsecret").substr(0, 16);
    EXPECT_EQ(store->runtime_id, rid);
    EXPECT_EQ(store->base_dir, base);
    EXPECT_EQ(store->runtime_dir, base / "runtimes/fp" / rid);
    EXPECT_EQ(store->meta_dir, store->runtime_dir / "meta");
    EXPECT_EQ(store->logs_dir, store->runtime_dir / "logs");
    EXPECT_EQ(store->sockets_dir, store->runtime_dir / "sockets");
    // The secret file sits at fingerprint level, above the runtime folder that is named after the
    // secret.
    EXPECT_EQ(store->secret_file, base / "runtimes/fp/secret");
    for (const auto& dir : {base, base / "runtimes", base / "runtimes/fp", store->runtime_dir, store->meta_dir,
                            store->logs_dir, store->sockets_dir}) {
        EXPECT_EQ(mode_of(dir), 0700) << dir;
    }
    EXPECT_EQ(mode_of(store->secret_file), 0600);
    EXPECT_EQ(slurp(store->secret_file), "topsecret");
}

TEST(BrineStore, SecretSourcesAcrossStarts) {
    TempDir t;
    // With no secret given and no file present, a 33-character secret is generated and written as
    // is.
    auto first = BrineNativeStore::from_env_map(store_vars(t));  // generated and stored
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(first->secret.size(), 33u);
    EXPECT_EQ(slurp(first->secret_file), first->secret);

    // An empty variable counts as absent, so the stored secret is reused and the runtime folder
    // stays the same.
    auto again = BrineNativeStore::from_env_map(store_vars(t, ""));  // empty counts as absent
    ASSERT_TRUE(again);
    EXPECT_EQ(again->secret, first->secret);
    EXPECT_EQ(again->runtime_dir, first->runtime_dir);

    // A different secret: a second runtime beside the first, secret file replaced.
    auto other = BrineNativeStore::from_env_map(store_vars(t, "  spaced  "));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->secret, "  spaced  ");
    EXPECT_NE(other->runtime_dir, first->runtime_dir);
    EXPECT_TRUE(std::filesystem::is_directory(first->runtime_dir));
    EXPECT_EQ(slurp(other->secret_file), "  spaced  ");

    // Read back trimmed, hence another runtime id.
    auto reread = BrineNativeStore::from_env_map(store_vars(t));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->secret, "spaced");
    EXPECT_NE(reread->runtime_id, other->runtime_id);

    // A blank secret file is replaced by a new secret.
    std::ofstream(reread->secret_file) << " \n";
    auto regenerated = BrineNativeStore::from_env_map(store_vars(t));
    ASSERT_TRUE(regenerated);
    EXPECT_EQ(regenerated->secret.size(), 33u);
    EXPECT_EQ(slurp(regenerated->secret_file), regenerated->secret);
}

TEST(BrineStore, FailuresLeaveNoStore) {
    TempDir t;
    // A folder where the secret file should be is an error, not a reason to generate one.
    std::filesystem::create_directories(t.path() / "base/runtimes/fp/secret");
    auto dir_secret = BrineNativeStore::from_env_map(store_vars(t));
    ASSERT_FALSE(dir_secret);
    EXPECT_EQ(dir_secret.error().message(), "failed to read KLV secret " + (t.path() / "base/runtimes/fp/secret").string());

    // A file where a store folder should be.
    std::filesystem::create_directories(t.path() / "b2/runtimes/fp");
    const std::string rid = sha256_hex("s").substr(0, 16);
    // A regular file at the runtime folder's path makes creating the meta folder beneath it fail.
    std::ofstream(t.path() / "b2/runtimes/fp" / rid) << "x";
    auto blocked = BrineNativeStore::from_base_fingerprint_secret(t.path() / "b2", "fp", "s");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "failed to create KLV store dir " + (t.path() / "b2/runtimes/fp" / rid / "meta").string());

    ScopedEnv env;
    // With both variables unset, there is neither a base folder nor a home to derive one from.
    env.set("CAIRN_BASE_DIR", std::nullopt);
    env.set("HOME", std::nullopt);
    auto no_home = BrineNativeStore::from_env_map({{"CAIRN_REPO_FINGERPRINT", "fp"}, {"CAIRN_SECRET", "s"}});
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error().message(), "HOME is required to resolve KLV base dir");
}

TEST(BrineStore, OnlyFrameworkShellIdsReachAPath) {
    TempDir t;
    auto store = BrineNativeStore::from_base_fingerprint_secret(t.path(), "fp", "s");
    ASSERT_TRUE(store);
    struct Case {
        const char* id;
        bool valid;
    };
    // Valid ids are "brn_" followed by four decimal fields joined by "_". Rejected: three or five
    // fields, empty fields, an upper-case prefix, path parts, a trailing newline, letters,
    // non-ASCII bytes, "" and "..".
    for (Case c : {Case{"brn_1700000000000_42_0_1", true}, Case{"brn_1_2_3_4", true}, Case{"brn_1_2_3", false},
                   Case{"brn_1_2_3_4_5", false}, Case{"brn_1_2_3_", false}, Case{"brn__1_2_3", false},
                   Case{"BRN_1_2_3_4", false}, Case{"brn_1_2_3_4/../../x", false}, Case{"../brn_1_2_3_4", false},
                   Case{"brn_1_2_3_4\n", false}, Case{"brn_1_2_3_a", false}, Case{"brn_\xd9\xa1_2_3_4", false},
                   Case{"", false}, Case{"..", false}}) {
        EXPECT_EQ(valid_shell_id(c.id), c.valid) << c.id;
        // Invalid ids yield no path, so no record path is ever built from them.
        auto path = store->record_path_for(c.id);
        EXPECT_EQ(path.has_value(), c.valid) << c.id;
        if (path) {
            EXPECT_EQ(*path, store->meta_dir / c.id / "meta.json");
        }
    }
}

TEST(BrineStore, StrayRecordTemporariesAreRemoved) {
    TempDir t;
    auto store = BrineNativeStore::from_base_fingerprint_secret(t.path(), "fp", "s");
    ASSERT_TRUE(store);
    const auto shell = store->meta_dir / "brn_1_2_3_4";
    std::filesystem::create_directories(shell);
    for (const char* name : {"meta.json", "meta.json.tmp-0011223344556677", "meta.record.json.tmp", "notes.txt"}) {
        std::ofstream(shell / name) << "{}";
    }
    // At the default age limit, freshly written temporaries are kept.
    EXPECT_EQ(store->remove_stray_record_temps(), 0u) << "fresh temporaries may belong to a live writer";
    // With age zero, the two temporary names are removed, while meta.json and the unrelated file
    // stay.
    EXPECT_EQ(store->remove_stray_record_temps(std::chrono::seconds(0)), 2u);
    EXPECT_TRUE(std::filesystem::exists(shell / "meta.json"));
    EXPECT_TRUE(std::filesystem::exists(shell / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(shell / "meta.record.json.tmp"));
}

TEST(BrineStore, SiblingLogsAndFileLengths) {
    struct Case {
        std::filesystem::path record;
        std::optional<std::string> log;
    };
    const Case cases[] = {
        {"/b/rt/meta/brn_1_2_3_4/meta.json", "/b/rt/logs/brn_1_2_3_4.stdout.log"},
        {"meta/brn_1_2_3_4/meta.json", "logs/brn_1_2_3_4.stdout.log"},
        {"/x/meta.json", std::nullopt},
        {"meta.json", std::nullopt},
    };
    // A record under meta/<id>/ maps to logs/<id>.<suffix> beside meta, for absolute and relative
    // paths alike. A record with no shell folder above it yields nothing.
    for (const auto& c : cases) EXPECT_EQ(sibling_log_path(c.record, "brn_1_2_3_4", "stdout.log"), c.log) << c.record;
    EXPECT_EQ(io_metadata_path_for("/l", "brn_1_2_3_4"), "/l/brn_1_2_3_4.io_metadata.jsonl");

    TempDir t;
    // A missing file has length 0, not an error.
    EXPECT_EQ(file_len(t.path() / "missing.log"), 0u);
    std::ofstream(t.path() / "out.log") << "12345";
    EXPECT_EQ(file_len(t.path() / "out.log"), 5u);
}

}  // namespace
}  // namespace brine_store_test
