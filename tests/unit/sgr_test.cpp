/*
 * Feeds escape text through Sgr, which keeps the foreground, background, flag bits and any
 * unfinished sequence seen so far. It also checks how a state renders as a reset prefix, and how
 * it is written to and read back from JSON, including a read that stops at a fixed nesting depth.
 */
#include <gtest/gtest.h>

#include "server/conversations/shell_output.hpp"

namespace zel::server {
namespace {

// The state is taken by value, so a stream split into pieces is fed by passing each result back in
// as the next start.
Sgr feed(std::string_view text, Sgr s = {}) {
    s.consume_text(text);
    return s;
}

TEST(Sgr, SequencesTable) {
    // Codes 1, 2, 3, 4 and 7 set flag bits 1, 2, 4, 8 and 16, so "1;4" gives 9. 22 clears bold and
    // 27 clears bit 16. A line feed or a stray byte drops the open sequence, a new ESC restarts
    // it, and a sequence longer than 64 bytes is dropped whole.
    struct Case {
        std::string text;
        uint8_t fg, bg, flags;
        std::string pending;
    } cases[] = {
        {"\x1b[1;31;44m\x1b[m", 0, 0, 0, ""},
        {"\x1b[1;31;44m\x1b[;m", 0, 0, 0, ""},
        {"\x1b[1;31m\x1b[22m", 31, 0, 0, ""},
        {"\x1b[1;4;93;104m\x1b[39;49m", 0, 0, 9, ""},
        {"\x1b[38;5;196m", 0, 0, 0, ""},
        {"\x1b[38;2;1;2;3m", 0, 0, 7, ""},
        {"\x1b[999;31m", 31, 0, 0, ""},
        {"\x1b[[1m", 0, 0, 0, ""},
        {"\x1b[5;6m", 0, 0, 0, ""},
        {"\x1b[7m\x1b[27m\x1b[3m", 0, 0, 4, ""},
        {"\x1b[2J\x1b[1+m", 0, 0, 0, ""},
        {"\x1b[1\n31m", 0, 0, 0, ""},
        {"\x1b[1\x1b[32m", 32, 0, 0, ""},
        {"\x1b[1;3", 0, 0, 0, "\x1b[1;3"},
        {"plain text \xc3\xa9", 0, 0, 0, ""},
        {"\x1b[" + std::string(62, '1') + "m", 0, 0, 0, ""},  // 64 bytes before "m": still read, 111... skipped
        {"\x1b[" + std::string(63, '1'), 0, 0, 0, ""},          // past 64 bytes: dropped
        {"\x1b[1m\x1b[" + std::string(70, '1') + ";31m", 0, 0, 1, ""},
    };
    for (const auto& c : cases) {
        Sgr s = feed(c.text);
        EXPECT_EQ(s.fg, c.fg) << c.text;
        EXPECT_EQ(s.bg, c.bg) << c.text;
        EXPECT_EQ(s.flags, c.flags) << c.text;
        EXPECT_EQ(s.pending, c.pending) << c.text;
    }
}

TEST(Sgr, SequenceSplitAcrossPieces) {
    Sgr s = feed("red \x1b[3");
    s = feed("1;1mtext", s);
    EXPECT_EQ(s.fg, 31);
    EXPECT_EQ(s.flags, 1);
}

TEST(Sgr, PrefixAndJson) {
    EXPECT_EQ(Sgr::prefix(0, 0, 0), "\x1b[0m");
    EXPECT_EQ(Sgr::prefix(31, 0, 1), "\x1b[0;31;1m");
    EXPECT_EQ(Sgr::prefix(0, 104, 0x10), "\x1b[0;104;7m");
    EXPECT_EQ(Sgr::prefix(97, 40, 0x1F), "\x1b[0;97;40;1;2;3;4;7m");
    Sgr s{31, 0, 1, "\x1b[4"};
    EXPECT_EQ(s.to_json_text(), R"({"fg":31,"bg":0,"flags":1,"pending":"\u001b[4"})");
    auto back = Sgr::from_json_text(s.to_json_text());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    auto missing = Sgr::from_json_text(R"({"fg":1,"bg":0,"pending":""})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `flags`");
    EXPECT_TRUE(Sgr::from_json_text(R"({"fg":1,"bg":0,"flags":0,"pending":"","x":1})"));
}

// The depth limit also holds inside a field the reader otherwise ignores.
TEST(Sgr, StateFromDiskIsReadWithBoundedNesting) {
    std::string deep = R"({"fg":1,"bg":0,"flags":0,"pending":"","x":)" + std::string(60000, '[') +
                       std::string(60000, ']') + "}";
    auto r = Sgr::from_json_text(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "nesting depth exceeds 128");
}

}  // namespace
}  // namespace zel::server
