// The record edits: settings and fields, pending approvals, the ask-user
// counter, pins and drafts.
#include "server/conversations/conversation_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/conversations/conversation_store_inner.hpp"
#include "server/conversations/conversations_log.hpp"
#include "server/conversations/store_util.hpp"

namespace zel::server {
namespace {

using namespace store_util;

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using text::iequals_ascii;

}  // namespace

// The size check runs before the conversation is locked. A failure here returns without touching
// the record.
Result<ConversationMeta> ConversationStore::update_meta(std::string_view conversation_id,
                                                        const ConversationMetaUpdate& update) const {
    // The requests check first to answer -32602; this also bounds what an
    // adapter names, such as the session it bound.
    ZEL_TRY(check_meta_text_sizes(update));
    return inner_->edit_meta(conversation_id, [&](ConversationMeta& meta) -> Result<bool> {
        if (update.settings && update.settings->is_object()) {
            // Settings that are not an object are replaced by an empty object before the merge.
            if (!meta.settings.is_object()) meta.settings = Json::object();
            for (auto it = update.settings->begin(); it != update.settings->end(); ++it) {
                const Json& v = it.value();
                // Merge rule: a null or empty-string value deletes the key, and any other value
                // replaces it. {"cwd": "", "x": 1} removes cwd and sets x.
                if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()))
                    meta.settings.erase(it.key());
                else
                    meta.settings[it.key()] = v;
            }
            // Each request is within the bound; merged ones may not be.
            // Nothing is written when they are not.
            ZEL_TRY(check_settings_size(meta.settings));
        }
        // The draft is checked inside the edit but before any field below is assigned.
        if (update.draft) ZEL_TRY(check_draft_size(*update.draft));
        set_conversation_thread(meta, update.thread_id);
        if (update.title) meta.title = update.title;
        if (update.draft) meta.draft = update.draft;
        // When both are given, extension_id wins and agent_type is ignored.
        if (update.extension_id) set_conversation_extension(meta, update.extension_id);
        else if (update.agent_type) set_conversation_extension(meta, update.agent_type);
        // The record takes cwd, label and alias from the settings below.
        set_string_setting(meta.settings, "cwd", update.cwd);
        set_string_setting(meta.settings, "label", update.label);
        set_string_setting(meta.settings, "alias", update.alias);
        // Unpinning clears the order. Pinning keeps whatever order was stored, which may be none.
        if (update.pinned) {
            meta.pinned = *update.pinned;
            if (!*update.pinned) meta.pinned_order.reset();
        }
        // Runs after the cwd, label and alias writes so the record's fields follow the settings
        // just changed.
        sync_meta_from_settings(meta);
        meta.updated_at = now_timestamp();
        return true;
    });
}

// --- pending approvals ----------------------------------------------------------------

namespace {

// Files the descriptor under its request id, stamped, as a new revision of
// the pending approvals.
void file_approval(ConversationMeta& meta, const std::string& request_id, Json d) {
    std::string now = now_timestamp();
    // A descriptor that is not an object is dropped in favour of an empty one, keeping only the
    // fields filled in below.
    if (!d.is_object()) d = Json::object();
    d["request_id"] = request_id;
    // Caller-supplied conversation_id, status and created_at are kept. request_id and updated_at
    // are set on every filing.
    if (!d.contains("conversation_id")) d["conversation_id"] = meta.conversation_id;
    if (!d.contains("status")) d["status"] = "pending";
    if (!d.contains("created_at")) d["created_at"] = now;
    d["updated_at"] = now;
    // The same new revision goes to the record and into the descriptor, so 4 becomes 5 on both.
    meta.pending_approvals_revision = sat_add(meta.pending_approvals_revision, 1);
    stamp_pending_approval_revision(d, meta.pending_approvals_revision);
    if (!meta.pending_approvals.is_object()) meta.pending_approvals = Json::object();
    meta.pending_approvals[request_id] = std::move(d);
    meta.updated_at = std::move(now);
}

std::string trimmed_text(const Json& d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return {};
    return std::string(text::trim_white_space(it->get_ref<const std::string&>()));
}

bool requestor_matches(const Json& d, const std::string& conversation_id, std::string_view requestor,
                       std::string_view method) {
    if (!d.is_object()) return false;
    std::string m = trimmed_text(d, "request_method");
    if (m.empty() || !iequals_ascii(m, method)) return false;
    // requestorId is read only when requestor_id is absent. A blank requestor_id does not fall
    // back to it.
    std::string who = d.contains("requestor_id") ? trimmed_text(d, "requestor_id") : trimmed_text(d, "requestorId");
    // A descriptor with no requestor counts as raised by the conversation itself, so one in "c1"
    // matches requestor "c1".
    if (who.empty()) who = conversation_id;
    return who == requestor;
}

}  // namespace

// Filing under an existing id replaces that descriptor whole. Its created_at restarts at now
// unless the new descriptor carries one.
Result<ConversationMeta> ConversationStore::upsert_pending_approval(std::string_view conversation_id,
                                                                    std::string_view request_id,
                                                                    Json descriptor) const {
    return inner_->edit_meta(conversation_id, [&](ConversationMeta& meta) -> Result<bool> {
        std::string rid(text::trim_white_space(request_id));
        if (rid.empty()) return fail("request_id is required");
        file_approval(meta, rid, std::move(descriptor));
        return true;
    });
}

Result<std::pair<ConversationMeta, std::vector<Json>>> ConversationStore::replace_pending_approval_for_requestor(
    std::string_view conversation_id, std::string_view request_id, std::string_view requestor_id,
    std::string_view request_method, Json descriptor) const {
    std::vector<Json> removed;
    auto edited = inner_->edit_meta(conversation_id, [&](ConversationMeta& meta) -> Result<bool> {
        std::string rid(text::trim_white_space(request_id));
        std::string who(text::trim_white_space(requestor_id));
        std::string method(text::trim_white_space(request_method));
        if (rid.empty()) return fail("request_id is required");
        if (who.empty()) return fail("requestor_id is required");
        if (method.empty()) return fail("request_method is required");
        if (!meta.pending_approvals.is_object()) meta.pending_approvals = Json::object();
        // Matching keys are collected before any erase so the loop over pending_approvals keeps
        // valid iterators.
        std::vector<std::string> keys;
        for (auto it = meta.pending_approvals.begin(); it != meta.pending_approvals.end(); ++it)
            if (it.key() != rid && requestor_matches(it.value(), meta.conversation_id, who, method))
                keys.push_back(it.key());
        for (const auto& k : keys) {
            // Filled while the edit runs. If the edit fails, the list is discarded and only the
            // error is returned.
            removed.push_back(std::move(meta.pending_approvals[k]));
            meta.pending_approvals.erase(k);
        }
        if (!descriptor.is_object()) descriptor = Json::object();
        // Stores the trimmed requestor so a later replacement by the same requestor and method
        // finds this entry. The revision advances once, in file_approval, however many entries
        // were dropped.
        descriptor["requestor_id"] = who;
        file_approval(meta, rid, std::move(descriptor));
        return true;
    });
    if (!edited) return fail(std::move(edited.error()));
    return std::make_pair(std::move(*edited), std::move(removed));
}

Result<std::optional<Json>> ConversationStore::remove_pending_approval(std::string_view conversation_id,
                                                                       std::string_view request_id) const {
    std::optional<Json> removed;
    auto edited = inner_->edit_meta(conversation_id, [&](ConversationMeta& meta) -> Result<bool> {
        std::string rid(text::trim_white_space(request_id));
        // Nothing matched: removed stays empty and no revision is spent.
        if (!meta.pending_approvals.is_object()) return false;
        auto it = meta.pending_approvals.find(rid);
        if (it == meta.pending_approvals.end() || !it->is_object()) return false;
        removed = std::move(*it);
        meta.pending_approvals.erase(it);
        meta.pending_approvals_revision = sat_add(meta.pending_approvals_revision, 1);
        meta.updated_at = now_timestamp();
        return true;
    });
    if (!edited) return fail(std::move(edited.error()));
    return removed;
}

// Scans every conversation and returns the first match in each_conversation's order. The callback
// keeps being called after a match but does nothing further.
Result<std::optional<std::pair<std::string, Json>>> ConversationStore::find_pending_approval(
    std::string_view request_id) const {
    using Found = std::optional<std::pair<std::string, Json>>;
    auto& in = *inner_;
    // meta.json is only ever replaced whole: each is read as it is, unlocked.
    std::string rid(text::trim_white_space(request_id));
    // A blank id or a missing root answers "not found" without scanning.
    if (rid.empty() || !path_exists(in.root)) return Found();
    Found found;
    auto r = in.each_conversation([&](const std::string&, const stdfs::path& path) -> Result<> {
        if (found) return {};
        auto meta = read_meta(path);
        // An unreadable record is skipped with a warning instead of failing the search.
        if (!meta) {
            log::warn(kConversationsLog, "skipping unreadable conversation meta while searching approvals",
                      {{"error", meta.error().full()}, {"path", path.string()}});
            return {};
        }
        if (!meta->pending_approvals.is_object()) return {};
        auto it = meta->pending_approvals.find(rid);
        // Entries that are not objects are passed over, as in remove_pending_approval.
        if (it != meta->pending_approvals.end() && it->is_object())
            found = std::make_pair(std::move(meta->conversation_id), *it);
        return {};
    });
    if (!r) return fail(std::move(r.error()));
    return found;
}

Result<uint64_t> ConversationStore::next_ask_user_msg_id(std::string_view conversation_id) const {
    uint64_t value = 0;
    auto edited = inner_->edit_meta(conversation_id, [&](ConversationMeta& meta) -> Result<bool> {
        // Returns the counter as read before sat_add advances it, so a fresh conversation hands
        // out 0 first.
        value = meta.ask_user_msg_counter;
        meta.ask_user_msg_counter = sat_add(value, 1);
        meta.updated_at = now_timestamp();
        return true;
    });
    if (!edited) return fail(std::move(edited.error()));
    return value;
}

// --- pins and drafts --------------------------------------------------------------------

Result<std::vector<std::string>> ConversationStore::set_pinned_conversations(
    const std::vector<std::string>& conversation_ids) const {
    auto& in = *inner_;
    // One pinning at a time, so two never interleave their orders; each
    // record is changed under its own conversation's lock.
    std::lock_guard pins(in.pins_lock);
    std::vector<std::string> pinned;
    // Without a conversations directory there is nothing to pin, and the answer is an empty list.
    if (!path_exists(in.root)) return pinned;
    std::vector<std::string> known;
    // First pass, unlocked: the ids of every readable record, which bound what the request may
    // pin.
    auto r = in.each_conversation([&](const std::string&, const stdfs::path& path) -> Result<> {
        auto meta = read_meta(path);
        if (!meta) {
            log::warn(kConversationsLog, "skipping unreadable conversation meta while pinning",
                      {{"error", meta.error().full()}, {"path", path.string()}});
            return {};
        }
        known.push_back(std::move(meta->conversation_id));
        return {};
    });
    if (!r) return fail(std::move(r.error()));
    // Unknown ids and repeats are dropped, keeping first appearance. ["b", "a", "b", "z"] with a
    // and b known gives [b, a].
    for (const auto& raw : conversation_ids) {
        std::string id = sanitize_conversation_id(raw);
        if (std::find(known.begin(), known.end(), id) != known.end() &&
            std::find(pinned.begin(), pinned.end(), id) == pinned.end())
            pinned.push_back(id);
    }
    std::string now = now_timestamp();
    for (const auto& id : known) {
        // Ids that fail validation are left as stored.
        if (!validate_safe_conversation_id(id)) continue;
        auto held = in.locks.lock(id);
        // Read again under the lock: the record may have changed since.
        stdfs::path path = in.meta_path(id);
        if (!path_exists(path)) continue;
        auto m = read_meta(path);
        if (!m) {
            log::warn(kConversationsLog, "skipping unreadable conversation meta while pinning",
                      {{"error", m.error().full()}, {"path", path.string()}});
            continue;
        }
        // pinned_order is the position in the final list, so b gets 0 and a gets 1. Every other
        // known record is unpinned.
        auto pos = std::find(pinned.begin(), pinned.end(), id);
        if (pos != pinned.end()) {
            m->pinned = true;
            m->pinned_order = static_cast<uint64_t>(pos - pinned.begin());
        } else {
            m->pinned = false;
            m->pinned_order.reset();
        }
        m->updated_at = now;
        // A failed write stops here. Records already written keep their new state.
        ZEL_TRY(in.store_meta(*m));
    }
    return pinned;
}

Result<ConversationMeta> ConversationStore::set_draft(std::string_view conversation_id, std::string draft,
                                                      std::optional<ComposerSelection> selection) const {
    // Checked before the lock is taken, so an oversized draft changes nothing.
    ZEL_TRY(check_draft_size(draft));
    return inner_->edit_meta(conversation_id, [&](ConversationMeta& meta) -> Result<bool> {
        meta.draft = std::move(draft);
        // The revision advances on every call, even when the text is unchanged.
        meta.draft_revision = sat_add(meta.draft_revision, 1);
        // Without a selection the stored one is kept.
        if (selection) meta.draft_selection = selection;
        meta.updated_at = now_timestamp();
        return true;
    });
}

}  // namespace zel::server
