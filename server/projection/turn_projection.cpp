/*
 * Folds a conversation's live adapter events into a bounded list of live cards, and retires those
 * cards once the transcript rows that make them durable are appended. Each conversation has a cell
 * in the store's registry with two mutexes: `durable` orders transcript appends against window
 * reads, and `state` guards the projection. reduce_live maps an event's type to a family, resolves
 * an identity (turn, family, scope, source id), then finds or creates the item and reduces the
 * event into its stored events. The append_transcript methods append under `durable`, then under
 * `state` remove the items that share a stored row's handoff key and remember that key, so late
 * live events for it are dropped. A send or a new turn id starts a generation that clears the
 * items; every reported change bumps the revision and returns a TurnProjectionChange.
 */
#include "server/projection/turn_projection.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include "base/text.hpp"
#include "server/conversations/conversation_ids.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/conversations/transcript_card_projection.hpp"
#include "server/projection/card_size_policy.hpp"

namespace zel::server {

// Maps sanitized conversation ids to shared cells. The mutex guards only the map, so a cell handed
// out stays usable after remove erases its entry.
struct TurnProjectionStore::Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<TurnProjectionCell>> cells;
};

namespace {

using Json = nlohmann::json;

// Card ids of live items are this prefix plus the item key; the scope constant is written into
// every snapshot card's metadata.
constexpr std::string_view kCardIdPrefix = "active:";
constexpr std::string_view kActiveScope = "active";

// The member lists an identity and a status are read from, in order.
const std::initializer_list<std::string_view> kTurnIdMembers = {"turn_id", "turnId"};
const std::initializer_list<std::string_view> kSubagentIdMembers = {"subagent_id", "subagentId"};
// Five spellings of a source id; an event carrying none of them joins the latest matching item, as
// resolve_identity shows.
const std::initializer_list<std::string_view> kSourceIdMembers = {"id", "item_id", "itemId", "card_id", "cardId"};
const std::initializer_list<std::string_view> kStatusMembers = {"turn_status", "status", "stop_reason"};

// Several names share one family, so "shell_begin", "shell_delta", "shell_end" and
// "command_result" all land on the same command card.
struct FamilyOf {
    std::string_view name;
    std::string_view family;
};

// Live event types. Any type not listed here, other than "status", is ignored by reduce_live and
// decorate_live_event.
constexpr std::array kLiveFamilies = {
    FamilyOf{"assistant_delta", "assistant"},   FamilyOf{"assistant_end", "assistant"},
    FamilyOf{"assistant_finalize", "assistant"}, FamilyOf{"reasoning_delta", "reasoning"},
    FamilyOf{"reasoning_end", "reasoning"},     FamilyOf{"reasoning_finalize", "reasoning"},
    FamilyOf{"shell_begin", "command"},         FamilyOf{"shell_delta", "command"},
    FamilyOf{"shell_end", "command"},           FamilyOf{"command_result", "command"},
    FamilyOf{"tool_begin", "tool"},             FamilyOf{"tool_delta", "tool"},
    FamilyOf{"tool_end", "tool"},               FamilyOf{"tool_interaction", "tool"},
    FamilyOf{"subagent_start", "subagent"},     FamilyOf{"subagent_end", "subagent"},
    FamilyOf{"diff", "diff"},                   FamilyOf{"diff_declined", "diff"},
    FamilyOf{"view", "view"},                   FamilyOf{"plan", "plan"},
    FamilyOf{"search", "search"},               FamilyOf{"error", "notice"},
    FamilyOf{"warning", "notice"},              FamilyOf{"context_compacted", "context_compacted"},
};

// Durable row roles, read by acknowledge_durable_row. "mcp_tool" maps to "tool" and "web_search"
// to "search"; a "status" row is handled before this table is consulted.
constexpr std::array kTranscriptFamilies = {
    FamilyOf{"assistant", "assistant"},   FamilyOf{"reasoning", "reasoning"}, FamilyOf{"command", "command"},
    FamilyOf{"tool", "tool"},             FamilyOf{"mcp_tool", "tool"},       FamilyOf{"subagent_start", "subagent"},
    FamilyOf{"subagent_end", "subagent"}, FamilyOf{"diff", "diff"},           FamilyOf{"view", "view"},
    FamilyOf{"plan", "plan"},             FamilyOf{"search", "search"},       FamilyOf{"web_search", "search"},
    FamilyOf{"error", "notice"},          FamilyOf{"warning", "notice"},
    FamilyOf{"context_compacted", "context_compacted"},
};

// Linear scan returning the first match; both tables are small.
template <size_t N>
std::optional<std::string_view> family_in(const std::array<FamilyOf, N>& table, std::string_view name) {
    for (const auto& entry : table)
        if (entry.name == name) return entry.family;
    return std::nullopt;
}

// Compared after lowering; a live "status" event with one of these clears the live items.
constexpr std::array<std::string_view, 7> kTerminalStatuses = {"error",     "failed",    "success",    "end_turn",
                                                               "completed", "cancelled", "interrupted"};

// Event types whose stored event replaces the whole card.
constexpr std::array<std::string_view, 16> kReplacingTypes = {
    "assistant_end", "assistant_finalize", "reasoning_end", "reasoning_finalize", "shell_end", "command_result",
    "tool_end",      "subagent_end",       "diff",          "diff_declined",      "view",      "plan",
    "search",        "error",              "warning",       "context_compacted"};
// Types whose text is appended to the card's first event of the same type rather than replacing
// it. A "shell_delta" carrying "shell_output" is handled before this set is checked.
constexpr std::array<std::string_view, 4> kDeltaTypes = {"assistant_delta", "reasoning_delta", "tool_delta",
                                                         "shell_delta"};

template <size_t N>
bool set_contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Saturates instead of wrapping to zero, so a generation, revision or sequence never goes
// backwards.
void bump(uint64_t& counter) {
    if (counter != std::numeric_limits<uint64_t>::max()) ++counter;
}

// Whether a stored event's type is `type` (already trimmed and lowered),
// without building the event's own normalized type.
bool has_type(const Json& event, std::string_view type) {
    // Non-objects and events without a string "type" never match.
    if (!event.is_object()) return false;
    auto it = event.find("type");
    if (it == event.end() || !it->is_string()) return false;
    return text::iequals_ascii(text::trim_white_space(it->get_ref<const std::string&>()), type);
}

std::string card_id_of(std::string_view key) {
    std::string out(kCardIdPrefix);
    out += key;
    return out;
}

// item_count is the count after the change was applied.
TurnProjectionChange change_for(std::string_view conversation_id, const ConversationTurnProjection& p,
                                std::string_view reason) {
    TurnProjectionChange change;
    change.conversation_id = std::string(conversation_id);
    change.generation = p.generation;
    change.revision = p.revision;
    change.turn_id = p.turn_id;
    change.item_count = p.items.size();
    change.reason = std::string(reason);
    change.truncated = p.truncated;
    return change;
}

// Restarts sequences at zero and forgets retired handoff keys, so a key retired in the previous
// generation no longer blocks events. The revision and turn id are left to the callers.
void start_generation(ConversationTurnProjection& p) {
    bump(p.generation);
    p.next_sequence = 0;
    p.items.clear();
    p.recent_identities.clear();
    p.truncated = false;
}

// Works on a copy; non-object events pass through without metadata.
Json with_projection_metadata(Json event, const ProjectedTurnItem& item) {
    if (event.is_object()) {
        event["projection_key"] = item.key;
        event["projection_sequence"] = item.sequence;
    }
    return event;
}

// The parent member is written only when a parent is known.
void set_snapshot_card_metadata(Json& event, const std::string& card_id, uint64_t card_index, std::string_view op,
                                const std::optional<std::string>& parent) {
    if (!event.is_object()) return;
    event["projection_card_id"] = card_id;
    event["projection_card_index"] = card_index;
    event["projection_card_op"] = op;
    event["projection_card_scope"] = kActiveScope;
    if (parent) event["projection_parent_card_id"] = *parent;
}

// The card an item inside a subagent hangs under: the subagent's live card
// (the latest one when a turn holds two of the same id), else the durable
// card the transcript gives every subagent.
std::optional<std::string> parent_card_id(const ConversationTurnProjection& p, const ProjectedTurnItem& item) {
    // For an item with subagent_id "s1", the result is "active:" plus the key of the newest live
    // subagent card whose source id is "s1"; without one it is "subagent:s1".
    if (!item.subagent_id) return std::nullopt;
    for (auto it = p.items.rbegin(); it != p.items.rend(); ++it)
        if (it->family == "subagent" && it->source_id == *item.subagent_id) return card_id_of(it->key);
    return "subagent:" + *item.subagent_id;
}

// Resolves an event or row to the item it speaks of. An event without a
// source id joins the latest item of its family, turn and subagent; when
// there is none, a live event names the family's default card ("{family}:
// {scope}") and a durable row resolves to nothing.
std::optional<ProjectionIdentity> resolve_identity(const ConversationTurnProjection& p, const Json& value,
                                                   std::string_view family, bool fallback) {
    // Example: an event with turn_id "t1", no subagent and id "c7", in family command, gets key
    // "t1:command:root:c7" and handoff key "t1:root:c7". The handoff key leaves out the family so
    // a tool card and a command card of the same call share it. A missing turn id falls back to
    // the projection's turn, then to "pending".
    ProjectionIdentity id;
    id.family = std::string(family);
    id.turn_id = clean_field(value, kTurnIdMembers);
    if (!id.turn_id) id.turn_id = p.turn_id;
    id.subagent_id = clean_field(value, kSubagentIdMembers);
    std::string scope = id.subagent_id.value_or("root");
    if (auto source = clean_field(value, kSourceIdMembers)) {
        id.source_id = std::move(*source);
    } else {
        // Searches from the newest item; optional turn and subagent ids must match exactly, so an
        // absent subagent matches only an absent one.
        auto latest = std::find_if(p.items.rbegin(), p.items.rend(), [&](const ProjectedTurnItem& item) {
            return item.family == family && item.turn_id == id.turn_id && item.subagent_id == id.subagent_id;
        });
        if (latest != p.items.rend()) {
            id.source_id = latest->source_id;
        } else if (fallback) {
            // E.g. "command:root", giving the key "pending:command:root:command:root" when no turn
            // is known.
            id.source_id = id.family + ":" + scope;
        } else {
            return std::nullopt;
        }
    }
    std::string turn = id.turn_id.value_or("pending");
    id.key = turn + ":" + id.family + ":" + scope + ":" + id.source_id;
    id.handoff_key = turn + ":" + scope + ":" + id.source_id;
    return id;
}

// Linear search over at most kMaxProjectedItems items.
ProjectedTurnItem* find_item(ConversationTurnProjection& p, std::string_view key) {
    for (auto& item : p.items)
        if (item.key == key) return &item;
    return nullptr;
}

// Holds a stored delta event's text to the cap, cut at a character boundary
// and marked. The first delta of a card is held to it as well as the ones
// appended later, so no stored event carries more than the cap.
void cap_stored_delta(Json& event) {
    if (!event.is_object()) return;
    auto it = event.find("delta");
    if (it == event.end() || !it->is_string()) return;
    auto& text = it->get_ref<std::string&>();
    // The cap is in bytes; resizing to the returned prefix's length keeps whole characters only.
    if (text.size() <= kMaxProjectedDeltaBytes) return;
    text.resize(truncate_at_char_boundary(text, kMaxProjectedDeltaBytes).size());
    event["projection_truncated"] = true;
}

// Appends a delta event's text to the first stored event of its type.
bool accumulate_delta(ProjectedTurnItem& item, const Json& event, std::string_view type) {
    auto delta = event.find("delta");
    // A missing, non-string or empty delta changes nothing and reports false.
    if (delta == event.end() || !delta->is_string() || delta->get_ref<const std::string&>().empty()) return false;
    const std::string& added = delta->get_ref<const std::string&>();
    auto target = std::find_if(item.events.begin(), item.events.end(),
                               [&](const Json& stored) { return has_type(stored, type); });
    // The first delta of this type for the card is stored whole, with metadata, then capped.
    if (target == item.events.end()) {
        item.events.push_back(with_projection_metadata(event, item));
        cap_stored_delta(item.events.back());
        return true;
    }
    Json& stored = *target;
    auto old = stored.find("delta");
    // A stored event without a string delta gets an empty one so the append below has a target.
    if (old == stored.end() || !old->is_string()) {
        stored["delta"] = std::string();
        old = stored.find("delta");
    }
    auto& text = old->get_ref<std::string&>();
    // Once the stored text is full, further deltas are dropped and only the mark is set; the false
    // result means no change is reported unless the caller has another reason.
    if (text.size() >= kMaxProjectedDeltaBytes) {
        stored["projection_truncated"] = true;
        return false;
    }
    // With a cap of 100 bytes and 90 stored, a 20-byte delta keeps at most 10 bytes, fewer if the
    // cut would split a character, and the event is marked.
    std::string_view kept = truncate_at_char_boundary(added, kMaxProjectedDeltaBytes - text.size());
    text.append(kept);
    if (kept.size() < added.size()) stored["projection_truncated"] = true;
    return true;
}

// Reduces an event into the item it resolved to; false when nothing changed.
bool reduce_item(ProjectedTurnItem& item, const Json& event, std::string_view type) {
    // The card's whole history becomes this one event, e.g. a "shell_end" drops the begin and the
    // output gathered so far.
    if (set_contains(kReplacingTypes, type)) {
        item.events.clear();
        item.events.push_back(with_projection_metadata(event, item));
        return true;
    }
    // Each interaction is kept as its own event.
    if (type == "tool_interaction") {
        item.events.push_back(with_projection_metadata(event, item));
        return true;
    }
    // A delta carrying "shell_output" stands for the whole output, so it replaces the first stored
    // "shell_delta" (or is appended when there is none), capped like any delta.
    if (type == "shell_delta" && event.contains("shell_output")) {
        Json stored = with_projection_metadata(event, item);
        cap_stored_delta(stored);
        auto first = std::find_if(item.events.begin(), item.events.end(),
                                  [](const Json& e) { return has_type(e, "shell_delta"); });
        if (first == item.events.end()) {
            item.events.push_back(std::move(stored));
        } else {
            *first = std::move(stored);
        }
        return true;
    }
    if (set_contains(kDeltaTypes, type)) return accumulate_delta(item, event, type);
    // A card's opening event ("shell_begin", "tool_begin", "subagent_start"
    // and the like) takes the first place.
    if (item.events.empty()) {
        item.events.push_back(with_projection_metadata(event, item));
    } else {
        item.events.front() = with_projection_metadata(event, item);
    }
    return true;
}

// The events a new card starts from: a command that opens with output gets
// the "shell_begin" it missed.
std::vector<Json> initial_recipe(const Json& event, std::string_view type) {
    // Example: a first event "shell_delta" with delta "ls\n" yields a copy typed "shell_begin"
    // without "delta", followed by the event itself; any other type yields just the event.
    std::vector<Json> out;
    if (type == "shell_delta" && event.is_object()) {
        Json begin = event;
        begin["type"] = "shell_begin";
        begin.erase("delta");
        out.push_back(std::move(begin));
    }
    out.push_back(event);
    return out;
}

}  // namespace

// --- the helpers ------------------------------------------------------------------

std::optional<std::string> event_type(const Json& event) {
    // Null for non-objects and for a missing, non-string or blank type; otherwise trimmed and
    // lowered.
    if (!event.is_object()) return std::nullopt;
    auto it = event.find("type");
    if (it == event.end() || !it->is_string()) return std::nullopt;
    std::string_view trimmed = text::trim_white_space(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return text::ascii_lower(trimmed);
}

std::optional<std::string_view> live_family(std::string_view type) { return family_in(kLiveFamilies, type); }

std::optional<std::string_view> transcript_family(std::string_view role) {
    return family_in(kTranscriptFamilies, role);
}

// --- the store --------------------------------------------------------------------

TurnProjectionStore::TurnProjectionStore() : registry_(std::make_shared<Registry>()) {}

// Creates the cell on first use; every lookup keys by the sanitized id.
std::shared_ptr<TurnProjectionCell> TurnProjectionStore::cell(std::string_view conversation_id) const {
    std::string key = sanitize_conversation_id(conversation_id);
    std::lock_guard lock(registry_->mutex);
    auto& slot = registry_->cells[std::move(key)];
    if (!slot) slot = std::make_shared<TurnProjectionCell>();
    return slot;
}

// Unlike cell, never creates an entry.
std::shared_ptr<TurnProjectionCell> TurnProjectionStore::find_cell(std::string_view conversation_id) const {
    std::string key = sanitize_conversation_id(conversation_id);
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->cells.find(key);
    return it == registry_->cells.end() ? nullptr : it->second;
}

size_t TurnProjectionStore::cell_count() const {
    std::lock_guard lock(registry_->mutex);
    return registry_->cells.size();
}

// Drops only the registry entry: holders of the cell keep using it, and a later cell() call makes
// a fresh one.
void TurnProjectionStore::remove(std::string_view conversation_id) const {
    std::string key = sanitize_conversation_id(conversation_id);
    std::lock_guard lock(registry_->mutex);
    registry_->cells.erase(key);
}

// Clears the items and the turn id, so the next event's turn id is adopted without starting yet
// another generation.
TurnProjectionChange TurnProjectionStore::begin_send(std::string_view conversation_id) const {
    auto c = cell(conversation_id);
    std::lock_guard lock(c->state);
    auto& p = c->projection;
    start_generation(p);
    bump(p.revision);
    p.turn_id.reset();
    return change_for(conversation_id, p, "send_started");
}

std::optional<TurnProjectionChange> TurnProjectionStore::reduce_live(std::string_view conversation_id,
                                                                     const Json& event) const {
    // Untyped events and unknown types other than "status" are rejected before any lock is taken.
    auto type = event_type(event);
    if (!type) return std::nullopt;
    auto family = live_family(*type);
    if (!family && *type != "status") return std::nullopt;

    auto c = cell(conversation_id);
    std::lock_guard lock(c->state);
    auto& p = c->projection;

    // Only a terminal status with live items present yields a change; other statuses, or an empty
    // list, report nothing.
    if (!family) {
        auto status = clean_field(event, kStatusMembers);
        if (!status || !set_contains(kTerminalStatuses, text::ascii_lower(*status)) || p.items.empty())
            return std::nullopt;
        p.items.clear();
        bump(p.revision);
        return change_for(conversation_id, p, "turn_completed");
    }

    // With fallback set, resolve_identity always yields an identity, so the dereferences below
    // hold.
    auto identity = resolve_identity(p, event, *family, true);
    // Turn tracking: another turn id starts a new generation (late events of
    // an earlier turn too); the first one after "pending" items is adopted
    // without one, and those items keep their keys.
    bool turn_changed = false;
    // Example: at turn "t1", an event of "t2" starts a generation that clears every item, then
    // adopts "t2". With no turn (after begin_send), "t2" is adopted without a new generation and
    // existing "pending:" items keep their keys. An event without a turn id resolved to the
    // projection's own, so it never gets here.
    if (identity->turn_id && p.turn_id != identity->turn_id) {
        if (p.turn_id) start_generation(p);
        p.turn_id = identity->turn_id;
        turn_changed = true;
    }
    // The turn id is part of what readers see, so adopting one is a change
    // even when the event itself is then ignored.
    auto unchanged = [&]() -> std::optional<TurnProjectionChange> {
        if (!turn_changed) return std::nullopt;
        bump(p.revision);
        return change_for(conversation_id, p, "live_mutation");
    };

    const auto& handoff = identity->handoff_key;
    // A handoff key already made durable by a row: the late live event is ignored so the card does
    // not reappear.
    if (std::find(p.recent_identities.begin(), p.recent_identities.end(), handoff) != p.recent_identities.end())
        return unchanged();

    // A tool card gives way to the specific card (command, diff, ...) of the
    // same call: a tool event for it is dropped, and the specific card takes
    // over the tool card's place in the order.
    std::optional<uint64_t> inherited;
    if (*family == "tool") {
        bool specific = std::any_of(p.items.begin(), p.items.end(), [&](const ProjectedTurnItem& item) {
            return item.handoff_key == handoff && item.family != "tool";
        });
        if (specific) return unchanged();
    } else {
        auto tool = std::find_if(p.items.begin(), p.items.end(), [&](const ProjectedTurnItem& item) {
            return item.handoff_key == handoff && item.family == "tool";
        });
        if (tool != p.items.end()) {
            // The tool card's events are discarded; only its sequence, and so its place in the
            // order, passes on.
            inherited = tool->sequence;
            p.items.erase(tool);
        }
    }

    if (auto* item = find_item(p, identity->key)) {
        // An inherited sequence means the tool card was removed, which is a change even when the
        // reduction itself changed nothing.
        if (!reduce_item(*item, event, *type) && !inherited) return unchanged();
    } else {
        // At capacity the earliest-inserted item is dropped and the projection stays marked
        // truncated until the next generation.
        if (p.items.size() >= kMaxProjectedItems) {
            p.items.erase(p.items.begin());
            p.truncated = true;
        }
        ProjectedTurnItem added;
        added.key = std::move(identity->key);
        added.handoff_key = std::move(identity->handoff_key);
        added.family = std::move(identity->family);
        added.source_id = std::move(identity->source_id);
        added.turn_id = std::move(identity->turn_id);
        added.subagent_id = std::move(identity->subagent_id);
        if (inherited) {
            added.sequence = *inherited;
        } else {
            // Fresh sequences come from next_sequence, which saturates rather than wrapping.
            added.sequence = p.next_sequence;
            bump(p.next_sequence);
        }
        for (auto& e : initial_recipe(event, *type)) {
            added.events.push_back(with_projection_metadata(std::move(e), added));
            // Only delta events are capped here; the synthesized "shell_begin" has no delta, so
            // capping leaves it alone.
            if (set_contains(kDeltaTypes, *type)) cap_stored_delta(added.events.back());
        }
        p.items.push_back(std::move(added));
    }
    bump(p.revision);
    return change_for(conversation_id, p, "live_mutation");
}

// Adds card metadata to an outbound event for an item that already exists, with op "update" and
// the item's sequence as index. It never creates a cell or item, so an event whose card does not
// exist yet goes out undecorated.
void TurnProjectionStore::decorate_live_event(std::string_view conversation_id, Json& event) const {
    auto type = event_type(event);
    if (!type) return;
    auto family = live_family(*type);
    if (!family) return;
    // A conversation without a cell has no items to find.
    auto c = find_cell(conversation_id);
    if (!c) return;
    std::lock_guard lock(c->state);
    const auto& p = c->projection;
    auto identity = resolve_identity(p, event, *family, true);
    auto item = std::find_if(p.items.begin(), p.items.end(),
                             [&](const ProjectedTurnItem& i) { return i.key == identity->key; });
    if (item == p.items.end()) return;
    set_snapshot_card_metadata(event, card_id_of(item->key), item->sequence, "update", parent_card_id(p, *item));
}

namespace {

// Retires what a stored row makes durable; the cell's state is locked. The change,
// when the live turn changed.
std::optional<TurnProjectionChange> acknowledge_durable_row(std::string_view conversation_id,
                                                            ConversationTurnProjection& p, const Json& row) {
    // A missing or non-string role becomes empty, which maps to no family.
    std::string role;
    if (auto it = row.find("role"); it != row.end() && it->is_string())
        role = text::ascii_lower(text::trim_white_space(it->get_ref<const std::string&>()));
    // Any status row clears the live items, whatever its value, unlike the live path, which checks
    // for a terminal status.
    if (role == "status") {
        if (p.items.empty()) return std::nullopt;
        p.items.clear();
        bump(p.revision);
        return change_for(conversation_id, p, "durable_handoff");
    }
    auto family = transcript_family(role);
    if (!family) return std::nullopt;
    // A row's turn id never starts a generation nor replaces the turn's id.
    auto identity = resolve_identity(p, row, *family, false);
    // A row without a source id and no matching item resolves to nothing and retires nothing.
    if (!identity) return std::nullopt;
    const auto& handoff = identity->handoff_key;
    // A bounded first-in first-out memory of kMaxRecentIdentities keys; once a key is evicted, a
    // late live event for it can create a card again.
    if (std::find(p.recent_identities.begin(), p.recent_identities.end(), handoff) == p.recent_identities.end()) {
        if (p.recent_identities.size() >= kMaxRecentIdentities) p.recent_identities.pop_front();
        p.recent_identities.push_back(handoff);
    }
    // Removes every item with this handoff key across families. Example: a "command" row with turn
    // "t1" and id "c7" retires both the tool and command cards keyed by "t1:root:c7".
    auto removed = std::erase_if(p.items, [&](const ProjectedTurnItem& item) { return item.handoff_key == handoff; });
    // The key stays remembered even when no item was removed.
    if (removed == 0) return std::nullopt;
    bump(p.revision);
    return change_for(conversation_id, p, "durable_handoff");
}

}  // namespace

Result<std::pair<Json, std::optional<TurnProjectionChange>>> TurnProjectionStore::append_transcript_and_acknowledge(
    const ConversationStore& conversations, std::string_view conversation_id, Json entry) const {
    // Locks durable before state, the same order the window reads take.
    auto c = cell(conversation_id);
    // The durable mutex keeps windows out from the append to the retirement;
    // the live turn goes on meanwhile and is only locked once the row is in.
    std::lock_guard durable(c->durable);
    auto stored = conversations.append_transcript(conversation_id, std::move(entry));
    // When the append fails nothing is acknowledged and the projection is untouched.
    if (!stored) return fail(std::move(stored.error()));
    std::lock_guard lock(c->state);
    // Acknowledges the row as the store returned it, not the entry passed in.
    auto change = acknowledge_durable_row(conversation_id, c->projection, *stored);
    return std::pair<Json, std::optional<TurnProjectionChange>>{std::move(*stored), std::move(change)};
}

Result<std::pair<std::vector<Json>, std::vector<TurnProjectionChange>>>
TurnProjectionStore::append_transcript_rows_and_acknowledge(const ConversationStore& conversations,
                                                            std::string_view conversation_id,
                                                            std::vector<Json> rows) const {
    auto c = cell(conversation_id);
    std::lock_guard durable(c->durable);
    auto stored = conversations.append_transcript_rows(conversation_id, std::move(rows));
    if (!stored) return fail(std::move(stored.error()));
    std::lock_guard lock(c->state);
    std::vector<TurnProjectionChange> changes;
    // Rows are acknowledged in stored order; each row that altered the live turn adds its own
    // change, so one batch may report several.
    for (const Json& row : *stored)
        if (auto change = acknowledge_durable_row(conversation_id, c->projection, row))
            changes.push_back(std::move(*change));
    return std::pair{std::move(*stored), std::move(changes)};
}

TurnProjectionSnapshot TurnProjectionStore::snapshot(std::string_view conversation_id) const {
    // A conversation never seen reads as a fresh cell would, without making
    // one: snapshots are asked for ids that clients name.
    auto c = find_cell(conversation_id);
    // Reads as generation 0, revision 0, with no items.
    if (!c) return {};
    std::lock_guard lock(c->state);
    return snapshot_from(c->projection);
}

// The caller holds the cell's state mutex. Events are copies: each item's first event gets op
// "create", later ones "update", and the card index is the item's sequence, not its position.
TurnProjectionSnapshot snapshot_from(const ConversationTurnProjection& p) {
    TurnProjectionSnapshot out;
    out.generation = p.generation;
    out.revision = p.revision;
    out.turn_id = p.turn_id;
    out.truncated = p.truncated;
    out.items.reserve(p.items.size());
    for (const auto& item : p.items) {
        TurnProjectionItemSnapshot s;
        s.key = item.key;
        s.card_id = card_id_of(item.key);
        s.family = item.family;
        s.scope = std::string(kActiveScope);
        s.source_id = item.source_id;
        s.turn_id = item.turn_id;
        s.subagent_id = item.subagent_id;
        s.parent_card_id = parent_card_id(p, item);
        s.sequence = item.sequence;
        s.events.reserve(item.events.size());
        for (size_t i = 0; i < item.events.size(); ++i) {
            Json e = item.events[i];
            set_snapshot_card_metadata(e, s.card_id, item.sequence, i == 0 ? "create" : "update", s.parent_card_id);
            s.events.push_back(std::move(e));
        }
        out.items.push_back(std::move(s));
    }
    return out;
}

// --- JSON -------------------------------------------------------------------------

Json to_json(const TurnProjectionChange& change) {
    // An absent turn id is omitted rather than written as null.
    Json out = Json::object();
    out["conversation_id"] = change.conversation_id;
    out["generation"] = change.generation;
    out["revision"] = change.revision;
    if (change.turn_id) out["turn_id"] = *change.turn_id;
    out["item_count"] = change.item_count;
    out["reason"] = change.reason;
    out["truncated"] = change.truncated;
    return out;
}

Json to_json(const TurnProjectionItemSnapshot& item) {
    Json out = Json::object();
    out["key"] = item.key;
    out["card_id"] = item.card_id;
    out["family"] = item.family;
    out["scope"] = item.scope;
    out["source_id"] = item.source_id;
    if (item.turn_id) out["turn_id"] = *item.turn_id;
    if (item.subagent_id) out["subagent_id"] = *item.subagent_id;
    if (item.parent_card_id) out["parent_card_id"] = *item.parent_card_id;
    out["sequence"] = item.sequence;
    out["events"] = Json::array();
    // Events go out as the snapshot holds them, with their card metadata.
    for (const auto& e : item.events) out["events"].push_back(e);
    return out;
}

Json to_json(const TurnProjectionSnapshot& snapshot) {
    Json out = Json::object();
    out["generation"] = snapshot.generation;
    out["revision"] = snapshot.revision;
    if (snapshot.turn_id) out["turn_id"] = *snapshot.turn_id;
    Json items = Json::array();
    for (const auto& item : snapshot.items) items.push_back(to_json(item));
    out["items"] = std::move(items);
    out["truncated"] = snapshot.truncated;
    return out;
}

}  // namespace zel::server
