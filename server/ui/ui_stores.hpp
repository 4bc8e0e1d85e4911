// The small UI stores of the server core: the UI selection with the two app
// settings (kept across restarts in app_state.json), the host's focused
// window and the host UI state. Each store is a shared handle: copies share
// the data behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace zel::server {

// ---------------------------------------------------------------------------
// UI selection: the selected conversation and view plus two app settings,
// kept across restarts in <cache dir>/app_state.json.

struct UiSelectionSnapshot {
    // Never empty nor padded with white space when present.
    std::optional<std::string> active_conversation;
    // Never empty.
    std::string active_view = "splash";
    // Never empty nor padded with white space when present.
    std::optional<std::string> user_name;
    bool show_console_worker_id = false;

    bool operator==(const UiSelectionSnapshot&) const = default;
};

// The content of app_state.json: the same four fields in the same order. A
// value read from disk is normalised before it becomes the selection.
using PersistedAppUiState = UiSelectionSnapshot;

// The longest user name or view the selection keeps, in bytes: both go into
// app_state.json and into every view and config reply.
inline constexpr std::size_t kMaxUiTextBytes = 16 * 1024;

// Refuses ("user_name is longer than 16384 bytes") a text past
// kMaxUiTextBytes; the requests that set one answer it as invalid params.
Result<> check_ui_text_size(std::string_view key, std::string_view text);

// What update_app_config does with the user name.
class UserNameUpdate {
public:
    enum class Kind { Keep, Clear, Set };

    static UserNameUpdate keep() { return UserNameUpdate(Kind::Keep, {}); }
    static UserNameUpdate clear() { return UserNameUpdate(Kind::Clear, {}); }
    // A text that is blank after trimming clears the name.
    static UserNameUpdate set(std::string name) { return UserNameUpdate(Kind::Set, std::move(name)); }

    Kind kind() const { return kind_; }
    // The new name; meaningful for Kind::Set only.
    const std::string& text() const { return text_; }

private:
    UserNameUpdate(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

class UiSelectionStore {
public:
    // Builds the store from <cache_dir>/app_state.json. A missing file gives
    // the default selection silently; an unreadable or malformed one is logged
    // as a warning and also gives the default. Nothing is written here.
    static UiSelectionStore with_cache_dir(const std::filesystem::path& cache_dir);

    UiSelectionSnapshot snapshot() const;

    // Sets the conversation to the normalised id (absent or blank clears it)
    // and, when `view` is not blank, the view to the trimmed text.
    Result<UiSelectionSnapshot> select(std::optional<std::string> conversation_id,
                                       std::optional<std::string> view) const;
    // Sets the view to the trimmed text unless it is absent or blank.
    Result<UiSelectionSnapshot> set_view(std::optional<std::string> view) const;
    // Applies the user name choice and, when given, the console worker id flag.
    Result<UiSelectionSnapshot> update_app_config(UserNameUpdate user_name,
                                                  std::optional<bool> show_console_worker_id) const;

    // The three changing operations above apply their change in memory, then
    // persist the result even when nothing changed. A failed write leaves the
    // change in memory and returns the operating system's error; the file
    // catches up with the next successful write.

    // Replaces app_state.json with `snapshot`, creating the cache directory
    // (0700) when missing. The file is swapped in whole, so concurrent writers
    // never leave a mixed file.
    Result<> persist(const UiSelectionSnapshot& snapshot) const;

    // <cache dir>/app_state.json.
    const std::filesystem::path& path() const { return path_; }

private:
    struct Shared;

    UiSelectionStore(std::filesystem::path path, UiSelectionSnapshot initial);
    // Applies `change` under the lock, then persists the copy it left.
    Result<UiSelectionSnapshot> change_and_persist(const std::function<void(UiSelectionSnapshot&)>& change) const;

    std::filesystem::path path_;
    std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------------------
// Focused host window: the last focus report of the host sidebar.

struct FocusedWindowSnapshot {
    std::optional<std::string> client_id;
    std::optional<std::string> host_id;
    // The conversation shown in that window.
    std::string conversation_id;
    std::optional<std::string> state_kind;
    std::optional<std::string> url;
    std::optional<std::string> restore_url;
    std::optional<std::string> token_id;
    std::optional<std::string> console_worker_id;
    std::optional<std::string> source;
    // The host's time stamp of the report.
    std::optional<int64_t> ts;

    bool operator==(const FocusedWindowSnapshot&) const = default;
};

class FocusedWindowStore {
public:
    FocusedWindowStore();

    // Replaces whatever report was stored.
    void set(FocusedWindowSnapshot snapshot) const;
    // Nothing until the first report.
    std::optional<FocusedWindowSnapshot> snapshot() const;
    std::optional<std::string> conversation_id() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------------------
// Host UI: the host's project root and how the host shows the server.

struct HostUiSnapshot {
    std::optional<std::string> parent_origin;
    // Never empty nor padded with white space when present.
    std::optional<std::string> project_root;
    bool show_close = false;
    // Once set by a working-directory report it stays set.
    bool ide_mode = false;

    bool operator==(const HostUiSnapshot&) const = default;
};

class HostUiStore {
public:
    HostUiStore();

    // Sets the project root to the normalised text (absent or blank clears it)
    // and turns IDE mode on when `mark_ide_mode` is true; returns the snapshot
    // after the change.
    HostUiSnapshot set_project_root(std::optional<std::string> project_root, bool mark_ide_mode) const;
    HostUiSnapshot snapshot() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zel::server
