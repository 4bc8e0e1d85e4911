// Transcript line index, range reads, window cursors and the card index.
#include "server/conversations/conversation_store.hpp"
#include "server/conversations/transcript_card_projection.hpp"
#include "server/conversations/transcript_file.hpp"
#include "server/conversations/transcript_index.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "tests/unit/temp_dir.hpp"
#include "tests/unit/test_files.hpp"

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using Mode = TranscriptWindowMode;

using zel::test::slurp;
using zel::test::spit;
using zel::test::TempDir;

// Adds `bytes` at the end of the file, as another writer would.
void append_bytes(const stdfs::path& p, const std::string& bytes) {
    // An ofstream cannot create directories, so the stream would fail to open for a conversation
    // the store has not yet written. Append mode keeps the existing bytes and writes after them.
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

// Each row is applied with its vector position as its row number and in vector order, so row
// numbers in the assertions are vector indexes.
TranscriptCardIndex build(const std::vector<Json>& rows) {
    TranscriptCardIndex index;
    for (size_t i = 0; i < rows.size(); ++i) index.apply_record(i, rows[i]);
    return index;
}

// --- card index ---------------------------------------------------------------------

TEST(CardIndex, SnapshotStreamAndSkippedRows) {
    // Rows 0 to 2 make no card: one has no role, one is internal, and one has a visibility that
    // matches " INTERNAL " only after trimming and ignoring case. Role MCP_TOOL with item_id t and
    // role tool with id t land on one card, "tool:t". An id-less assistant row gets an id built
    // from its row number 7. A blank card_id falls back to the id. block_id and block.blockId name
    // the same spindle card.
    auto index = build({
        Json{{"text", "no role"}},
        Json{{"role", "assistant"}, {"internal", true}},
        Json{{"role", "assistant"}, {"visibility", " INTERNAL "}},
        Json{{"role", "assistant"}, {"id", "m"}},                     // card 0
        Json{{"role", "assistant"}, {"id", "m"}, {"text", "2"}},      // update of 0
        Json{{"role", "MCP_TOOL"}, {"item_id", "t"}},                 // card 1 tool:t
        Json{{"role", "tool"}, {"id", "t"}},                          // update of 1
        Json{{"role", "assistant"}},                                  // card 2 line id
        Json{{"role", "note"}, {"card_id", "  c  "}},                 // card 3 "c"
        Json{{"role", "note"}, {"card_id", "  "}, {"id", "i"}},       // card 4 note:i
        Json{{"role", "spindle"}, {"block_id", "b"}},                 // card 5
        Json{{"role", "spindle"}, {"block", {{"blockId", "b"}}}},     // update of 5
        Json{{"role", "spindle"}, {"event", "Agent_Block_End"}, {"block_id", "z"}},  // nothing
        Json{{"role", "subagent_end"}, {"id", "nobody"}},             // nothing
    });
    // Fourteen rows give six cards: rows 3 and 4 make card 0, 5 and 6 card 1, 7 to 9 one card
    // each, and 10 and 11 card 5. Rows 0 to 2, 12 and 13 add nothing.
    ASSERT_EQ(index.card_count(), 6u);
    // Rows that neither created nor updated a card have no event metadata.
    for (uint64_t row : {0, 1, 2, 12, 13}) EXPECT_FALSE(index.event_metadata(row)) << row;
    // value() throws bad_optional_access, which fails the test if a card is missing.
    auto cards = [&](uint64_t n) { return index.indexed_recipe(n).value(); };
    EXPECT_EQ(cards(0).card_id, "assistant:m");
    // Card 0 has version 2 yet holds one recipe event: row 4, the later snapshot, tagged create.
    // Its recipe therefore replays only the latest row.
    EXPECT_EQ(cards(0).version, 2u);
    ASSERT_EQ(cards(0).events.size(), 1u);
    EXPECT_EQ(cards(0).events[0].row, 4u);
    EXPECT_EQ(cards(0).events[0].op, CardOp::create);
    // Per-row metadata still records row 3 as the create and row 4 as the update, while the recipe
    // folds them into one.
    EXPECT_EQ(index.event_metadata(3)->op, CardOp::create);
    EXPECT_EQ(index.event_metadata(4)->op, CardOp::update);
    // The version reported for row 3 is the card's current version 2, not the 1 it had when row 3
    // was applied.
    EXPECT_EQ(index.event_metadata(3)->version, 2u);
    EXPECT_EQ(cards(1).card_id, "tool:t");
    EXPECT_EQ(cards(1).family, "tool");
    EXPECT_EQ(cards(2).card_id, "assistant:line-7:7");
    EXPECT_EQ(cards(3).card_id, "c");
    EXPECT_EQ(cards(4).card_id, "note:i");
    EXPECT_EQ(cards(5).card_id, "spindle:b");
    // Unlike the assistant card, the spindle card keeps both of its rows as events, the second
    // tagged update.
    EXPECT_EQ(cards(5).version, 2u);
    EXPECT_EQ(cards(5).events.size(), 2u);
    EXPECT_EQ(cards(5).events[1].op, CardOp::update);
}

// Row 0 is an assistant row with subagent_id s. It creates a synthetic "subagent:s" card as card 0
// and its own card as card 1 beneath it. Row 1's subagent_start with id s then updates card 0 to
// version 2. The status and mode rows make no cards.
TEST(CardIndex, SubagentParentsAndSelection) {
    auto index = build({
        Json{{"role", "assistant"}, {"subagent_id", "s"}},  // card 0 subagent:s (synthetic), card 1
        Json{{"role", "subagent_start"}, {"id", "s"}},      // update of 0
        Json{{"role", "status"}},
        Json{{"role", "assistant"}},
        Json{{"role", "status"}},
        Json{{"role", "mode"}},
    });
    auto cards = [&](uint64_t n) { return index.indexed_recipe(n).value(); };
    ASSERT_EQ(index.card_count(), 3u);
    EXPECT_EQ(cards(0).card_id, "subagent:s");
    EXPECT_EQ(cards(0).version, 2u);
    // The first event of card 0 was made up rather than read from a row. Its JSON marks itself
    // projection_synthetic and takes order_id 0.
    ASSERT_FALSE(cards(0).events[0].is_row());
    EXPECT_EQ(*cards(0).events[0].synthetic,
              (Json{{"role", "subagent_start"}, {"id", "s"}, {"name", "subagent"}, {"intent", "earlier in transcript"},
                    {"projection_synthetic", true}, {"order_id", 0}}));
    EXPECT_EQ(cards(1).parent_card_id, "subagent:s");
    // Row 0's own card is card 1, so its metadata names the synthetic card as its parent.
    EXPECT_EQ(index.event_metadata(0)->parent_card_id, "subagent:s");
    // A start past the three cards selects none, but the runtime rows are still reported. The
    // expected rows hold status row 4 in place of the earlier status row 2, together with mode row
    // 5.
    auto sel = index.select(100, 5);
    EXPECT_TRUE(sel.cards.empty());
    EXPECT_EQ(sel.runtime_state_rows, (std::vector<uint64_t>{4, 5}));

    // Cards 0-9; cards 6 and 7 have card 2 as their parent.
    std::vector<Json> rows;
    // Ten assistant cards with distinct ids and no parents.
    for (int i = 0; i < 10; ++i) {
        Json row = {{"role", "assistant"}, {"id", std::to_string(i)}};
        rows.push_back(row);
    }
    TranscriptCardIndex ten = build(rows);
    // Re-parent by snapshot updates naming the parent's id as a subagent card.
    TranscriptCardIndex manual;
    // create_card takes the id, family, optional parent id and row. Card 2 gets id "p", and cards
    // 6 and 7 name it as their parent.
    for (int i = 0; i < 10; ++i) {
        std::optional<std::string> parent;
        if (i == 6 || i == 7) parent = "p";
        manual.create_card(i == 2 ? "p" : "c" + std::to_string(i), "assistant", parent, i);
    }
    // The window of three starting at card 5 would hold 5, 6 and 7. Card 2 is pulled in as the
    // parent of 6 and 7, and the oldest window card, 5, gives up its slot. The result comes back
    // in position order.
    auto s = manual.select(5, 3);
    EXPECT_EQ(s.cards, (std::vector<uint64_t>{2, 6, 7}));
    // A window of five from card 8 clamps to the two cards that exist.
    EXPECT_EQ(ten.select(8, 5).cards, (std::vector<uint64_t>{8, 9}));
}

// Cards 0..n-1, card i under the card `parent_of(i)` gives, if any.
template <typename ParentOf>
TranscriptCardIndex shaped(uint64_t n, ParentOf parent_of) {
    // Card i gets id "k" + i. Its parent is given only as an id string, so a parent may be a later
    // card or the card itself.
    TranscriptCardIndex index;
    for (uint64_t i = 0; i < n; ++i) {
        std::optional<uint64_t> parent = parent_of(i);
        std::optional<std::string> parent_id;
        if (parent) parent_id = "k" + std::to_string(*parent);
        index.create_card("k" + std::to_string(i), "assistant", std::move(parent_id), i);
    }
    return index;
}

// Half-open: from is included and to is not, so span_of(0, 75) holds 75 numbers.
std::vector<uint64_t> span_of(uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

// n is large so that a walk proportional to the chain length would show in the 250 ms limit.
TEST(CardIndex, SelectionWalksEachChainOnceAndKeepsToTheWindow) {
    // A window walks its cards' parents, newest card first: each chain once,
    // at most half the window of ancestors outside it, never more cards than
    // the window holds. The time does not grow with the chains' length.
    constexpr uint64_t n = 16000;
    using Parent = std::function<std::optional<uint64_t>(uint64_t)>;
    struct Case {
        const char* shape;
        Parent parent_of;
        uint64_t start, window;
        std::vector<uint64_t> expected;
    };
    auto none = [](uint64_t) -> std::optional<uint64_t> { return std::nullopt; };
    // Each card hangs under the one before it, making a single chain 16000 cards long.
    auto deep = [](uint64_t i) -> std::optional<uint64_t> {
        if (i == 0) return std::nullopt;
        return i - 1;
    };
    // Like the deep chain, but card 0's parent is n - 1, so following parents never ends without a
    // visited check.
    auto ring = [](uint64_t i) -> std::optional<uint64_t> { return (i + n - 1) % n; };
    // Parents come after their children: each card's parent is the next newer card.
    auto upward = [](uint64_t i) -> std::optional<uint64_t> {
        if (i + 1 == n) return std::nullopt;
        return i + 1;
    };
    // Every card except card 0 hangs directly under card 0.
    auto fan = [](uint64_t i) -> std::optional<uint64_t> {
        if (i == 0) return std::nullopt;
        return 0;
    };
    // Every card of the tail hangs under the chain of all cards before it.
    auto behind = [](uint64_t i) -> std::optional<uint64_t> {
        if (i == 0) return std::nullopt;
        if (i >= n - 10) return n - 11;
        return i - 1;
    };
    // With a window of 75 over the last cards, the root card 0 takes one slot. The window keeps
    // its newest 74 cards, n - 74 to n - 1.
    std::vector<uint64_t> fan_tail{0};
    for (uint64_t i : span_of(n - 74, n)) fan_tail.push_back(i);
    // A window of ten gives five slots to the nearest ancestors, n - 15 to n - 11. It keeps its
    // newest five cards, n - 5 to n - 1, and drops n - 10 to n - 6.
    std::vector<uint64_t> behind_tail = span_of(n - 15, n - 10);
    for (uint64_t i : span_of(n - 5, n)) behind_tail.push_back(i);
    // For the window of cards 0 to 74, the ancestors are the newer cards 75 onward. Half of 75,
    // rounded down, is 37, so ancestors 75 to 111 join window cards 37 to 74, which makes 75 in
    // all.
    std::vector<uint64_t> upward_head = span_of(37, 112);
    // In the deep chain and ring cases, the only parent outside the window belongs to its oldest
    // card, and the expected selection is the window alone.
    Case cases[] = {
        {"no parents", none, n - 75, 75, span_of(n - 75, n)},
        {"deep chain, tail", deep, n - 75, 75, span_of(n - 75, n)},
        {"deep chain, middle", deep, 8000, 75, span_of(8000, 8075)},
        {"deep chain, window of one", deep, n - 1, 1, {n - 1}},
        {"ring, tail", ring, n - 75, 75, span_of(n - 75, n)},
        {"ring, head", ring, 0, 75, span_of(0, 75)},
        // Parents after their children: the window gives up its oldest cards
        // to the nearest ancestors, at most half of it.
        {"chain upwards, head", upward, 0, 75, upward_head},
        {"wide fan, tail", fan, n - 75, 75, fan_tail},
        // Ten cards under one long chain: half the window goes to it.
        {"chain behind the tail", behind, n - 10, 10, behind_tail},
    };
    for (const auto& c : cases) {
        // Each shape builds its own index, and only select is timed, not the build.
        auto index = shaped(n, c.parent_of);
        auto began = std::chrono::steady_clock::now();
        auto selection = index.select(c.start, c.window);
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(selection.cards, c.expected) << c.shape;
        // The ancestors never raise the count above the requested window.
        EXPECT_LE(selection.cards.size(), c.window) << c.shape;
        EXPECT_LT(took, std::chrono::milliseconds(250)) << c.shape;
    }
    // A card that is its own parent, and two that are each other's.
    auto loops = shaped(n, [](uint64_t i) -> std::optional<uint64_t> {
        if (i == n - 1) return i;
        if (i == n - 2) return n - 3;
        if (i == n - 3) return n - 2;
        return std::nullopt;
    });
    // A window of four from the last card clamps to that one card, and its self-parent adds
    // nothing.
    EXPECT_EQ(loops.select(n - 1, 4).cards, (std::vector<uint64_t>{n - 1}));
    // The window holds n - 2 and n - 1. n - 2's parent, n - 3, is added. Its parent n - 2 is
    // already present, so the walk ends with three cards in position order.
    EXPECT_EQ(loops.select(n - 2, 5).cards, (std::vector<uint64_t>{n - 3, n - 2, n - 1}));
}

TEST(CardIndex, RebuiltFromTextEqualsGrownFromRows) {
    // Random rows, fed once as parsed values (appends), once as text (rebuild)
    // and once as a file, which is read in chunks and applies each row a row
    // behind its scan.
    std::mt19937 rng(7);
    // "Assistant" differs from "assistant" only by case. Together with the nested object carrying
    // its own role and id, it checks that the text scanner reads the keys exactly as the parsed
    // values do.
    const char* roles[] = {"assistant", "user", "tool", "mcp_tool", "spindle", "subagent_start", "subagent_end",
                           "status", "mode", "token_usage", "Assistant"};
    TranscriptCardIndex grown, rebuilt;
    TranscriptRowKeys keys;
    std::string file;
    for (uint64_t n = 0; n < 2000; ++n) {
        // The modulus 11 matches the eleven roles, and text runs up to 1199 bytes per row.
        Json row = {{"role", roles[rng() % 11]}, {"text", std::string(rng() % 1200, 'x')}};
        if (rng() % 3 == 0) row["id"] = std::to_string(rng() % 40);
        if (rng() % 5 == 0) row["card_id"] = " k" + std::to_string(rng() % 10);
        if (rng() % 7 == 0) row["subagent_id"] = "s" + std::to_string(rng() % 4);
        if (rng() % 4 == 0) row["block_id"] = "b" + std::to_string(rng() % 6);
        if (rng() % 9 == 0) row["block"] = {{"blockId", "b" + std::to_string(rng() % 6)}};
        if (rng() % 11 == 0) row["event"] = "agent_block_end";
        if (rng() % 13 == 0) row["internal"] = true;
        if (rng() % 17 == 0) row["nested"] = {{"role", "status"}, {"id", "inner"}};
        grown.apply_record(n, row);
        std::string text = row.dump();
        // The scan fills keys straight from the row's text. A null error pointer means no message
        // is wanted.
        ASSERT_TRUE(TranscriptRowKeys::parse(text, keys, nullptr));
        rebuilt.apply_keys(n, keys);
        // About one row in ten is followed by a whitespace-only line, which must count as no row:
        // row_count stays 2000.
        file += text + (rng() % 10 == 0 ? "\n \n" : "\n");
    }
    EXPECT_GT(grown.card_count(), 20u);
    // operator== is checked with EXPECT_TRUE, so a failure shows no diff of the two indexes.
    EXPECT_TRUE(grown == rebuilt);
    TempDir tmp;
    spit(tmp.path() / "t.jsonl", file);
    auto built = build_line_index(tmp.path() / "t.jsonl");
    ASSERT_TRUE(built) << built.error().full();
    // This guards that the random rows add up to over 1 MiB, so the file build reads more than a
    // small file's worth.
    ASSERT_GT(file.size(), 1u << 20);
    EXPECT_EQ(built->row_count(), 2000u);
    EXPECT_TRUE(built->transcript_cards == grown);
    // A key given twice counts with its last value, as in a parsed object.
    ASSERT_TRUE(TranscriptRowKeys::parse(R"({"role":"user","role":"assistant","id":1,"id":"z"})", keys, nullptr));
    EXPECT_EQ(keys.text[TranscriptRowKeys::role], "assistant");
    EXPECT_EQ(keys.text[TranscriptRowKeys::id], "z");
    std::string error;
    // A truncated object fails the scan, and the error string is filled.
    EXPECT_FALSE(TranscriptRowKeys::parse("{\"a\":", keys, &error));
    EXPECT_FALSE(error.empty());
}

// Many cards: the id table grows many times over, and every card is still
// found by its id afterwards; a later row naming a card updates it rather
// than adding one.
TEST(CardIndex, EveryCardIsFoundByItsIdAfterTheTableGrows) {
    // Twenty thousand distinct ids, one card each, force the id table to grow many times.
    TranscriptCardIndex index;
    constexpr uint64_t kCards = 20000;
    for (uint64_t n = 0; n < kCards; ++n) index.apply_record(n, Json{{"role", "assistant"}, {"id", "m" + std::to_string(n)}});
    ASSERT_EQ(index.card_count(), kCards);
    // The size is taken before the updates so it can be compared afterwards.
    const uint64_t before = index.approx_bytes();
    // Every seventh card is named again at a row past the first 20000. These rows update existing
    // cards, so the count stays the same and the size does not shrink.
    for (uint64_t n = 0; n < kCards; n += 7)
        index.apply_record(kCards + n, Json{{"role", "assistant"}, {"id", "m" + std::to_string(n)}});
    EXPECT_EQ(index.card_count(), kCards);
    EXPECT_GE(index.approx_bytes(), before);
    // Each card's id must map back to its own position after all the growth.
    for (uint64_t n = 0; n < kCards; ++n) {
        const std::string id(index.card_id(n));
        auto position = index.card_position(id);
        ASSERT_TRUE(position) << id;
        EXPECT_EQ(*position, n) << id;
    }
    // "m20000" was never created, so it has no position.
    EXPECT_FALSE(index.card_position("m" + std::to_string(kCards)));
}

TEST(CardIndex, ProjectionMetadata) {
    Json row = {{"projection_card_op", "old"}};
    // The metadata overwrites the row's stale projection_card_op "old" with the op's name. With no
    // parent given, the scope is "durable".
    auto out = apply_projection_metadata(row, "c", 3, 4, CardOp::update, std::nullopt);
    EXPECT_EQ(out, (Json{{"projection_card_id", "c"}, {"projection_card_index", 3}, {"projection_card_version", 4},
                         {"projection_card_op", "update"}, {"projection_card_scope", "durable"}}));
    // A non-object row comes back unchanged, even when a parent is given.
    EXPECT_EQ(apply_projection_metadata(Json("s"), "c", 0, 1, CardOp::create, std::string("p")), Json("s"));
    // The fields are id, index, version, family, scope, no parent and no events. to_json omits the
    // absent parent, and nlohmann's default object sorts the keys, which fixes the dumped order.
    TranscriptCardRecipe recipe{"c", 1, 2, "assistant", "durable", std::nullopt, {}};
    EXPECT_EQ(recipe.to_json().dump(), R"({"card_id":"c","card_index":1,"events":[],"family":"assistant","scope":"durable","version":2})");
}

// --- line index and range reads --------------------------------------------------------

class Index : public ::testing::Test {
protected:
    // Each test gets a fresh directory and a store rooted in it. transcript() gives the file path
    // the store uses, so tests can write files behind its back.
    TempDir tmp;
    ConversationStore store{tmp.path()};
    stdfs::path transcript(const std::string& id) { return tmp.path() / "conversations" / id / "transcript.jsonl"; }
};

// The file holds three rows: a blank line is skipped, a CRLF row loses its carriage return, and
// the last row has no newline.
TEST_F(Index, RangeReads) {
    spit(transcript("r"), "1234567890\n  \n1234567890\r\n1234567890");
    // tail reads from the end. offset is counted in rows, entries caps the row count, and bytes
    // caps the size. start is the row number of the first row returned.
    struct Case {
        bool tail;
        uint64_t offset, entries, bytes;
        std::vector<std::string> rows;
        uint64_t start;
    } cases[] = {
        {false, 0, 10, 22, {"1234567890", "1234567890"}, 0},
        {false, 0, 10, 21, {"1234567890"}, 0},
        {false, 0, 10, 1, {"1234567890"}, 0},
        {true, 0, 0, 100, {"1234567890"}, 2},
        {false, 9, 5, 100, {}, 3},
        {false, 1, 5, 1000, {"1234567890", "1234567890"}, 1},
    };
    for (const auto& c : cases) {
        auto chunk = store.read_transcript_range("r", c.tail, c.offset, c.entries, c.bytes);
        ASSERT_TRUE(chunk) << chunk.error().full();
        EXPECT_EQ(chunk->rows, c.rows) << c.offset << " " << c.bytes;
        EXPECT_EQ(chunk->start, c.start);
        // total always counts all three rows, whatever part was read.
        EXPECT_EQ(chunk->total, 3u);
    }
    // A conversation with no transcript reads as empty rather than failing.
    auto none = store.read_transcript_range("none", true, 0, 5, 5);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->total, 0u);
}

// The store indexes its own first append. The next row is written outside the store. The store's
// following append still sees card x at version 2, so the out-of-band row was picked up when the
// file changed.
TEST_F(Index, ChangesOutsideTheStoreRebuild) {
    ASSERT_TRUE(store.append_transcript("o", Json{{"role", "user"}}));
    append_bytes(transcript("o"), "{\"role\":\"assistant\",\"id\":\"x\"}\n");
    auto row = store.append_transcript("o", Json{{"role", "assistant"}, {"id", "x"}});
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["projection_card_version"], 2);
    uint64_t rows = 0;
    // The callback may receive a null index, which counts here as zero rows.
    ASSERT_TRUE(store.with_transcript_index("o", [&](const TranscriptLineIndex* e) { rows = e ? e->row_count() : 0; }));
    EXPECT_EQ(rows, 3u);
    // Rewriting the file to one row shrinks it, and the index follows down to one row.
    spit(transcript("o"), "{\"role\":\"user\"}\n");
    ASSERT_TRUE(store.with_transcript_index("o", [&](const TranscriptLineIndex* e) { rows = e ? e->row_count() : 0; }));
    EXPECT_EQ(rows, 1u);
}

TEST_F(Index, AppendedIndexEqualsRebuiltIndex) {
    std::mt19937 rng(3);
    const char* roles[] = {"assistant", "user", "spindle", "status", "subagent_start", "tool"};
    // About a third of the steps append the same row twice as one batch, so both append paths feed
    // the cached index.
    for (int i = 0; i < 300; ++i) {
        Json row = {{"role", roles[rng() % 6]}, {"text", std::string(rng() % 50, 'x')}};
        if (rng() % 2) row["id"] = std::to_string(rng() % 20);
        if (rng() % 5 == 0) row["subagent_id"] = "s";
        if (rng() % 3 == 0) {
            ASSERT_TRUE(store.append_transcript_batch("g", {row, row}));
        } else {
            ASSERT_TRUE(store.append_transcript("g", row));
        }
    }
    TranscriptLineIndex grown;
    // The cached index is copied out while the store still holds it. A fresh store over the same
    // directory must rebuild an equal one from the file.
    ASSERT_TRUE(store.with_transcript_index("g", [&](const TranscriptLineIndex* e) { grown = *e; }));
    ConversationStore fresh(tmp.path());
    TranscriptLineIndex rebuilt;
    ASSERT_TRUE(fresh.with_transcript_index("g", [&](const TranscriptLineIndex* e) { rebuilt = *e; }));
    EXPECT_EQ(grown.row_offsets, rebuilt.row_offsets);
    EXPECT_EQ(grown.file_size, rebuilt.file_size);
    EXPECT_TRUE(grown.transcript_cards == rebuilt.transcript_cards);
}

// --- cursors ----------------------------------------------------------------------------------

TEST_F(Index, CursorMoves) {
    // set_clock replaces the store's time source. The lambda captures now by reference, so
    // advancing now moves the store's clock.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(10);
    store.set_clock([&] { return now; });
    // Every move uses a window of 5 and returns the new start, or all ones when the update fails.
    auto move = [&](std::string client, Mode mode, uint64_t shift, uint64_t max_start,
                    std::optional<uint64_t> known = std::nullopt) {
        auto r = store.update_projection_cursor(client, "c", mode, 5, shift, max_start, known);
        EXPECT_TRUE(r);
        return r ? r->first : ~0ull;
    };
    // A new cursor in current mode starts at max_start 10 and follows the tail.
    EXPECT_EQ(move("a", Mode::current, 1, 10), 10u);
    EXPECT_TRUE(store.projection_cursor("a", "c")->follows_tail);
    // A known start of 5 is clamped down to max_start 3.
    EXPECT_EQ(move("b", Mode::current, 1, 3, 5), 3u);
    EXPECT_TRUE(store.projection_cursor("b", "c")->follows_tail);
    // Moving older by 20 from 10 stops at 0 and leaves the tail.
    EXPECT_EQ(move("a", Mode::older, 20, 10), 0u);
    EXPECT_FALSE(store.projection_cursor("a", "c")->follows_tail);
    // Moving newer by 20 from 0 stops at max_start 10 and resumes following the tail.
    EXPECT_EQ(move("a", Mode::newer, 20, 10), 10u);
    EXPECT_TRUE(store.projection_cursor("a", "c")->follows_tail);
    EXPECT_EQ(move("a", Mode::older, 3, 10), 7u);
    // The cursor at 7 no longer follows the tail, so current mode leaves it at 7 even though
    // max_start has grown to 12.
    EXPECT_EQ(move("a", Mode::current, 3, 12), 7u);
    EXPECT_EQ(move("a", Mode::tail, 3, 12), 12u);
    // Each of a's six moves raised the revision by one, including the current move that left the
    // start where it was.
    EXPECT_EQ(store.projection_cursor("a", "c")->revision, 6u);

    // Exactly an hour idle survives; longer is dropped and made afresh.
    now += std::chrono::seconds(3600);
    // Moving another client is what checks the idle cursors here. At exactly 3600 s since a's last
    // move, a's cursor survives.
    move("z", Mode::current, 1, 0);
    EXPECT_EQ(store.projection_cursor("a", "c")->revision, 6u);
    now += std::chrono::milliseconds(1);
    move("z", Mode::current, 1, 0);
    EXPECT_FALSE(store.projection_cursor("a", "c"));
    // Clearing a client's projections removes its cursor for this conversation too.
    ASSERT_TRUE(store.clear_transcript_projections_for_client("z"));
    EXPECT_FALSE(store.projection_cursor("z", "c"));
}

TEST_F(Index, AppendsMoveTailCursors) {
    // Four id-less assistant rows make four cards.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.append_transcript("t", Json{{"role", "assistant"}}));
    TranscriptCardWindowRequest req{.client_id = "tailer", .conversation_id = "t", .action = Mode::tail,
                                    .window_cards = 2, .shift_cards = 1, .max_bytes = 1 << 20};
    // The tail window of two cards starts at card 2.
    auto w = store.read_card_window(req);
    ASSERT_TRUE(w) << w.error().full();
    EXPECT_EQ(w->start, 2u);
    EXPECT_EQ(w->cards.size(), 2u);
    req.client_id = "reader";
    // A new cursor asked for older starts one card before the tail start, at 1.
    req.action = Mode::older;
    auto r = store.read_card_window(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, 1u);
    // A fifth card arrives. The tail-following cursor moves to 3 and its revision rises. The
    // reader's cursor stays at start 1 and revision 1.
    ASSERT_TRUE(store.append_transcript("t", Json{{"role", "assistant"}}));
    EXPECT_EQ(store.projection_cursor("tailer", "t")->start, 3u);
    EXPECT_EQ(store.projection_cursor("tailer", "t")->revision, 2u);
    EXPECT_EQ(store.projection_cursor("reader", "t")->start, 1u);
    EXPECT_EQ(store.projection_cursor("reader", "t")->revision, 1u);
}

TEST_F(Index, CardWindowBudgetsAndRuntimeRows) {
    ASSERT_TRUE(store.append_transcript("w", Json{{"role", "mode"}, {"v", 1}}));
    // This row's 1 MiB text alone exceeds the 1 MiB budget.
    ASSERT_TRUE(store.append_transcript("w", Json{{"role", "assistant"}, {"id", "big"}, {"text", std::string(1048576, 'x')}}));
    ASSERT_TRUE(store.append_transcript("w", Json{{"role", "assistant"}, {"id", "small"}, {"text", "hi"}}));
    TranscriptCardWindowRequest req{.client_id = "c", .conversation_id = "w", .action = Mode::tail,
                                    .window_cards = 5, .shift_cards = 1, .max_bytes = 1 << 20};
    // The window holds two cards, because the mode row is runtime state, not a card.
    auto w = store.read_card_window(req);
    ASSERT_TRUE(w) << w.error().full();
    ASSERT_EQ(w->cards.size(), 2u);
    const auto& big = w->cards[0];
    // The oversized card is replaced by an error-family card that keeps its card id and create op
    // and carries the projection_card_too_large code.
    EXPECT_EQ(big.family, "error");
    EXPECT_EQ(big.card_id, "assistant:big");
    ASSERT_EQ(big.events.size(), 1u);
    EXPECT_EQ(big.events[0]["code"], "projection_card_too_large");
    EXPECT_EQ(big.events[0]["projection_card_op"], "create");
    EXPECT_EQ(w->cards[1].events[0]["text"], "hi");
    EXPECT_EQ(w->cards[1].events[0]["projection_card_scope"], "durable");
    // The mode row comes back as runtime state without projection fields.
    ASSERT_EQ(w->runtime_state_rows.size(), 1u);
    EXPECT_EQ(w->runtime_state_rows[0]["v"], 1);
    EXPECT_FALSE(w->runtime_state_rows[0].contains("projection_card_id"));
    // With only 400 bytes, the read fails as a whole instead of substituting cards.
    req.max_bytes = 400;
    auto over = store.read_card_window(req);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().message().starts_with("card projection exceeds max_bytes ("));
}


TEST_F(Index, TheTailOfALongChainOfSubagentsLoads) {
    // Each row's card is the parent of the next one's: read after a restart,
    // the tail window holds its own cards and fits the usual byte budget.
    constexpr int n = 16000;
    // Row i names card "subagent:i" with subagent id i - 1. Row 0's subagent id is "-1", which
    // makes the extra synthetic parent card.
    std::string rows;
    for (int i = 0; i < n; ++i)
        rows += Json{{"role", "x"}, {"card_id", "subagent:" + std::to_string(i)},
                     {"subagent_id", std::to_string(i - 1)}}.dump() + "\n";
    spit(transcript("chain"), rows);
    TranscriptCardWindowRequest req{.client_id = "c", .conversation_id = "chain", .action = Mode::tail,
                                    .window_cards = 75, .shift_cards = 75, .max_bytes = 2 << 20};
    // The file is written directly, so this read rebuilds the index from the bytes.
    auto w = store.read_card_window(req);
    ASSERT_TRUE(w) << w.error().full();
    EXPECT_EQ(w->card_count, n + 1u);  // and the synthetic parent of the first
    // The window is exactly the last 75 cards. Its oldest card's parent lies outside, and no
    // ancestor is added.
    ASSERT_EQ(w->cards.size(), 75u);
    EXPECT_EQ(w->cards.front().card_id, "subagent:" + std::to_string(n - 75));
    EXPECT_EQ(w->cards.back().card_id, "subagent:" + std::to_string(n - 1));
    EXPECT_EQ(w->cards.back().parent_card_id, "subagent:" + std::to_string(n - 2));
}

// --- the index cache -------------------------------------------------------------------------

// An entry whose size is mostly its row offsets: `rows` of them.
std::shared_ptr<TranscriptLineIndex> entry_of(size_t rows) {
    // The offsets are zero-filled and spare capacity is released, so entries of the same row count
    // weigh alike.
    auto e = std::make_shared<TranscriptLineIndex>();
    e->row_offsets.assign(rows, 0);
    e->row_offsets.shrink_to_fit();
    return e;
}

TEST(IndexCache, DropsLeastRecentlyUsedByBytes) {
    // one is the weight of a 10000-row entry, and the budget is two and a half of them.
    const uint64_t one = entry_of(10000)->approx_bytes();
    TranscriptIndexCache cache(one * 5 / 2);  // room for two
    cache.put("a", entry_of(10000));
    cache.put("b", entry_of(10000));
    // ids lists entries most recent first.
    EXPECT_EQ(cache.ids(), (std::vector<std::string>{"b", "a"}));
    // held keeps b's entry alive through a shared pointer.
    auto held = cache.find("b");
    ASSERT_TRUE(cache.find("a"));  // a is now the most recent
    // Adding c passes the budget, so b, now the least recent, is dropped.
    cache.put("c", entry_of(10000));
    EXPECT_EQ(cache.ids(), (std::vector<std::string>{"c", "a"}));
    EXPECT_FALSE(cache.find("b"));
    // Eviction drops only the cache's reference, and the reader's copy stays usable.
    EXPECT_EQ(held->row_count(), 10000u);  // a reader keeps its entry
    EXPECT_LE(cache.bytes(), one * 5 / 2);

    // An entry that grows pushes out others, never itself.
    auto a = cache.find("a");
    // a grows to three times its size, over the budget on its own. resized drops c but keeps a,
    // and the byte count then equals a's size alone.
    a->row_offsets.resize(30000);
    cache.resized("a", *a);
    EXPECT_EQ(cache.ids(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(cache.bytes(), a->approx_bytes());

    // A smaller budget trims at once; replacing an entry keeps one slot.
    cache.set_budget(one * 10);
    // Putting d a second time replaces the first entry instead of adding one.
    cache.put("d", entry_of(100));
    cache.put("d", entry_of(200));
    EXPECT_EQ(cache.ids(), (std::vector<std::string>{"d", "a"}));
    cache.erase("a");
    EXPECT_EQ(cache.ids(), (std::vector<std::string>{"d"}));
    EXPECT_EQ(cache.bytes(), cache.find("d")->approx_bytes());
    // Even a zero budget keeps the most recent entry, as it kept the grown a above.
    cache.set_budget(0);
    EXPECT_EQ(cache.ids(), (std::vector<std::string>{"d"}));
}

// A build sizes its tables from the rows it has read so far. However the
// short and long rows are ordered, the entry comes out about the size of one
// grown row by row (the cache budgets with that size: room a high guess left
// unused would push out other conversations), and takes appends as that one.
TEST(IndexCache, ABuildIsSizedByItsRowsWhicheverComeFirst) {
    std::vector<Json> short_rows, long_rows;
    // Short rows are added until their text and newlines reach 1 MiB. bytes counts each row's dump
    // plus one newline.
    for (uint64_t bytes = 0; bytes < (1u << 20); bytes += short_rows.back().dump().size() + 1)
        short_rows.push_back(Json{{"role", "user"}});
    // Twenty-three rows of over 1 MiB each.
    for (int k = 0; k < 23; ++k)
        long_rows.push_back(Json{{"role", "tool"}, {"id", "t" + std::to_string(k)}, {"output", std::string(1 << 20, 'o')}});
    // The t3 row updates an existing tool card, the assistant row makes a new card, and the user
    // row adds nothing to a card.
    const std::vector<Json> appended = {Json{{"role", "tool"}, {"id", "t3"}, {"output", "again"}},
                                        Json{{"role", "assistant"}, {"id", "a"}}, Json{{"role", "user"}}};
    TempDir tmp;
    std::vector<uint64_t> built_bytes;
    for (bool short_first : {true, false}) {
        SCOPED_TRACE(short_first ? "short rows first" : "long rows first");
        std::vector<Json> rows = short_first ? short_rows : long_rows;
        const auto& rest = short_first ? long_rows : short_rows;
        rows.insert(rows.end(), rest.begin(), rest.end());
        std::string file;
        std::vector<uint64_t> lengths;
        for (const auto& row : rows) {
            lengths.push_back(row.dump().size());
            file += row.dump() + "\n";
        }
        TranscriptLineIndex grown;
        // One add_rows call starting at offset 0 grows the reference index from the parsed rows
        // and their lengths without newlines.
        grown.add_rows(0, lengths, rows.data());
        const stdfs::path path = tmp.path() / (short_first ? "short_first.jsonl" : "long_first.jsonl");
        spit(path, file);
        auto built = build_line_index(path);
        ASSERT_TRUE(built) << built.error().full();
        EXPECT_EQ(built->row_offsets, grown.row_offsets);
        EXPECT_TRUE(built->transcript_cards == grown.transcript_cards);
        // The scanned build may be at most half again the size of the grown one.
        EXPECT_LE(built->approx_bytes(), grown.approx_bytes() * 3 / 2);
        built_bytes.push_back(built->approx_bytes());

        std::vector<uint64_t> appended_lengths;
        for (const auto& row : appended) appended_lengths.push_back(row.dump().size());
        // The same rows are appended at each index's file size, and both must still agree.
        built->add_rows(built->file_size, appended_lengths, appended.data());
        grown.add_rows(grown.file_size, appended_lengths, appended.data());
        EXPECT_EQ(built->row_offsets, grown.row_offsets);
        EXPECT_TRUE(built->transcript_cards == grown.transcript_cards);
    }
    // The two orders give builds within half again of each other.
    EXPECT_LE(std::max(built_bytes[0], built_bytes[1]), std::min(built_bytes[0], built_bytes[1]) * 3 / 2);
}

TEST_F(Index, EvictedIndexesAreRebuiltOnUse) {
    // Twenty rows with id m per conversation make one card each, at version 20.
    for (std::string id : {"a", "b", "c"})
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.append_transcript(id, Json{{"role", "assistant"}, {"id", "m"}}));
    EXPECT_EQ(store.cached_transcript_indexes(), (std::vector<std::string>{"c", "b", "a"}));
    // A zero budget keeps only c, the most recent.
    store.set_index_cache_budget(0);
    EXPECT_EQ(store.cached_transcript_indexes(), (std::vector<std::string>{"c"}));
    // a's index went; the next row still continues its card.
    auto row = store.append_transcript("a", Json{{"role", "assistant"}, {"id", "m"}});
    ASSERT_TRUE(row);
    // a's index was rebuilt from its file, so the card's count continues to 21 rather than
    // restarting.
    EXPECT_EQ((*row)["projection_card_version"], 21);
    // The budget is still zero, so a's rebuilt index displaced c.
    EXPECT_EQ(store.cached_transcript_indexes(), (std::vector<std::string>{"a"}));
    store.set_index_cache_budget(TranscriptIndexCache::default_budget);
    TranscriptCardWindowRequest req{.client_id = "client", .conversation_id = "b", .action = Mode::tail,
                                    .window_cards = 5, .shift_cards = 1, .max_bytes = 1 << 20};
    auto w = store.read_card_window(req);
    ASSERT_TRUE(w);
    // Reading b's window rebuilds its index, and the card still shows all 20 rows.
    EXPECT_EQ(w->cards.at(0).version, 20u);
    EXPECT_EQ(store.cached_transcript_indexes(), (std::vector<std::string>{"b", "a"}));
}

// --- reading a transcript a piece at a time -------------------------------------------------

// The array the transcript route answers, made as it always was: every row
// parsed whole and written back compact.
std::string whole_array(const std::vector<Json>& rows) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        // compact_json_text returns a wrapped value, and it is dereferenced unchecked.
        out += *compact_json_text(rows[i]);
    }
    return out + "]";
}

TEST_F(Index, RowsReadInPiecesMakeTheWholeArray) {
    // Rows edited by hand: spacing, key order, escapes, non-ASCII text, CRLF,
    // blank lines, and a last line without its newline.
    std::string text;
    std::vector<Json> rows;
    for (int i = 0; i < 400; ++i) {
        std::string row = "{ \"z\" : " + std::to_string(i) + " , \"text\": \"caf\u00e9 â¬ \\u263A\\n\" ,"
                          "\"a\":[1, 2.5, -0, true, null, {\"k\":\"v\"}] }";
        // Every third row ends in CRLF, and every fiftieth is followed by blank lines.
        text += row + (i % 3 == 0 ? "\r\n" : "\n");
        if (i % 50 == 0) text += "   \n\n";
        rows.push_back(Json::parse(row));
    }
    // A whole row without a final newline still counts as a row.
    text += R"({"role":"user","text":"torn"})";
    rows.push_back(Json{{"role", "user"}, {"text", "torn"}});
    spit(transcript("p"), text);

    auto reader = store.open_transcript("p");
    ASSERT_TRUE(reader) << reader.error().full();
    std::string out = "[";
    size_t pieces = 0, largest = 0;
    // Each call appends rows to the piece until it reaches about 1024 bytes. The pieces carry
    // their own separators, so concatenating them inside brackets forms the array.
    while (!reader->done()) {
        std::string piece;
        auto more = reader->append_rows_json(piece, 1024);
        ASSERT_TRUE(more) << more.error().full();
        largest = std::max(largest, piece.size());
        out += piece;
        ++pieces;
    }
    out += "]";
    EXPECT_EQ(out, whole_array(rows));
    // More than ten pieces shows the limit really split the output.
    EXPECT_GT(pieces, 10u);
    EXPECT_LT(largest, 1024u + 200u);  // a piece ends after the row that fills it
    // A read of the whole transcript must give the same array.
    EXPECT_EQ(out, whole_array(*store.read_transcript("p")));
}

TEST_F(Index, AReaderSeesTheRowsOfItsMomentAndHoldsNoLock) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.append_transcript("r", Json{{"role", "user"}, {"n", i}}));
    auto reader = store.open_transcript("r");
    ASSERT_TRUE(reader);
    // next_row reports failure outside and end of rows as an empty value inside, so both layers
    // are checked.
    auto first = reader->next_row();
    ASSERT_TRUE(first && *first);
    // Appends go ahead while the reader is open and part read.
    for (int i = 3; i < 6; ++i) ASSERT_TRUE(store.append_transcript("r", Json{{"role", "user"}, {"n", i}}));
    // No conversation lock is held while the reader is open and part read.
    EXPECT_EQ(store.conversation_lock_count(), 0u);
    std::vector<int> seen{(**first)["n"].get<int>()};
    for (;;) {
        auto row = reader->next_row();
        ASSERT_TRUE(row);
        if (!*row) break;
        seen.push_back((**row)["n"].get<int>());
    }
    // The reader sees only the three rows present when it opened.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    // Deleting the conversation under an open reader does not disturb it.
    auto later = store.open_transcript("r");
    ASSERT_TRUE(store.delete_conversation("r"));
    std::string piece;
    ASSERT_TRUE(later->append_rows_json(piece, 1 << 20));
    // Each row has exactly one brace, so six braces mean all six rows were read after the delete.
    EXPECT_EQ(std::count(piece.begin(), piece.end(), '{'), 6);
    auto none = store.open_transcript("never");
    ASSERT_TRUE(none);
    // A conversation that never existed opens as a reader that is already done.
    EXPECT_TRUE(none->done());
    EXPECT_FALSE(*none->next_row());
}

TEST_F(Index, ReadErrorsNameTheRow) {
    struct Case {
        std::string text, message, cause;
    } cases[] = {
        {"{\"a\":1}\n{\n", "invalid transcript JSONL row", "syntax error"},
        {"{\"a\":\"\xFF\"}\n", "failed to read transcript", "stream did not contain valid UTF-8"},
        {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}\n", "invalid transcript JSONL row",
         "nesting depth exceeds 128"},
    };
    for (const auto& c : cases) {
        spit(transcript("e"), c.text);
        auto reader = store.open_transcript("e");
        ASSERT_TRUE(reader);
        std::string piece;
        auto r = reader->append_rows_json(piece, 1 << 20);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().full();
        EXPECT_NE(r.error().full().find(c.cause), std::string::npos) << r.error().full();
    }
}

// A row a killed writer left part way (a last line without its newline that
// is no JSON) is not written yet for every read: the rows before it read as
// usual and the file is left as it is. A last line that is a whole row but
// lacks its newline reads as a row. The next append cuts the part row off.
TEST_F(Index, EveryReadLeavesOutARowCutShort) {
    // Two good rows with order ids 0 and 1 come first. Each tail is then added after them as the
    // last line without a newline.
    const std::string rows = R"({"role":"assistant","id":"a","text":"a","order_id":0})" "\n"
                             R"({"role":"assistant","id":"b","text":"b","order_id":1})" "\n";
    struct Tail {
        const char* what;
        std::string bytes;
        bool whole;
    } tails[] = {
        {"cut inside a key", R"({"role":"assistant","te)", false},
        {"cut inside a UTF-8 character", "{\"role\":\"assistant\",\"id\":\"w\",\"text\":\"caf\xC3", false},
        {"cut after a comma", R"({"role":"assistant","id":"w",)", false},
        {"closed but no JSON", R"({"role":"assistant","id":"w"}})", false},
        {"longer than any read", "{\"role\":\"assistant\",\"text\":\"" + std::string(3 << 20, 'y'), false},
        {"a whole row", R"({"role":"assistant","id":"w","text":"w","order_id":2})", true},
    };
    using Texts = std::vector<std::string>;
    // Rows without a text field show as "?".
    auto texts_of = [](const std::vector<Json>& values) {
        Texts out;
        for (const auto& v : values) out.push_back(v.value("text", "?"));
        return out;
    };
    // Reads up to count rows from the start or the tail with a 1 MiB budget and parses each row.
    auto raw_rows = [&](const std::string& id, bool from_tail, uint64_t count) -> Result<Texts> {
        auto chunk = store.read_transcript_range(id, from_tail, 0, count, 1 << 20);
        if (!chunk) return fail(std::move(chunk.error()));
        std::vector<Json> values;
        for (const auto& row : chunk->rows) values.push_back(Json::parse(row));
        return texts_of(values);
    };
    struct Path {
        const char* what;
        std::function<Result<Texts>(const std::string&)> read;
        bool tail_only;  // reads the last row alone
    } paths[] = {
        {"download", [&](const std::string& id) -> Result<Texts> {
             auto rows = store.read_transcript(id);
             if (!rows) return fail(std::move(rows.error()));
             return texts_of(*rows);
         }, false},
        {"download in pieces", [&](const std::string& id) -> Result<Texts> {
             auto reader = store.open_transcript(id);
             if (!reader) return fail(std::move(reader.error()));
             std::string out = "[";
             while (!reader->done()) ZEL_TRY(reader->append_rows_json(out, out.size() + 16));
             return texts_of(Json::parse(out + "]"));
         }, false},
        {"raw window", [&](const std::string& id) { return raw_rows(id, false, 100); }, false},
        {"raw tail", [&](const std::string& id) { return raw_rows(id, true, 1); }, true},
        {"card window", [&](const std::string& id) -> Result<Texts> {
             TranscriptCardWindowRequest req{.client_id = "c", .conversation_id = id, .action = Mode::tail,
                                             .window_cards = 10, .shift_cards = 1, .max_bytes = 1 << 20};
             auto window = store.read_card_window(req);
             if (!window) return fail(std::move(window.error()));
             std::vector<Json> values;
             // Each card here holds one row, so its last event is that row.
             for (const auto& card : window->cards) values.push_back(card.events.back());
             return texts_of(values);
         }, false},
    };
    int n = 0;
    for (const auto& tail : tails) {
        // Each tail gets its own conversation, t0 to t5.
        const std::string id = "t" + std::to_string(n++);
        const std::string file = rows + tail.bytes;
        spit(transcript(id), file);
        Texts seen = tail.whole ? Texts{"a", "b", "w"} : Texts{"a", "b"};
        for (const auto& path : paths) {
            auto read = path.read(id);
            ASSERT_TRUE(read) << tail.what << ", " << path.what << ": " << read.error().full();
            EXPECT_EQ(*read, path.tail_only ? Texts{seen.back()} : seen) << tail.what << ", " << path.what;
        }
        auto loaded = store.load_meta(id);
        ASSERT_TRUE(loaded) << loaded.error().full();
        // The row count in the metadata agrees with the rows reads return.
        EXPECT_EQ(loaded->transcript_line_count, seen.size()) << tail.what;
        // Reading never changes the file.
        EXPECT_EQ(slurp(transcript(id)), file) << tail.what;

        auto row = store.append_transcript(id, Json{{"role", "assistant"}, {"id", "c"}, {"text", "c"}});
        ASSERT_TRUE(row) << row.error().full();
        // The new row's order id is the count of rows before it, 2 or 3: a cut-short row takes no
        // order id.
        EXPECT_EQ((*row)["order_id"], seen.size()) << tail.what;
        seen.push_back("c");
        for (const auto& path : paths) {
            auto read = path.read(id);
            ASSERT_TRUE(read) << tail.what << ", " << path.what << ": " << read.error().full();
            EXPECT_EQ(*read, path.tail_only ? Texts{seen.back()} : seen) << tail.what << ", " << path.what;
        }
        EXPECT_EQ(store.load_meta(id)->transcript_line_count, seen.size()) << tail.what;
        // After the append, a whole last row is kept and ends with the newline it lacked. A
        // cut-short tail is gone, so the file begins with the two good rows.
        EXPECT_TRUE(slurp(transcript(id)).starts_with(tail.whole ? file + "\n" : rows)) << tail.what;
    }
}

}  // namespace
}  // namespace zel::server

namespace zel::server {
namespace {

// The row scanner that the index rebuild uses must agree with nlohmann's
// parser on every verdict and on every key it reads, with each of its string
// readers: the one this CPU gets, the baseline vector one and the bytewise one.
constexpr TranscriptRowKeys::Scan kScanners[] = {TranscriptRowKeys::Scan::widest, TranscriptRowKeys::Scan::baseline,
                                                 TranscriptRowKeys::Scan::scalar};

// Suffix for failure messages naming the string reader that disagreed.
const char* scanner_name(TranscriptRowKeys::Scan scan) {
    switch (scan) {
        case TranscriptRowKeys::Scan::widest: return " (widest)";
        case TranscriptRowKeys::Scan::baseline: return " (baseline)";
        case TranscriptRowKeys::Scan::scalar: return " (scalar)";
        case TranscriptRowKeys::Scan::parser: return " (parser)";
    }
    return "";
}

TEST(RowKeys, FastScannerAgreesWithTheParser) {
    // The seeds cover escapes, nested keys, duplicate keys, order ids at and past 64 bits, a byte
    // order mark, non-object rows and surrounding white space.
    std::vector<std::string> seeds = {
        R"({"role":"assistant","id":"m1","text":"h\u00e9llo \"q\" \ud83d\ude00","order_id":7,"internal":false})",
        R"({"role":"spindle","block":{"blockId":"b","block_id":"a","x":[1,2.5,-0,{"y":null}]},"event":"x"})",
        R"({"role":"tool","card_id":"  c ","order_id":-0,"subagentId":"s","cardId":"d","visibility":"Internal"})",
        R"({"role":"user","order_id":18446744073709551615,"item_id":"i","itemId":"j","type":"t"})",
        R"({"role":"user","order_id":18446744073709551616,"id":"x\ty"})",
        R"({"order_id":1e2,"role":"a"}  )",
        "\xEF\xBB\xBF{\"role\":\"r\"}",
        R"([{"role":"nested"}])",
        R"("just a string")",
        "{\"role\":\"caf\xC3\xA9\",\"text\":\"\xF0\x9F\x98\x80\"}",
        R"({"role":"x","role":"y","internal":true,"internal":1})",
        R"({"block":{"block_id":"a"},"block":3,"role":"spindle"})",
        " \t{ \"role\" : \"user\" , \"id\" : \"a\" } \r\n",
    };
    std::mt19937 rng(11);
    // Edits draw on structural characters, escape letters, digits and a few non-ASCII and control
    // bytes, which lead to both valid and broken rows.
    const std::string alphabet = "{}[]\":,\\ u0123456789abcdefnlrtsx-+.eE\xC3\xA9\xED\xA0\x80\xF0\x9F\x01";
    size_t accepted = 0, total = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[rng() % seeds.size()];
        // Rounds make 0 to 3 edits in turn, so a quarter of them test the seeds unchanged.
        int edits = round % 4;
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                default: text.erase(at, 1); break;
            }
        }
        TranscriptRowKeys slow;
        // Scan::parser is the reference reading of the keys, and its verdict must match
        // nlohmann's.
        bool b = TranscriptRowKeys::parse(text, slow, nullptr, TranscriptRowKeys::Scan::parser);
        bool dom = true;
        try {
            [[maybe_unused]] auto parsed = Json::parse(text);
        } catch (const Json::exception&) {
            dom = false;
        }
        ++total;
        accepted += b;
        ASSERT_EQ(b, dom) << text;
        // Each string reader must give the same verdict and, when it accepts the row, the same
        // value for every key field.
        for (auto scan : kScanners) {
            TranscriptRowKeys fast;
            bool a = TranscriptRowKeys::parse(text, fast, nullptr, scan);
            ASSERT_EQ(a, b) << text << scanner_name(scan);
            if (!a) continue;
            ASSERT_EQ(fast.is_object, slow.is_object) << text << scanner_name(scan);
            ASSERT_EQ(fast.text, slow.text) << text << scanner_name(scan);
            ASSERT_EQ(fast.internal, slow.internal) << text << scanner_name(scan);
            ASSERT_EQ(fast.block_text, slow.block_text) << text << scanner_name(scan);
            ASSERT_EQ(fast.order_id, slow.order_id) << text << scanner_name(scan);
        }
        if (!b) continue;
        // Keys taken from the parsed value must equal those read from the text.
        auto from_dom = TranscriptRowKeys::from_json(Json::parse(text));
        ASSERT_EQ(from_dom.text, slow.text) << text;
        ASSERT_EQ(from_dom.order_id, slow.order_id) << text;
        ASSERT_EQ(from_dom.block_text, slow.block_text) << text;
    }
    // At least a fifth of the rows must parse, so the key comparisons run often enough to mean
    // something.
    EXPECT_GT(accepted, total / 5);
}

// The scanner reads strings 64 bytes a step and checks escapes and UTF-8
// sequences where the steps find them, so each awkward piece of a string is
// tried at every offset across two step edges and near the row's end, where
// the last step is short: the verdict and the keys are the parser's.
TEST(RowKeys, StringContentAgreesWithTheParserAtEveryOffset) {
    struct Piece {
        std::string text;
        bool valid;
    };
    // Each piece is paired with whether a JSON string holding it is valid.
    const std::vector<Piece> pieces = {
        {R"(\")", true}, {R"(\\)", true}, {R"(\\\")", true}, {R"(\\\\)", true}, {R"(\\\\\\\")", true},
        {R"(\/\b\f\n\r\t)", true}, {R"(\u00e9\u0000)", true}, {R"(\ud83d\ude00)", true}, {R"(\uD83D\uDE00)", true},
        {R"(\ude00)", false}, {R"(\ud83dx)", false}, {R"(\ud83d\u0041)", false}, {R"(\ud83d\n)", false},
        {R"(\u12)", false}, {R"(\u12g4)", false}, {R"(\x)", false}, {R"(\')", false},
        {"\xC3\xA9", true}, {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true}, {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},
        {"\x7F", true}, {"\xC3", false}, {"\xC3\xA9\xA9", false}, {"\xC0\x80", false}, {"\xC1\xBF", false},
        {"\xE0\x80\x80", false}, {"\xE0\x9F\xBF", false}, {"\xED\xA0\x80", false}, {"\xED\xBF\xBF", false},
        {"\xF0\x8F\xBF\xBF", false}, {"\xF4\x90\x80\x80", false}, {"\xF5\x80\x80\x80", false}, {"\x80", false},
        {"\xFF", false}, {"\xE2\x82", false}, {"\xF0\x9F\x98", false}, {std::string(1, '\x01'), false},
        {"\x1F", false}, {"\t", false}, {std::string(1, '\0'), false},
        // A plain sequence beside one with rules of its own, either way round.
        {"\xC3\xA9\xE0\xA0\x80\xC3\xA9", true}, {"\xE2\xF4\x8F\xBF\xBF", false}, {"\xC3\xED\x9F\xBF", false},
    };
    auto check = [](const std::string& text, bool valid) {
        TranscriptRowKeys slow;
        bool b = TranscriptRowKeys::parse(text, slow, nullptr, TranscriptRowKeys::Scan::parser);
        ASSERT_EQ(b, valid) << text;
        for (auto scan : kScanners) {
            TranscriptRowKeys fast;
            bool a = TranscriptRowKeys::parse(text, fast, nullptr, scan);
            ASSERT_EQ(a, b) << text << scanner_name(scan);
            if (!a) continue;
            ASSERT_EQ(fast.text, slow.text) << text << scanner_name(scan);
            ASSERT_EQ(fast.order_id, slow.order_id) << text << scanner_name(scan);
        }
    };
    for (const auto& piece : pieces) {
        // before runs from 0 to 140, so each piece starts at every string offset across more than
        // two 64-byte steps.
        for (size_t before = 0; before <= 140; ++before) {
            std::string content = std::string(before, 'a') + piece.text;
            // The string in the middle of a row, in a key the index reads
            // (the parser unescapes those), and last in the row.
            check(R"({"role":"user","text":")" + content + std::string(70, 'z') + R"(","order_id":7})", piece.valid);
            // Pieces containing a backslash skip the id case.
            if (piece.text.find('\\') == std::string::npos)
                check(R"({"id":")" + content + R"(","role":"r"})", piece.valid);
            // With nothing after the string, the piece falls in the row's short last step.
            check(R"({"role":"user","text":")" + content + R"("})", piece.valid);
            // Cut off inside or right after the piece: never a row.
            for (size_t cut = 1; cut <= piece.text.size(); ++cut)
                check(R"({"role":"user","text":")" + content.substr(0, before + cut), false);
        }
    }
}

// The index a rebuild scans from the file's bytes is the index the same rows
// make when each is parsed into a value first, as appends grow it: row
// offsets, cards, the order-id floor and the verdict on a bad row. Each row
// sits between two rows that share its card, so a key read wrongly (or a key
// read where there is none) moves rows between cards.
TEST(RowKeys, ScannedIndexEqualsTheParsedRowsIndex) {
    // order_id 3 on the first row lets the order-id floor be compared. The rows after it include
    // id b and a spindle block k for rows to drift into.
    const std::string before = R"({"role":"tool","id":"a","order_id":3})" "\n";
    const std::string after = "\n" R"({"role":"tool","id":"b"})" "\n" R"({"role":"spindle","block_id":"k"})" "\n";
    struct Case {
        const char* what;
        std::string row;
        bool valid;
    } cases[] = {
        {"escaped quotes around a key-like text", R"({"text":"say \"role\":\"user\",\"id\":\"b\"","role":"tool","id":"a"})", true},
        {"a key inside a string value", R"({"role":"tool","note":"\"id\":\"b\"","id":"a"})", true},
        {"escaped backslash before the closing quote", R"({"role":"tool","text":"c:\\","id":"b"})", true},
        {"keys inside nested objects", R"({"role":"tool","args":{"id":"b","role":"user","order_id":99},"id":"a"})", true},
        {"keys inside arrays", R"({"x":[{"role":"user"},["id","b"]],"role":"tool","id":"a","y":[]})", true},
        {"block ids nested below the block", R"({"role":"spindle","block":{"inner":{"block_id":"z"},"blockId":"k"}})", true},
        {"block ids not in an object", R"({"role":"spindle","block":["block_id","z"],"block_id":"k"})", true},
        {"unicode escape in a value it reads", R"({"role":"tool","id":"\u0062"})", true},
        {"unicode escape in a key", R"({"\u0072ole":"tool","i\u0064":"b"})", true},
        {"surrogate pair and raw UTF-8", "{\"role\":\"tool\",\"id\":\"b\",\"t\":\"\\ud83d\\ude00 caf\xC3\xA9\",\"r\xC3\xB4le\":\"x\"}", true},
        {"white space everywhere", " \t{ \"role\" :\t\"tool\" ,\"id\"\r: \"b\" , \"x\" : [ 1 , { } ] }\t\r", true},
        {"byte order mark", "\xEF\xBB\xBF{\"role\":\"tool\",\"id\":\"b\"}", true},
        {"duplicate keys, last string wins", R"({"role":"user","id":"b","role":"tool","id":"a"})", true},
        {"duplicate key, last is no string", R"({"role":"tool","id":"a","id":5,"card_id":"c","card_id":null})", true},
        {"internal true, then false", R"({"role":"tool","id":"b","internal":true,"internal":false})", true},
        {"internal as 1", R"({"role":"tool","id":"b","internal":1})", true},
        {"internal visibility", R"({"role":"tool","id":"b","visibility":"INTERNAL"})", true},
        {"largest order id", R"({"role":"user","order_id":18446744073709551615})", true},
        {"order id past 64 bits", R"({"role":"user","order_id":18446744073709551616})", true},
        {"order id with exponent", R"({"role":"user","order_id":1e2})", true},
        {"order id negative zero", R"({"role":"user","order_id":-0})", true},
        {"order id fraction", R"({"role":"user","order_id":7.0})", true},
        {"order id negative", R"({"role":"user","order_id":-5})", true},
        {"not an object", R"([{"role":"tool","id":"b"}])", true},
        {"a bare string", R"("{\"role\":\"tool\"}")", true},
        {"blank line and a CRLF row", "  \t\n{\"role\":\"tool\",\"id\":\"b\"}\r", true},
        {"trailing comma", R"({"role":"tool","id":"b",})", false},
        {"control character in a string", "{\"role\":\"tool\",\"text\":\"a\tb\"}", false},
        {"invalid UTF-8 in a string", "{\"role\":\"tool\",\"text\":\"\xC3\x28\"}", false},
        {"overlong UTF-8", "{\"role\":\"tool\",\"text\":\"\xC0\xAF\"}", false},
        {"lone surrogate escape", R"({"role":"tool","text":"\ud800"})", false},
        {"unknown escape", R"({"role":"tool","text":"\q"})", false},
        {"unterminated string", R"({"role":"tool","text":"abc})", false},
        {"two values", R"({"role":"tool"} {})", false},
        {"nesting past the limit", "{\"role\":\"tool\",\"x\":" + std::string(128, '[') + std::string(128, ']') + "}", false},
    };
    TempDir tmp;
    // Every case as a middle row, and as a last line with no line feed (one
    // that does not parse is a row cut short, not indexed).
    for (const auto& c : cases) {
        for (bool last : {false, true}) {
            // As a middle row, the case is followed by the after rows. As the last row, nothing
            // follows it, not even a newline.
            std::string file = before + c.row + (last ? "" : after);
            auto path = tmp.path() / "t.jsonl";
            spit(path, file);
            auto scanned = build_line_index(path);

            TranscriptLineIndex parsed;
            bool valid = true;
            // The reference build splits the file at newlines, skips blank lines, parses each row
            // with the project's reader, and stops at the first row that fails.
            for (size_t at = 0; at < file.size();) {
                size_t end = std::min(file.find('\n', at), file.size());
                std::string_view line(file.data() + at, end - at);
                if (!is_blank_line(line)) {
                    auto row = json::parse(strip_line_end(line));
                    if (!row) {
                        valid = false;
                        break;
                    }
                    // The offset and length are the raw line's, carriage return included; only the
                    // parse sees the stripped line.
                    parsed.add_rows(at, {line.size()}, &*row);
                }
                at = end + 1;
            }
            parsed.file_size = file.size();
            ASSERT_EQ(valid, c.valid) << c.what;
            // The scan succeeds when the case is valid, or when its bad row is the last line and
            // so counts as cut short.
            ASSERT_EQ(scanned.has_value(), c.valid || last) << c.what << (scanned ? "" : scanned.error().full());
            if (!scanned) {
                EXPECT_NE(scanned.error().full().find("invalid transcript JSONL row"), std::string::npos) << c.what;
                continue;
            }
            EXPECT_EQ(scanned->row_offsets, parsed.row_offsets) << c.what;
            EXPECT_EQ(scanned->file_size, parsed.file_size) << c.what;
            // A bad last row is left out of the index and counted in cut_short_bytes at its full
            // length.
            EXPECT_EQ(scanned->cut_short_bytes, c.valid ? 0 : c.row.size()) << c.what;
            EXPECT_EQ(scanned->order_id_floor, parsed.order_id_floor) << c.what;
            EXPECT_TRUE(scanned->transcript_cards == parsed.transcript_cards) << c.what << (last ? " (last)" : "");
        }
    }
    // A truncated last line is no row, one that is whole but lacks its line
    // feed is a row.
    auto path = tmp.path() / "cut.jsonl";
    spit(path, before + R"({"role":"tool","id":"b","te)");
    auto cut = build_line_index(path);
    ASSERT_TRUE(cut) << cut.error().full();
    // Only the first row counts, since the truncated line is no row.
    EXPECT_EQ(cut->row_count(), 1u);
    spit(path, before + R"({"role":"tool","id":"b"})");
    auto whole = build_line_index(path);
    ASSERT_TRUE(whole) << whole.error().full();
    EXPECT_EQ(whole->row_count(), 2u);
}

// Rows nest no deeper than any JSON read from outside, whichever scanner
// reads them; neither recurses past that.
TEST(RowKeys, NestingIsBoundedAsInTheReader) {
    // 127, 128 and 129 sit around the limit, and 60000 would exhaust the stack if either reader
    // recursed without bound.
    for (size_t depth : {127u, 128u, 129u, 60000u}) {
        std::string text = "{\"role\":\"r\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
        bool reader = json::parse(text).has_value();
        TranscriptRowKeys keys;
        std::string error;
        for (auto scan : kScanners) EXPECT_EQ(TranscriptRowKeys::parse(text, keys, &error, scan), reader) << depth;
        // The reference scan must reach the same verdict as the reader.
        EXPECT_EQ(TranscriptRowKeys::parse(text, keys, &error, TranscriptRowKeys::Scan::parser), reader) << depth;
        // The enclosing object adds one level: 127 arrays make 128 levels and are accepted, while
        // 128 arrays make 129 and fail.
        EXPECT_EQ(reader, depth < 128) << depth;
        if (!reader) {
            EXPECT_EQ(error, "nesting depth exceeds 128");
        }
    }
}

}  // namespace
}  // namespace zel::server
