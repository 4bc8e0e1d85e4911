// Captured shell output under each conversation directory, and the colour
// state (SGR) that the line-fragment index keeps for every fragment.
//
// Files in <data dir>/conversations/<id>/shell-output/:
//   <output id>.txt     the output's bytes, escape sequences kept (stdout, then stderr)
//   <output id>.idx     16-byte entries: u64 LE offset, fg, bg, flags, 5 zero bytes
//   <output id>.sgr     the colour state after the last captured character (JSON)
//   <output id>.stderr  u64 LE offset at which the stderr text begins
//   owners/<hex>/.../id the output id of one owner (command) id
//   legacy-<row>.json   the shell_output object made for one legacy transcript row
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zel::server {

// The colour and emphasis state of a terminal, fed one character at a time.
struct Sgr {
    uint8_t fg = 0;     // 30-37, 90-97; 0 = default
    uint8_t bg = 0;     // 40-47, 100-107; 0 = default
    uint8_t flags = 0;  // bold, faint, italic, underline, inverse (bits 0-4)
    std::string pending;  // an escape sequence read so far, ESC "[" digits ";"

    // Feeds one character (a Unicode scalar value).
    void consume(char32_t ch);
    // Feeds UTF-8 text; bytes that are not UTF-8 count as one character each.
    void consume_text(std::string_view text);
    // ESC "[0" and the codes that re-establish the state, then "m".
    static std::string prefix(uint8_t fg, uint8_t bg, uint8_t flags);

    // {"fg":..,"bg":..,"flags":..,"pending":".."}; reading needs all four keys.
    std::string to_json_text() const;
    static Result<Sgr> from_json_text(std::string_view text);

    bool operator==(const Sgr&) const = default;
};

// The owner (command) id whose output a row's text joins: the first of `id`,
// `item_id` and `call_id` the row has, when it is a non-empty string. Rows of
// one owner share one output; a row without one starts an output of its own.
std::optional<std::string> shell_output_owner(const nlohmann::json& row);

class ShellOutputStore {
public:
    explicit ShellOutputStore(std::filesystem::path data_dir);

    // <root>/<conversation id>/shell-output; fails for an id that is not made
    // of letters, digits, "-" and "_", or a conversation folder that is missing.
    Result<std::filesystem::path> directory(std::string_view conversation_id) const;
    // The text and index files of an output.
    Result<std::pair<std::filesystem::path, std::filesystem::path>> paths(std::string_view conversation_id,
                                                                          std::string_view output_id) const;

    // Stores the output text of a shell row or event and puts a shell_output
    // reference in its place; other rows are left unchanged.
    Result<> capture(std::string_view conversation_id, nlohmann::json& row) const;
    // One window of an output's line fragments.
    Result<nlohmann::json> window(const nlohmann::json& request) const;

    // Gives a transcript row written before captures existed (its output
    // inline) a shell_output reference, made once and remembered.
    static Result<> project_legacy(const std::filesystem::path& transcript, uint64_t row_index, nlohmann::json& row);

    // The lock that captures and windows over `data_dir` take; the
    // conversation store holds it while a fork copies shell output.
    static std::shared_ptr<std::mutex> lock_for_data_dir(const std::filesystem::path& data_dir);

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server
