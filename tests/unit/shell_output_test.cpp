/*
 * Drives ShellOutputStore in a temporary data folder. capture turns shell rows into a shell_output
 * reference and writes the output under conversations/<id>/shell-output: a .txt text file, an .idx
 * file of fragment start offsets, and optional .sgr colour-state and .stderr offset files. window
 * reads a range of fragments back with the colour prefix in effect at its start. Owner ids from
 * delta and end rows map to one output through files under owners/. The tests also cover fragment
 * breaking, legacy projection and forks.
 */
#include "server/conversations/shell_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "server/conversations/conversation_store.hpp"

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

class ShellOutput : public ::testing::Test {
protected:
    static stdfs::path make_temp() {
        char tmpl[] = "/tmp/zel-shell-XXXXXX";
        return ::mkdtemp(tmpl);
    }
    ShellOutput() { stdfs::create_directories(data_ / "conversations" / "c"); }
    ~ShellOutput() override { stdfs::remove_all(data_); }

    stdfs::path dir() const { return data_ / "conversations" / "c" / "shell-output"; }
    std::string file(const std::string& id, const std::string& ext) const {
        // A missing file reads as "<missing>", so a comparison fails with a readable value instead
        // of an error.
        auto r = fs::read_file(dir() / (id + ext));
        return r ? *r : "<missing>";
    }
    std::vector<uint64_t> index(const std::string& id) const {
        std::string bytes = file(id, ".idx");
        std::vector<uint64_t> out;
        // Each .idx record is 16 bytes, and only its first 8 are read here, little-endian, as the
        // fragment's start offset: bytes 02 00 00 … give 2.
        for (size_t i = 0; i + 16 <= bytes.size(); i += 16) {
            uint64_t v = 0;
            for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[i + k]);
            out.push_back(v);
        }
        return out;
    }
    // capture rewrites the row in place, so the rewritten row is returned for the checks.
    Json capture(Json row, const std::string& conv = "c") {
        auto r = store.capture(conv, row);
        EXPECT_TRUE(r) << (r ? "" : r.error().full());
        return row;
    }
    Json window(Json request) {
        // Requests name conversation "c" unless they say otherwise.
        request["conversation_id"] = request.value("conversation_id", "c");
        auto r = store.window(request);
        EXPECT_TRUE(r) << (r ? "" : r.error().full());
        return r ? *r : Json();
    }

    // Declared before store, so data_ is set when store is built from it: members initialize in
    // declaration order.
    stdfs::path data_ = make_temp();
    ShellOutputStore store{data_};
};

TEST_F(ShellOutput, DeltasThenCompleteOutput) {
    auto first = capture({{"type", "shell_delta"}, {"id", "x"}, {"delta", "a\nb"}});
    const auto& ref = first["shell_output"];
    std::string id = ref["id"];
    // The output gets its own 32-character id; the row's "x" is only its owner.
    EXPECT_EQ(id.size(), 32u);
    // The reference carries only id, conversation, size and running state, and the raw delta is
    // taken out of the row.
    EXPECT_EQ(ref, (Json{{"id", id}, {"conversation_id", "c"}, {"bytes", 3}, {"running", true}}));
    EXPECT_FALSE(first.contains("delta"));
    // "a\nb" makes two fragments, one at 0 and one after the line feed, at byte 2.
    EXPECT_EQ(index(id), (std::vector<uint64_t>{0, 2}));
    auto second = capture({{"type", "shell_delta"}, {"id", "x"}, {"delta", "c\n"}});
    EXPECT_EQ(second["shell_output"]["id"], id);
    EXPECT_EQ(second["shell_output"]["bytes"], 5);
    // A trailing line feed opens an empty fragment at 5, the end of the text.
    EXPECT_EQ(index(id), (std::vector<uint64_t>{0, 2, 5}));
    EXPECT_EQ(file(id, ".txt"), "a\nbc\n");
    // The owner file sits under the hex of the owner id: "x" is byte 0x78.
    EXPECT_EQ(fs::read_file(dir() / "owners" / "78" / "id").value_or(""), id);

    // An end whose output is shorter than what the deltas stored keeps the stored text and only
    // marks the output finished.
    auto shorter = capture({{"type", "shell_end"}, {"id", "x"}, {"output", "zz"}});
    EXPECT_EQ(shorter["shell_output"]["running"], false);
    EXPECT_EQ(shorter["shell_output"]["bytes"], 5);
    EXPECT_EQ(file(id, ".txt"), "a\nbc\n");
    auto full = capture({{"type", "shell_end"}, {"id", "x"}, {"output", "\x1b[31mred\nmore"}});
    EXPECT_EQ(file(id, ".txt"), "\x1b[31mred\nmore");
    // The longer end output replaces the text: the 5-byte escape plus "red\n" puts the second
    // fragment at 9.
    EXPECT_EQ(index(id), (std::vector<uint64_t>{0, 9}));
    EXPECT_EQ(file(id, ".sgr"), R"({"fg":31,"bg":0,"flags":0,"pending":""})");
    auto w = window({{"output_id", id}, {"action", "current"}, {"start", 1}});
    EXPECT_EQ(w["text"], "more");
    // Fragment 1 begins after "\x1b[31m", so its prefix resets and then sets red.
    EXPECT_EQ(w["ansi_prefix"], "\x1b[0;31m");
}

TEST_F(ShellOutput, StderrOffsetAndKinds) {
    auto row = capture({{"role", "command_result"}, {"stdout", "out\n"}, {"stderr", "err"}});
    std::string id = row["shell_output"]["id"];
    EXPECT_EQ(file(id, ".txt"), "out\nerr");
    // stdout and stderr are stored as one text. .stderr holds the 8-byte little-endian offset
    // where stderr begins, 4 here.
    EXPECT_EQ(file(id, ".stderr"), std::string("\x04\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(index(id), (std::vector<uint64_t>{0, 4}));
    EXPECT_FALSE(row.contains("stdout") || row.contains("stderr"));
    auto w = window({{"output_id", id}});
    EXPECT_EQ(w["stderr_start"], 4);
    EXPECT_EQ(w["text"], "out\nerr");

    Json not_shell = {{"type", "message"}, {"role", "shell"}, {"output", "x"}};
    // A row with type "message" is left alone even with role shell; with no type, role shell is
    // captured.
    EXPECT_EQ(capture(not_shell), not_shell);
    EXPECT_TRUE(capture({{"role", "shell"}, {"output", "x"}}).contains("shell_output"));
    Json already = {{"role", "shell"}, {"shell_output", 1}};
    // A row that already has a reference is not captured again.
    EXPECT_EQ(capture(already), already);
    // A number id is no owner, even with an item_id: every capture is new.
    auto a = capture({{"role", "shell"}, {"id", 5}, {"item_id", "i"}, {"output", "1"}});
    auto b = capture({{"role", "shell"}, {"id", 5}, {"item_id", "i"}, {"output", "1"}});
    EXPECT_NE(a["shell_output"]["id"], b["shell_output"]["id"]);
}

TEST_F(ShellOutput, ColourStateFollowsDeltasThatLeaveItAlone) {
    // A delta that ends in the colour state it found leaves the state file as
    // it is; the next delta still starts from that state.
    auto first = capture({{"type", "shell_delta"}, {"id", "k"}, {"delta", "\x1b[31ma\n"}});
    std::string id = first["shell_output"]["id"];
    const std::string red = R"({"fg":31,"bg":0,"flags":0,"pending":"")" "}";
    EXPECT_EQ(file(id, ".sgr"), red);
    capture({{"type", "shell_delta"}, {"id", "k"}, {"delta", "b\n"}});
    // "b\n" leaves red on, so the file keeps the same content.
    EXPECT_EQ(file(id, ".sgr"), red);
    capture({{"type", "shell_delta"}, {"id", "k"}, {"delta", "c\n\x1b[0m"}});
    // Ending plain writes an explicit plain state; the file stays.
    EXPECT_EQ(file(id, ".sgr"), R"({"fg":0,"bg":0,"flags":0,"pending":"")" "}");
    // The prefix comes from the state where fragment 1 begins, after "\x1b[31ma\n", not from the
    // file's final plain state.
    EXPECT_EQ(window({{"output_id", id}, {"action", "current"}, {"start", 1}})["ansi_prefix"], "\x1b[0;31m");
    // Plain output on a fresh shell writes no state at all: none means plain.
    auto plain = capture({{"type", "shell_delta"}, {"id", "p"}, {"delta", "x\n"}});
    EXPECT_FALSE(stdfs::exists(dir() / (plain["shell_output"]["id"].get<std::string>() + ".sgr")));
}

TEST_F(ShellOutput, StateFilesAreReplacedWhole) {
    // A replace killed half-way leaves a temporary file; an old one goes with
    // the next replace of the same file, and no other temporary is left.
    auto first = capture({{"type", "shell_delta"}, {"id", "s"}, {"delta", "\x1b[31ma"}});
    std::string id = first["shell_output"]["id"];
    std::vector<stdfs::path> stale;
    for (std::string ext : {".sgr", ".stderr"}) {
        // A temporary named like those a replace of .sgr or .stderr leaves, dated five minutes
        // back.
        stdfs::path temp = dir() / (id + ext + ".tmp-00000000deadbeef");
        std::ofstream(temp) << "{";
        stdfs::last_write_time(temp, stdfs::file_time_type::clock::now() - std::chrono::minutes(5));
        stale.push_back(temp);
    }
    capture({{"type", "shell_delta"}, {"id", "s"}, {"delta", "b"}});
    // The end rewrites both the colour and the stderr file, so both old temporaries should go.
    capture({{"type", "shell_end"}, {"id", "s"}, {"stdout", "\x1b[31mab"}, {"stderr", "e"}});
    for (const auto& temp : stale) EXPECT_FALSE(stdfs::exists(temp)) << temp;
    for (const auto& e : stdfs::directory_iterator(dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    // Colours start afresh where stderr begins.
    EXPECT_EQ(file(id, ".sgr"), R"({"fg":0,"bg":0,"flags":0,"pending":""})");
    // stderr begins at 7: five escape bytes plus "ab".
    EXPECT_EQ(file(id, ".stderr"), std::string("\x07\0\0\0\0\0\0\0", 8));

    // A conversation id too long for a folder name is refused.
    Json row = {{"type", "shell_delta"}, {"id", "s"}, {"delta", "x"}};
    auto refused = store.capture(std::string(256, 'c'), row);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid conversation ID");
}

TEST_F(ShellOutput, LongLinesAndOpenSequences) {
    auto row = capture({{"role", "shell"}, {"output", std::string(40000, 'a')}});
    std::string id = row["shell_output"]["id"];
    // A line without line feeds still breaks every 16384 bytes: 40000 bytes give fragments at 0,
    // 16384 and 32768.
    EXPECT_EQ(index(id), (std::vector<uint64_t>{0, 16384, 32768}));
    // The ESC lands at byte 16380 and the "m" at 16395, so the sequence spans the 16384 mark.
    std::string text = std::string(16380, 'a') + "\x1b[1;3" + std::string(10, '1') + "m" + std::string(100, 'b');
    auto open = capture({{"role", "shell"}, {"output", text}});
    // The break waits for the sequence to end after byte 16384.
    EXPECT_EQ(index(open["shell_output"]["id"]), (std::vector<uint64_t>{0, 16396}));
}

// Every ESC restarts the pending sequence, so output made of restarted
// sequences never ends one: the fragment still breaks once it is longer than
// its limit and the longest sequence, and every window stays readable.
TEST_F(ShellOutput, RestartedSequencesStillBreakIntoFragments) {
    std::string text;
    while (text.size() < 70000) text += "\x1b[1;2";
    // Each break comes 16384 plus 64, the longest sequence, after the one before: 16448, 32896,
    // 49344, 65792. The 70000 bytes of five-byte pieces make five fragments.
    const std::vector<uint64_t> breaks{0, 16448, 32896, 49344, 65792};

    auto whole = capture({{"role", "shell"}, {"output", text}});
    const std::string whole_id = whole["shell_output"]["id"];
    EXPECT_EQ(index(whole_id), breaks);

    // The same bytes as deltas whose edges fall inside the sequences.
    std::string delta_id;
    // 7001 is one more than a multiple of the five-byte piece, so each delta edge falls at a
    // different point inside a sequence.
    for (size_t at = 0; at < text.size(); at += 7001) {
        auto row = capture({{"type", "shell_delta"}, {"id", "esc"}, {"delta", text.substr(at, 7001)}});
        delta_id = row["shell_output"]["id"];
    }
    EXPECT_EQ(file(delta_id, ".txt"), text);
    // Delta edges change nothing: the index matches the one-piece capture.
    EXPECT_EQ(index(delta_id), breaks);

    for (const std::string& id : {whole_id, delta_id}) {
        // Every action, including older from the last fragment, must read without error over the
        // same five fragments.
        for (const Json& request : {Json{{"action", "tail"}}, Json{{"action", "current"}, {"start", 0}},
                                    Json{{"action", "older"}, {"start", 4}}, Json{{"action", "newer"}, {"start", 0}}}) {
            Json r = request;
            r["conversation_id"] = "c";
            r["output_id"] = id;
            auto w = store.window(r);
            ASSERT_TRUE(w) << request << ": " << w.error().full();
            EXPECT_EQ((*w)["total"], breaks.size()) << request;
        }
    }
}

TEST_F(ShellOutput, OwnerPathLevels) {
    std::string owner(100, 'o');
    auto row = capture({{"role", "shell_begin"}, {"call_id", owner}});
    std::string hex;
    for (int i = 0; i < 64; ++i) hex += "6f";
    std::string second;
    for (int i = 0; i < 36; ++i) second += "6f";
    // The 100-byte owner's hex is 200 characters: a 128-character folder holds a folder named by
    // the remaining 72.
    EXPECT_EQ(fs::read_file(dir() / "owners" / hex / second / "id").value_or(""), row["shell_output"]["id"]);
    auto w = window({{"output_id", row["shell_output"]["id"]}});
    // An output begun but never written has one empty fragment, no stderr start and a plain reset
    // prefix.
    EXPECT_EQ(w, (Json{{"output_id", row["shell_output"]["id"]}, {"conversation_id", "c"}, {"text", ""},
                       {"ansi_prefix", "\x1b[0m"}, {"stderr_start", nullptr}, {"offsets", {0}}, {"start", 0},
                       {"end", 1}, {"total", 1}, {"start_byte", 0}, {"end_byte", 0}, {"bytes", 0},
                       {"at_start", true}, {"at_tail", true}, {"unit", "line_fragment"}}));
}

TEST_F(ShellOutput, Windows) {
    std::string text;
    // 1000 lines of 1000 bytes each make 1000000 bytes.
    for (int i = 0; i < 1000; ++i) text += std::string(999, 'x') + "\n";
    auto row = capture({{"role", "shell"}, {"output", text}});
    std::string id = row["shell_output"]["id"];
    ASSERT_EQ(index(id).size(), 1001u);  // the output ends with a line feed: an empty last fragment
    // From 0, a window holds 65 fragments; the tail holds 66, its extra one being the empty last
    // fragment. Shift 0 still moves one fragment, shift 500 moves only 50, and a start past the
    // end settles on the last fragment.
    struct Case {
        Json request;
        uint64_t start, end;
    } cases[] = {
        {{{"action", "tail"}}, 935, 1001},
        {{{"action", "older"}, {"start", 10}, {"shift", 3}}, 7, 72},
        {{{"action", "older"}, {"start", 10}, {"shift", 0}}, 9, 74},
        {{{"action", "newer"}, {"start", 10}, {"shift", 500}}, 60, 125},
        {{{"action", "current"}, {"start", 5000}}, 1000, 1001},
        {{{"action", "current"}, {"start", 0}}, 0, 65},
    };
    for (auto& c : cases) {
        c.request["output_id"] = id;
        auto w = window(c.request);
        EXPECT_EQ(w["start"], c.start) << c.request;
        EXPECT_EQ(w["end"], c.end) << c.request;
        EXPECT_EQ(w["total"], 1001);
        EXPECT_EQ(w["offsets"].size(), c.end - c.start);
    }
    auto tail = window({{"output_id", id}});
    EXPECT_EQ(tail["at_tail"], true);
    EXPECT_EQ(tail["at_start"], false);
    EXPECT_EQ(tail["end_byte"], 1000000);

    // Actions are matched exactly: a capitalized "Tail" and the unknown "start" both fail.
    for (const char* action : {"Tail", "start"}) {
        auto r = store.window({{"conversation_id", "c"}, {"output_id", id}, {"action", action}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid shell window action");
    }
    struct Bad {
        Json request;
        std::string error;
    } bad[] = {
        {{{"conversation_id", "a.b"}, {"output_id", id}}, "invalid conversation ID"},
        {{{"conversation_id", "nope"}, {"output_id", id}}, "conversation not found"},
        {{{"conversation_id", "c"}, {"output_id", "xyz"}}, "invalid shell output ID"},
    };
    // "a.b" is refused for its form, while "nope" is well formed but absent.
    for (const auto& b : bad) EXPECT_EQ(store.window(b.request).error().message(), b.error);
    Json dotted = {{"role", "shell"}, {"output", "x"}};
    EXPECT_EQ(store.capture("a.b", dotted).error().message(), "invalid conversation ID");
}

TEST_F(ShellOutput, RecreatedConversationIsNotBlockedByTheOwnerCache) {
    capture({{"type", "shell_delta"}, {"id", "o"}, {"delta", "1"}});
    stdfs::remove_all(data_ / "conversations" / "c");
    stdfs::create_directories(data_ / "conversations" / "c");
    auto again = capture({{"type", "shell_delta"}, {"id", "o"}, {"delta", "2"}});
    // After the conversation is deleted and made again, owner "o" starts a new 1-byte output
    // instead of appending to the removed one, which would give 2.
    EXPECT_EQ(again["shell_output"]["bytes"], 1);
    // The shell-output folder is made again, readable and writable by its owner only.
    EXPECT_EQ((stdfs::status(dir()).permissions() & stdfs::perms::all), stdfs::perms::owner_all);
}

TEST_F(ShellOutput, LegacyRowsAreProjectedOnce) {
    stdfs::path transcript = data_ / "conversations" / "c" / "transcript.jsonl";
    Json row = {{"role", "shell"}, {"stdout", "legacy\n"}, {"text", "keep"}};
    // A legacy stdout row becomes a reference, unrelated fields such as text stay, and stdout is
    // dropped.
    ASSERT_TRUE(ShellOutputStore::project_legacy(transcript, 4, row));
    ASSERT_TRUE(row.contains("shell_output"));
    EXPECT_FALSE(row.contains("stdout"));
    EXPECT_EQ(row["text"], "keep");
    Json again = {{"role", "shell"}, {"stdout", "legacy\n"}};
    ASSERT_TRUE(ShellOutputStore::project_legacy(transcript, 4, again));
    // The same transcript and number give the same reference even though the row differs, so a
    // second pass makes no new output.
    EXPECT_EQ(again["shell_output"], row["shell_output"]);
    Json typed = {{"role", "assistant"}, {"stdout", "x"}};
    // An assistant row is not projected, even with stdout.
    ASSERT_TRUE(ShellOutputStore::project_legacy(transcript, 5, typed));
    EXPECT_FALSE(typed.contains("shell_output"));
}

TEST_F(ShellOutput, ForkCopiesOutputsReadableUnderTheNewId) {
    ConversationStore conversations(data_);
    CreateConversationRequest req;
    req.conversation_id = "c";
    req.thread_id = "T";
    ASSERT_TRUE(conversations.create(req));
    Json row = {{"role", "shell"}, {"id", "call"}, {"output", "hello\n"}};
    ASSERT_TRUE(store.capture("c", row));
    ASSERT_TRUE(conversations.append_transcript("c", row));
    ForkRequest f;
    f.source_conversation_id = "c";
    f.conversation_id = "d";
    ASSERT_TRUE(conversations.fork_from(f));
    auto rows = conversations.read_transcript("d");
    ASSERT_TRUE(rows);
    // The copied reference names the new conversation, and window finds the copy under "d".
    EXPECT_EQ((*rows)[0]["shell_output"]["conversation_id"], "d");
    auto w = store.window({{"conversation_id", "d"}, {"output_id", (*rows)[0]["shell_output"]["id"]}});
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)["text"], "hello\n");
    // Owners are not copied: the same owner makes a new output in the fork.
    Json next = {{"role", "shell"}, {"id", "call"}, {"output", "x"}};
    ASSERT_TRUE(store.capture("d", next));
    EXPECT_NE(next["shell_output"]["id"], (*rows)[0]["shell_output"]["id"]);
}

}  // namespace
}  // namespace zel::server
