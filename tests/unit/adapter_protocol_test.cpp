/*
 * Unit tests for the adapter protocol's JSON writers and UTF-8 helpers. Each record goes through
 * the written helper, which folds a conversion error into an "error: " string, so one string
 * comparison checks both success and failure. The first test compares exact JSON text for bare and
 * fully filled records, which pins which optional fields are left out, kept when empty, or given
 * defaults. The second test checks that a non-UTF-8 path fails the whole conversion wherever it
 * sits. The third covers lossy decoding, prefix cutting and validation.
 */
#include "adapter_protocol/adapter_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zel::adapter_protocol {
namespace {

// The written object as JSON text: keys come out ascending.
template <class Record>
std::string written(const Record& record) {
    auto value = to_json(record);
    // to_json yields either JSON or an error; turning both into one string lets the tests compare
    // with EXPECT_EQ and no branching.
    if (!value) return "error: " + value.error().message();
    return value->dump();
}

TEST(AdapterProtocolRecords, FieldsFollowTheirOmissionRules) {
    // Only the required fields are set, and the expected text has just these three keys, so unset
    // optional fields are left out entirely.
    ConversationSendParams bare_send{.extension_id = "ext", .conversation_id = "c1", .text = "hi"};
    ConversationSendParams full_send = bare_send;
    full_send.thread_id = "t";
    full_send.provider_session_id = "p";
    full_send.turn_id = "u";
    full_send.cwd = Path("/w");
    // The first attachment sets only kind, so its other fields vanish; the second sets content to
    // an empty string, which is still written as "content":"", since a value that is set but empty
    // is kept.
    full_send.attachments = {AdapterAttachment{.kind = "file"},
                             AdapterAttachment{.kind = "img", .path = Path("/a.png"), .content = "", .metadata = {{"w", 1}}}};
    full_send.settings = {{"agent", "x"}};
    full_send.mcp_context = McpContext{.conversation_id = "c1"};
    // A default DeveloperInstructionsContext still writes its three flags as false, unlike the
    // unset optional strings, which are omitted.
    full_send.devins_context = DeveloperInstructionsContext{};

    // Settings and metadata are never set here, and neither key appears in the fork output.
    ConversationForkParams fork{.extension_id = "ext", .source_conversation_id = "a", .conversation_id = "b",
                                .provider_session_id = "p"};
    // hydrate_transcript is never assigned, yet the expected text carries it as false.
    ConversationResumeParams resume{.extension_id = "ext", .conversation_id = "c", .provider_session_id = "p"};
    ConversationCompactParams compact{.extension_id = "ext", .conversation_id = "c", .provider_session_id = "p"};
    ConversationCompactParams compact_null = compact;
    // Setting settings to nullptr still yields "settings":{}, exactly like the untouched record,
    // so compact writes null settings as an empty object.
    compact_null.settings = nullptr;
    ExtensionInitializeParams init{.extension_id = "ext", .cwd = "/r", .data_dir = "/d", .cache_dir = "/c", .config_dir = "/g"};
    ExtensionInitializeParams init_empty_dirs = init;
    // An empty but present list is written as [], which tells it apart from the absent list in
    // init.
    init_empty_dirs.extensions_dirs = std::vector<Path>{};
    ExtensionInitializeParams init_dirs = init;
    init_dirs.extensions_dir = Path("/r/extensions");
    init_dirs.extensions_dirs = std::vector<Path>{"/r/extensions", "/d/extensions"};
    McpContext mcp{.conversation_id = "c", .cwd = Path("/w"), .requested_servers = {{"s", {{"url", "u"}}}}};

    struct Case {
        const char* name;
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        {"bare send", written(bare_send), R"({"conversation_id":"c1","extension_id":"ext","text":"hi"})"},
        {"full send", written(full_send),
         R"({"attachments":[{"kind":"file"},{"content":"","kind":"img","metadata":{"w":1},"path":"/a.png"}],)"
         R"("conversation_id":"c1","cwd":"/w","devins_context":{"repo_memory_exists":false,"repo_memory_truncated":false,)"
         R"("ze2_enabled":false},"extension_id":"ext","mcp_context":{"conversation_id":"c1"},"provider_session_id":"p",)"
         R"("settings":{"agent":"x"},"text":"hi","thread_id":"t","turn_id":"u"})"},
        {"fork without settings or metadata", written(fork),
         R"({"conversation_id":"b","extension_id":"ext","provider_session_id":"p","source_conversation_id":"a"})"},
        {"resume carries hydrate_transcript", written(resume),
         R"({"conversation_id":"c","extension_id":"ext","hydrate_transcript":false,"provider_session_id":"p"})"},
        {"compact keeps empty settings", written(compact),
         R"({"conversation_id":"c","extension_id":"ext","provider_session_id":"p","settings":{}})"},
        {"compact null settings", written(compact_null),
         R"({"conversation_id":"c","extension_id":"ext","provider_session_id":"p","settings":{}})"},
        {"interrupt", written(ConversationControlParams{.extension_id = "e", .conversation_id = "c"}),
         R"({"conversation_id":"c","extension_id":"e"})"},
        {"initialize without dirs", written(init),
         R"({"cache_dir":"/c","config_dir":"/g","cwd":"/r","data_dir":"/d","extension_id":"ext"})"},
        {"initialize with an empty dirs list", written(init_empty_dirs),
         R"({"cache_dir":"/c","config_dir":"/g","cwd":"/r","data_dir":"/d","extension_id":"ext","extensions_dirs":[]})"},
        {"initialize with dirs", written(init_dirs),
         R"({"cache_dir":"/c","config_dir":"/g","cwd":"/r","data_dir":"/d","extension_id":"ext",)"
         R"("extensions_dir":"/r/extensions","extensions_dirs":["/r/extensions","/d/extensions"]})"},
        {"attachment with a kind only", written(AdapterAttachment{.kind = "k"}), R"({"kind":"k"})"},
        {"mcp context", written(mcp), R"({"conversation_id":"c","cwd":"/w","requested_servers":{"s":{"url":"u"}}})"},
    };
    for (const auto& c : cases) {
        // Labels any failed comparison with the case name, since all cases share one EXPECT_EQ.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(AdapterProtocolRecords, PathsThatAreNotUtf8FailTheConversion) {
    // Bytes 0xFF and 0xFE can never appear in UTF-8, so this path cannot become a JSON string.
    const Path bad("/tmp/\xff\xfe");
    ConversationSendParams send{.extension_id = "e", .conversation_id = "c", .text = "t", .cwd = bad};
    ConversationSendParams nested{.extension_id = "e", .conversation_id = "c", .text = "t"};
    // The same bad path is placed at different depths: top-level cwd, inside an attachment list,
    // inside the devins context, in a required dir, and second in a list after a valid entry. Each
    // must fail with one message and give no partial output.
    nested.attachments = {AdapterAttachment{.kind = "file", .path = bad}};
    ConversationResumeParams deep{.extension_id = "e", .conversation_id = "c", .provider_session_id = "p"};
    deep.devins_context = DeveloperInstructionsContext{.repo_root = bad};
    ExtensionInitializeParams init{.extension_id = "e", .cwd = "/", .data_dir = bad, .cache_dir = "/", .config_dir = "/"};
    ExtensionInitializeParams listed{.extension_id = "e", .cwd = "/", .data_dir = "/", .cache_dir = "/", .config_dir = "/"};
    listed.extensions_dirs = std::vector<Path>{"/ok", bad};
    for (const std::string& got : {written(send), written(nested), written(deep), written(init), written(listed)})
        EXPECT_EQ(got, "error: path contains invalid UTF-8 characters");
}

TEST(AdapterProtocolUtf8, LossyDecodingAndPrefixes) {
    EXPECT_EQ(utf8_lossy("ok \xc3\xa9"), "ok \xc3\xa9");
    // One U+FFFD per maximal invalid subpart.
    EXPECT_EQ(utf8_lossy("a\xff" "b\xe2\x82" "c"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
    // 0xED allows only 0x80 to 0x9F next, so 0xA0 ends that subpart; 0xA0 and 0x80 are then stray
    // continuation bytes, giving three replacements.
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // The limit counts code points, not bytes: 2 keeps "h" plus the two-byte é, three bytes in
    // all.
    EXPECT_EQ(utf8_prefix("h\xc3\xa9llo", 2), "h\xc3\xa9");
    // A limit past the end returns the whole string unchanged.
    EXPECT_EQ(utf8_prefix("abc", 10), "abc");
    EXPECT_TRUE(valid_utf8(std::string(100, 'a') + "\xf0\x9f\x98\x80"));
    // Dropping the last byte of the four-byte sequence leaves it truncated at the very end of the
    // input, which must be rejected.
    EXPECT_FALSE(valid_utf8(std::string(100, 'a') + "\xf0\x9f\x98"));
}

}  // namespace
}  // namespace zel::adapter_protocol
