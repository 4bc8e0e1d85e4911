#include "server/ui/ui_stores.hpp"

#include "base/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace zel::server {
namespace {

constexpr std::string_view kTarget = "zel_server::ui";
constexpr std::string_view kStateFileName = "app_state.json";

// --- UTF-8 and white space --------------------------------------------------

// Decodes the well-formed UTF-8 sequence starting at s[i]; returns its length,
// or 0 when the bytes there are not well-formed (overlong forms, surrogates
// and values past U+10FFFF included).
using text::trim_white_space;
using text::valid_utf8;
using text::normalized_nonempty;

// --- app_state.json ---------------------------------------------------------

using Json = nlohmann::json;

// Keys in declaration order; the array form uses the same order.
constexpr std::array<std::string_view, 4> kKeys = {
    "active_conversation",
    "active_view",
    "user_name",
    "show_console_worker_id",
};

// Built piecewise: g++ 12 warns falsely (-Wrestrict) on "lit" + std::string(...).
std::string fmt_key_error(std::string_view key, std::string_view what) {
    std::string out = "\"";
    out.append(key);
    out += "\" ";
    out.append(what);
    return out;
}

Result<> read_optional_text(const Json& v, std::string_view key, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string()) return fail(fmt_key_error(key, "must be a string or null"));
    out = v.get<std::string>();
    return {};
}

Result<> read_field(size_t index, const Json& v, PersistedAppUiState& out) {
    std::string_view key = kKeys[index];
    switch (index) {
        case 0: return read_optional_text(v, key, out.active_conversation);
        case 1:
            if (!v.is_string()) return fail("\"active_view\" must be a string");
            out.active_view = v.get<std::string>();
            return {};
        case 2: return read_optional_text(v, key, out.user_name);
        default:
            if (!v.is_boolean()) return fail("\"show_console_worker_id\" must be a boolean");
            out.show_console_worker_id = v.get<bool>();
            return {};
    }
}

// Parses the file's text: one JSON value, either an object with any of the
// four keys (others ignored, a named key twice refused) or an array of up to
// four values in key order. Missing values keep their defaults.
Result<PersistedAppUiState> parse_persisted(std::string_view text) {
    if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    // nlohmann skips a byte order mark silently; the file must be plain JSON.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte order mark");

    // The DOM keeps only the last of two equal keys, so repeats are noted
    // while parsing. Only the top-level object's named keys matter: the rest
    // are ignored wholesale.
    std::vector<std::string> repeated;
    json::ParseOptions options;
    options.duplicate_keys = &repeated;
    options.top_level_duplicates_only = true;
    auto parsed = json::parse(text, options);
    if (!parsed) return fail(std::move(parsed.error()));
    Json value = std::move(*parsed);
    for (const auto& key : repeated)
        if (std::ranges::find(kKeys, key) != kKeys.end()) return fail("duplicate key \"" + key + "\"");

    PersistedAppUiState out;
    if (value.is_object()) {
        for (size_t i = 0; i < kKeys.size(); ++i) {
            auto it = value.find(kKeys[i]);
            if (it == value.end()) continue;
            if (auto r = read_field(i, *it, out); !r) return fail(std::move(r.error()));
        }
        return out;
    }
    if (value.is_array()) {
        if (value.size() > kKeys.size())
            return fail("expected an array of at most 4 values, found " + std::to_string(value.size()));
        for (size_t i = 0; i < value.size(); ++i)
            if (auto r = read_field(i, value[i], out); !r) return fail(std::move(r.error()));
        return out;
    }
    return fail(std::string("expected an object or an array, found ") + value.type_name());
}

UiSelectionSnapshot from_persisted(PersistedAppUiState persisted) {
    UiSelectionSnapshot s;
    std::string_view view = trim_white_space(persisted.active_view);
    if (!view.empty()) s.active_view = std::string(view);
    s.active_conversation = normalized_nonempty(std::move(persisted.active_conversation));
    s.user_name = normalized_nonempty(std::move(persisted.user_name));
    s.show_console_worker_id = persisted.show_console_worker_id;
    return s;
}

UiSelectionSnapshot load_selection(const std::filesystem::path& path) {
    struct stat st{};
    // Usually the file just does not exist yet; that is not worth a message.
    if (::stat(path.c_str(), &st) != 0) return {};
    auto text = fs::read_file(path);
    auto persisted = text ? parse_persisted(*text) : Result<PersistedAppUiState>(fail(std::move(text.error())));
    if (!persisted) {
        log::warn(kTarget, "failed to load ZEL-RS app UI state",
                  {{"error", persisted.error().full()}, {"path", path.string()}});
        return {};
    }
    return from_persisted(std::move(*persisted));
}

std::string render(const UiSelectionSnapshot& s) {
    auto text = [](const std::optional<std::string>& t) { return t ? nlohmann::ordered_json(*t) : nullptr; };
    nlohmann::ordered_json j;
    j["active_conversation"] = text(s.active_conversation);
    j["active_view"] = s.active_view;
    j["user_name"] = text(s.user_name);
    j["show_console_worker_id"] = s.show_console_worker_id;
    // Texts reach the store from callers unchecked; replacing invalid bytes
    // keeps the dump from throwing.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace


Result<> check_ui_text_size(std::string_view key, std::string_view text) {
    if (text.size() <= kMaxUiTextBytes) return {};
    return fail(std::string(key) + " is longer than " + std::to_string(kMaxUiTextBytes) + " bytes");
}

// --- UiSelectionStore -------------------------------------------------------

struct UiSelectionStore::Shared {
    std::mutex mutex;
    UiSelectionSnapshot state;
    // Bumped by every change; the file holds the state of `written`.
    uint64_t version = 0;
    // Taken around each write of the file, after `mutex` is released.
    std::mutex write_mutex;
    uint64_t written = 0;
};

UiSelectionStore::UiSelectionStore(std::filesystem::path path, UiSelectionSnapshot initial)
    : path_(std::move(path)), shared_(std::make_shared<Shared>()) {
    shared_->state = std::move(initial);
}

UiSelectionStore UiSelectionStore::with_cache_dir(const std::filesystem::path& cache_dir) {
    auto path = cache_dir / kStateFileName;
    auto initial = load_selection(path);
    return UiSelectionStore(std::move(path), std::move(initial));
}

UiSelectionSnapshot UiSelectionStore::snapshot() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

Result<UiSelectionSnapshot> UiSelectionStore::change_and_persist(
    const std::function<void(UiSelectionSnapshot&)>& change) const {
    UiSelectionSnapshot copy;
    uint64_t version = 0;
    {
        std::lock_guard lock(shared_->mutex);
        change(shared_->state);
        copy = shared_->state;
        version = ++shared_->version;
    }
    // Writes are serialised and each writes the newest state, not its own
    // copy: a slow writer can never put an older snapshot over a newer one,
    // so once every change has returned the file equals memory.
    std::lock_guard write_lock(shared_->write_mutex);
    if (shared_->written >= version) return copy;  // a later change wrote ours too
    UiSelectionSnapshot latest;
    uint64_t latest_version = 0;
    {
        std::lock_guard lock(shared_->mutex);
        latest = shared_->state;
        latest_version = shared_->version;
    }
    if (auto r = persist(latest); !r) return fail(std::move(r.error()));
    shared_->written = latest_version;
    return copy;
}

Result<UiSelectionSnapshot> UiSelectionStore::select(std::optional<std::string> conversation_id,
                                                     std::optional<std::string> view) const {
    auto conversation = normalized_nonempty(std::move(conversation_id));
    auto new_view = normalized_nonempty(std::move(view));
    return change_and_persist([&](UiSelectionSnapshot& s) {
        s.active_conversation = std::move(conversation);
        if (new_view) s.active_view = std::move(*new_view);
    });
}

Result<UiSelectionSnapshot> UiSelectionStore::set_view(std::optional<std::string> view) const {
    auto new_view = normalized_nonempty(std::move(view));
    return change_and_persist([&](UiSelectionSnapshot& s) {
        if (new_view) s.active_view = std::move(*new_view);
    });
}

Result<UiSelectionSnapshot> UiSelectionStore::update_app_config(UserNameUpdate user_name,
                                                                std::optional<bool> show_console_worker_id) const {
    std::optional<std::string> new_name;
    if (user_name.kind() == UserNameUpdate::Kind::Set) new_name = normalized_nonempty(user_name.text());
    return change_and_persist([&](UiSelectionSnapshot& s) {
        if (user_name.kind() != UserNameUpdate::Kind::Keep) s.user_name = std::move(new_name);
        if (show_console_worker_id) s.show_console_worker_id = *show_console_worker_id;
    });
}

Result<> UiSelectionStore::persist(const UiSelectionSnapshot& snapshot) const {
    if (auto r = fs::create_dirs(path_.parent_path(), 0700); !r) return r;
    return fs::write_file_atomic(path_, render(snapshot));
}

// --- FocusedWindowStore -----------------------------------------------------

struct FocusedWindowStore::Shared {
    std::mutex mutex;
    std::optional<FocusedWindowSnapshot> state;
};

FocusedWindowStore::FocusedWindowStore() : shared_(std::make_shared<Shared>()) {}

void FocusedWindowStore::set(FocusedWindowSnapshot snapshot) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state = std::move(snapshot);
}

std::optional<FocusedWindowSnapshot> FocusedWindowStore::snapshot() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

std::optional<std::string> FocusedWindowStore::conversation_id() const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->state) return std::nullopt;
    return shared_->state->conversation_id;
}

// --- HostUiStore ------------------------------------------------------------

struct HostUiStore::Shared {
    std::mutex mutex;
    HostUiSnapshot state;
};

HostUiStore::HostUiStore() : shared_(std::make_shared<Shared>()) {}

HostUiSnapshot HostUiStore::set_project_root(std::optional<std::string> project_root, bool mark_ide_mode) const {
    auto root = normalized_nonempty(std::move(project_root));
    std::lock_guard lock(shared_->mutex);
    shared_->state.project_root = std::move(root);
    if (mark_ide_mode) shared_->state.ide_mode = true;
    return shared_->state;
}

HostUiSnapshot HostUiStore::snapshot() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

}  // namespace zel::server
