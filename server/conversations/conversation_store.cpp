/*
 * Keeps each conversation in a folder under <data_dir>/conversations holding a meta.json record
 * and a transcript.jsonl of rows. Every public operation first takes the conversation's lock
 * through hold and keeps it for the whole call, then loads the record (or a default one), brings
 * its counters up to the transcript through a cached line index, and stores it. Each stored record
 * is also encoded once into an in-memory summary list, which listings hand out as shared entries,
 * walking the root folder again only when its modification time has moved or was too recent to
 * trust. Appends stamp rows with order ids, write them, extend the index and cursors, and write
 * the record last.
 */
#include "server/conversations/conversation_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/conversations/conversation_store_inner.hpp"
#include "server/conversations/conversations_log.hpp"
#include "server/conversations/shell_output.hpp"
#include "server/conversations/store_util.hpp"

namespace zel::server {
namespace {

using namespace store_util;

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// Stands in for a missing pinned_order, so a pinned record without one sorts after every pinned
// record that has one.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Fills conversation_id, order_id and ts only where the row lacks them, so a row bringing its own
// order_id keeps it while the caller still advances the counter; e.g. {"text":"hi"} with order id
// 7 becomes {"text":"hi","conversation_id":<id>,"order_id":7,"ts":"unix_ms:..."}.
void stamp_row(Json& row, const ConversationMeta& meta, uint64_t order_id) {
    if (!row.contains("conversation_id")) row["conversation_id"] = meta.conversation_id;
    if (!row.contains("order_id")) row["order_id"] = order_id;
    if (!row.contains("ts")) row["ts"] = now_timestamp();
}

}  // namespace

// --- shared steps -------------------------------------------------------------------

Result<std::shared_ptr<TranscriptLineIndex>> ConversationStore::Inner::current_index(const std::string& id) {
    // A missing transcript is an error here (the stat fails); callers that allow one check for the
    // file first.
    stdfs::path path = transcript_path(id);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno, "failed to stat transcript " + path.string()));
    auto entry = index.find(id);
    // The file size is the only freshness check: a cached entry whose size still matches is taken
    // as describing the file, anything else is rebuilt by a full scan and replaces the cache
    // entry.
    if (entry && entry->file_size == static_cast<uint64_t>(st.st_size)) return entry;
    auto built = build_line_index(path);
    if (!built) return fail(std::move(built.error()));
    entry = std::make_shared<TranscriptLineIndex>(std::move(*built));
    index.put(id, entry);
    return entry;
}

// Only ever raises transcript_line_count and next_transcript_order_id, when the transcript holds
// more rows than the record counts; with no transcript the record is left as it is.
void ConversationStore::Inner::reconcile_counters(const std::string& id, ConversationMeta& meta) {
    stdfs::path path = transcript_path(id);
    if (!path_exists(path)) return;
    uint64_t known = meta.transcript_line_count.value_or(0);
    uint64_t count = 0, floor = 0;
    if (auto entry = current_index(id)) {
        const TranscriptLineIndex& e = **entry;
        count = e.row_count();
        // The record already counts every row, so there is nothing to catch up.
        if (count <= known) return;
        // With no rows counted, the whole file is new and the index's precomputed floor serves;
        // otherwise only rows past the counted ones are read, e.g. known 3 and count 5 reads rows
        // 3 and 4 and takes the largest order_id among them plus one.
        if (known == 0) {
            floor = e.order_id_floor;
        } else if (UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); f) {
            LineReader reader(f.get());
            TranscriptRowKeys keys;
            for (uint64_t row = known; row < count; ++row) {
                reader.seek(e.row_offsets[row]);
                std::string_view line;
                uint64_t consumed = 0;
                int err = 0;
                // A read error ends the scan with the floor reached so far; the row count from the
                // index is still taken.
                if (!reader.next(line, consumed, err)) break;
                // Rows that fail to parse or carry no order_id add nothing to the floor.
                if (TranscriptRowKeys::parse(strip_line_end(line), keys, nullptr) && keys.order_id)
                    floor = std::max(floor, sat_add(*keys.order_id, 1));
            }
        }
    } else {
        // Without an index the rows are counted by a plain scan from the already known count.
        log::warn(kConversationsLog, "transcript could not be indexed; counting its rows without the index",
                  {{"error", entry.error().full()}, {"path", path.string()}});
        std::tie(count, floor) = scan_transcript_rows(path, known);
        if (count <= known) return;
    }
    // The max keeps a counter that is already ahead of the transcript from going back.
    meta.next_transcript_order_id = std::max(meta.next_transcript_order_id, floor);
    meta.transcript_line_count = count;
}

// A missing meta.json gives a default record whose counters are reconciled with any transcript
// already there; nothing is written. An existing meta.json is returned as read, without
// reconciling.
Result<ConversationMeta> ConversationStore::Inner::load_or_default(const std::string& id) {
    stdfs::path path = meta_path(id);
    if (!path_exists(path)) {
        auto meta = default_meta(id);
        reconcile_counters(id, meta);
        return meta;
    }
    return read_meta(path);
}

// The id is checked before any lock is taken, so an invalid id never creates a lock; the lock
// lasts as long as the returned Held, so callers keep it in scope for the whole operation.
Result<ConversationStore::Inner::Held> ConversationStore::Inner::hold(std::string_view conversation_id) {
    auto id = safe_conversation_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    auto guard = locks.lock(*id);
    return Held{std::move(*id), std::move(guard)};
}

// The edit reports whether it changed the record and only then is the record stored; an edit error
// returns before any write, and an unchanged record is still returned.
Result<ConversationMeta> ConversationStore::Inner::edit_meta(
    std::string_view conversation_id, const std::function<Result<bool>(ConversationMeta&)>& edit) {
    auto held = hold(conversation_id);
    if (!held) return fail(std::move(held.error()));
    auto meta = load_or_default(held->id);
    if (!meta) return meta;
    auto changed = edit(*meta);
    if (!changed) return fail(std::move(changed.error()));
    if (*changed) ZEL_TRY(store_meta(*meta));
    return meta;
}

// old_size is the file size before this append; a cached entry of that size is extended in place
// with the new rows' offsets and lengths instead of being rebuilt.
std::shared_ptr<TranscriptLineIndex> ConversationStore::Inner::after_rows_written(
    const std::string& id, uint64_t old_size, uint64_t first_offset, const std::vector<uint64_t>& lengths,
    const Json* rows, bool count) {
    auto entry = index.find(id);
    // Dropping the entry rather than patching it makes the next current_index rebuild it from the
    // file.
    if (entry && entry->file_size != old_size) {
        // Someone else wrote to the file: the entry no longer describes it.
        index.erase(id);
        entry = nullptr;
    }
    if (entry) {
        // The entry has grown, and the cache is told so through resized.
        entry->add_rows(first_offset, lengths, rows);
        index.resized(id, *entry);
    }
    // Batch appends pass count false: an uncached transcript stays uncached, the entry may stay
    // null and the cursors are then not moved.
    if (count) {
        if (auto current = current_index(id)) {
            entry = std::move(*current);
        } else {
            log::warn(kConversationsLog, "transcript row stored but the transcript could not be indexed",
                      {{"conversation_id", id}, {"error", current.error().full()}});
        }
    }
    if (entry) cursors.follow_tail(id, entry->transcript_cards.card_count());
    return entry;
}

// The rows are already on disk when this runs, so a failed write is only logged;
// reconcile_counters at a later load brings the record's counters up from the transcript.
void ConversationStore::Inner::write_meta_after_rows(const ConversationMeta& meta) {
    if (auto r = store_meta(meta); !r)
        log::warn(kConversationsLog,
                  "transcript rows stored but the conversation meta could not be written; it catches up from the "
                  "transcript at the next load",
                  {{"conversation_id", meta.conversation_id}, {"error", r.error().full()}});
}

// Calls on_meta with the folder name for each subdirectory of root that holds a meta.json; plain
// files and folders without one are skipped. The first error from readdir, lstat or on_meta ends
// the walk and is returned, and a missing root is an error.
Result<> ConversationStore::Inner::each_conversation(
    const std::function<Result<>(const std::string&, const stdfs::path&)>& on_meta) const {
    DIR* d = ::opendir(root.c_str());
    if (!d) return fail(os_error(errno, "failed to read conversations directory"));
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    for (;;) {
        // Reset so that a null readdir can tell the end of the directory (errno still 0) from a
        // failure.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return fail_errno(errno);
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool dir = e->d_type == DT_DIR;
        // When the directory entry gives no type, lstat decides, so a symbolic link to a folder
        // does not count as a folder.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st{};
            if (::lstat((root / name).c_str(), &st) != 0) return fail_errno(errno);
            dir = S_ISDIR(st.st_mode);
        }
        if (!dir) continue;
        stdfs::path meta = root / name / "meta.json";
        if (!path_exists(meta)) continue;
        ZEL_TRY(on_meta(std::string(name), meta));
    }
    return {};
}

// --- summaries ---------------------------------------------------------------------

namespace {

// The list's entry for a folder, its encodings written here once. They are
// the bytes the wire encoders would write for the summary: the JSON text with
// invalid UTF-8 replaced, the MessagePack with nlohmann's writer (whose
// floats narrow to 32 bits where that loses nothing).
std::shared_ptr<const ListedSummary> listed(std::string folder, ConversationSummary summary) {
    auto entry = std::make_shared<ListedSummary>();
    Json json = summary_to_json(summary);
    entry->json = json.dump(-1, ' ', false, Json::error_handler_t::replace);
    Json::to_msgpack(json, entry->msgpack);
    entry->folder = std::move(folder);
    entry->summary = std::move(summary);
    return entry;
}

// A folder's summary as its meta.json reads now; one that cannot be read is
// listed as corrupt, stamped with the file's change time.
std::shared_ptr<const ListedSummary> read_summary(const std::string& name, const stdfs::path& path) {
    ConversationSummary s;
    auto meta = read_meta(path);
    if (meta) {
        s.meta = std::move(*meta);
        return listed(name, std::move(s));
    }
    log::debug(kConversationsLog, "conversation meta unreadable; listed as corrupt",
               {{"error", meta.error().full()}, {"path", path.string()}});
    // The folder name may not be UTF-8; the lossy form keeps the summary writable as JSON.
    s.meta.conversation_id = text::lossy_utf8(name);
    s.meta.status = "corrupt";
    s.integrity = "corrupt";
    s.integrity_error = meta.error().full();
    struct stat st{};
    std::string stamp;
    // Uses the file's modification time in milliseconds, e.g. tv_sec 12 and tv_nsec 345678901 give
    // 12345 and "unix_ms:12345"; a failed stat or a time before the epoch falls back to now.
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
        int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        stamp = "unix_ms:" + std::to_string(ms);
    } else {
        stamp = now_timestamp();
    }
    s.meta.created_at = stamp;
    s.meta.updated_at = std::move(stamp);
    return listed(name, std::move(s));
}

// A change time this far in the past cannot share its tick with a change
// still to come; a younger one might.
bool settled(const struct timespec& changed) {
    // True only when the time lies more than 100 ms behind the realtime clock; a listing made 50
    // ms after a change is not settled, so the next listing walks the folder again even if the
    // time has not moved.
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    int64_t age_ns = (static_cast<int64_t>(now.tv_sec) - changed.tv_sec) * 1'000'000'000 + (now.tv_nsec - changed.tv_nsec);
    return age_ns > 100'000'000;
}

// Both seconds and nanoseconds must match; any difference means the root changed.
bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Pinned before unpinned; among pinned, lower pinned_order first with a missing one last; then the
// later updated_at text first; the folder name breaks ties, so two entries for different folders
// never compare equal and both stay in the ordered set.
bool ConversationStore::Inner::Summaries::ListOrder::operator()(const std::shared_ptr<const ListedSummary>& a,
                                                                const std::shared_ptr<const ListedSummary>& b) const {
    const ConversationMeta& am = a->summary.meta;
    const ConversationMeta& bm = b->summary.meta;
    if (am.pinned != bm.pinned) return am.pinned;
    if (am.pinned) {
        uint64_t ao = am.pinned_order.value_or(kMax), bo = bm.pinned_order.value_or(kMax);
        if (ao != bo) return ao < bo;
    }
    if (am.updated_at != bm.updated_at) return am.updated_at > bm.updated_at;
    return a->folder < b->folder;
}

// The old entry is erased before the new one is inserted because the new one may sort elsewhere.
void ConversationStore::Inner::Summaries::put(std::shared_ptr<const ListedSummary> entry) {
    auto& slot = by_id[entry->folder];
    // The old entry is found by its own key, which never changes.
    if (slot) ordered.erase(slot);
    slot = std::move(entry);
    ordered.insert(slot);
}

// A null entry means the folder was deleted. During a walk every write is also kept aside so the
// walk's result can be corrected; before the list is first built only that record is kept, as the
// next walk reads every folder anyway.
void ConversationStore::Inner::Summaries::note_write(const std::string& folder,
                                                     std::shared_ptr<const ListedSummary> entry) {
    if (walking) written_during_walk[folder] = entry;
    if (!built) return;
    if (entry) {
        put(std::move(entry));
    } else if (auto it = by_id.find(folder); it != by_id.end()) {
        ordered.erase(it->second);
        by_id.erase(it);
    }
}

// Replaces both views from one folder map, rebuilding the order from scratch.
void ConversationStore::Inner::Summaries::reset(
    std::map<std::string, std::shared_ptr<const ListedSummary>, std::less<>> entries) {
    by_id = std::move(entries);
    ordered.clear();
    for (const auto& [name, entry] : by_id) ordered.insert(entry);
}

// The caller holds the conversation's lock; a failed file write leaves the summary list unchanged.
Result<> ConversationStore::Inner::store_meta(const ConversationMeta& meta) {
    ZEL_TRY(write_meta_unlocked(root, meta));
    // Written outside the lock: listings wait for no encoding.
    auto entry = listed(meta.conversation_id, ConversationSummary{meta, std::nullopt, std::nullopt});
    std::lock_guard lock(summaries.lock);
    summaries.note_write(meta.conversation_id, std::move(entry));
    return {};
}

// Counts as a write of nothing, so a walk in progress also drops the folder.
void ConversationStore::Inner::forget_summary(const std::string& id) {
    std::lock_guard lock(summaries.lock);
    summaries.note_write(id, nullptr);
}

// The walk lock lets at most one walk run at a time; the list lock guards only short reads and
// swaps. The result is a snapshot of shared, unchanging entries.
Result<ListedSummaries> ConversationStore::Inner::listed_summaries() {
    using ById = std::map<std::string, std::shared_ptr<const ListedSummary>, std::less<>>;
    std::lock_guard walk(summaries.walk_lock);
    struct stat st{};
    // The root's stat is taken before the walk, so a folder added while walking moves the time
    // past the one recorded and forces the next listing to walk again.
    const bool have_root = ::stat(root.c_str(), &st) == 0;
    {
        std::lock_guard lock(summaries.lock);
        if (!have_root) {
            // No root yet: nothing to list, and the first folder made will
            // change the time seen here.
            summaries.reset({});
            summaries.root_changed = {};
            summaries.built = true;
            return ListedSummaries();
        }
        // Folders that something besides this store added or removed show
        // in the root's change time; the store's own writes are in already.
        if (summaries.built && summaries.root_settled && same_time(st.st_mtim, summaries.root_changed))
            return ListedSummaries(summaries.ordered.begin(), summaries.ordered.end());
        // Set under the list lock before the walk starts, so every store_meta from here on is also
        // recorded for the merge below.
        summaries.walking = true;
        summaries.written_during_walk.clear();
    }

    // The walk reads the directory, and the records it does not know, with
    // only the walk lock held; the list lock is taken for one look a folder.
    ById seen;
    // Folders already in the built list reuse their entry; only unknown folders are read from
    // disk. The hook, when set, runs after each folder.
    auto walked = each_conversation([&](const std::string& name, const stdfs::path& path) -> Result<> {
        std::shared_ptr<const ListedSummary> known;
        {
            std::lock_guard lock(summaries.lock);
            if (summaries.built)
                if (auto it = summaries.by_id.find(name); it != summaries.by_id.end()) known = it->second;
        }
        seen.emplace(name, known ? std::move(known) : read_summary(name, path));
        if (summaries.walk_hook) summaries.walk_hook(name);
        return {};
    });
    // A failed walk discards everything it read.
    decltype(summaries.ordered) ordered;
    if (walked)
        for (const auto& [name, entry] : seen) ordered.insert(entry);
    else
        seen.clear();

    ListedSummaries out;
    {
        std::lock_guard lock(summaries.lock);
        summaries.walking = false;
        ById written;
        written.swap(summaries.written_during_walk);
        // After a failure built is false, so the next listing walks again; the old list is swapped
        // out to be freed after the lock is released.
        if (!walked) {
            // Empty both: nothing reads them until a walk succeeds.
            summaries.built = false;
            seen.swap(summaries.by_id);
            ordered.swap(summaries.ordered);
        } else {
            // A write that landed during the walk is newer than what the
            // walk may have read of its folder.
            for (auto& [name, entry] : written) {
                if (auto it = seen.find(name); it != seen.end()) {
                    ordered.erase(it->second);
                    seen.erase(it);
                }
                if (entry) {
                    ordered.insert(entry);
                    seen.emplace(name, std::move(entry));
                }
            }
            seen.swap(summaries.by_id);
            ordered.swap(summaries.ordered);
            summaries.root_changed = st.st_mtim;
            summaries.root_settled = settled(st.st_mtim);
            summaries.built = true;
            out.assign(summaries.ordered.begin(), summaries.ordered.end());
        }
    }
    // The list swapped out goes here, outside the lock.
    if (!walked) return fail(std::move(walked.error()));
    return out;
}

// --- the store ------------------------------------------------------------------------

ConversationStore::ConversationStore(std::filesystem::path data_dir) : inner_(std::make_shared<Inner>()) {
    // The state sits behind a shared pointer, so copies of the store, such as the ones the routes
    // capture, share its locks, caches and list.
    inner_->root = data_dir / "conversations";
    inner_->shell_lock = ShellOutputStore::lock_for_data_dir(data_dir);
    inner_->data_dir = std::move(data_dir);
}

const stdfs::path& ConversationStore::root() const { return inner_->root; }

void ConversationStore::set_clock(std::function<std::chrono::steady_clock::time_point()> clock) const {
    inner_->cursors.set_clock(std::move(clock));
}

std::vector<std::string> ConversationStore::cached_transcript_indexes() const { return inner_->index.ids(); }

void ConversationStore::set_index_cache_budget(uint64_t bytes) const { inner_->index.set_budget(bytes); }

size_t ConversationStore::conversation_lock_count() const { return inner_->locks.size(); }

// Taken under the walk lock so the hook never changes in the middle of a walk.
void ConversationStore::set_listing_walk_hook(std::function<void(const std::string&)> hook) const {
    std::lock_guard walk(inner_->summaries.walk_lock);
    inner_->summaries.walk_hook = std::move(hook);
}

// --- lifecycle --------------------------------------------------------------------------

namespace {

// Whether the transcript may hold rows its record does not count: it was
// changed no earlier than the record was written. (Equal times count: file
// times are coarser than a row and its record apart.) Otherwise the record
// is current and loading it costs no look at the transcript.
bool transcript_may_be_ahead(const stdfs::path& meta, const stdfs::path& transcript) {
    // No transcript means nothing can be ahead; a transcript without a record may be. E.g. both
    // files changed at 10.5 s exactly gives true, a transcript changed at 10.4 s and a record at
    // 10.5 s gives false.
    struct stat m{}, t{};
    if (::stat(transcript.c_str(), &t) != 0) return false;
    if (::stat(meta.c_str(), &m) != 0) return true;
    if (t.st_mtim.tv_sec != m.st_mtim.tv_sec) return t.st_mtim.tv_sec > m.st_mtim.tv_sec;
    return t.st_mtim.tv_nsec >= m.st_mtim.tv_nsec;
}

// The stored record brought up to its transcript; a record that had fallen
// behind is stored again (a failure to store it only logged: the record is
// right in memory and catches up again at the next load).
Result<ConversationMeta> load_caught_up(ConversationStore::Inner& in, const std::string& id) {
    // The record is stored again only when reconciling moved a counter, so a current record costs
    // no write.
    auto meta = read_meta(in.meta_path(id));
    if (!meta) return meta;
    if (!transcript_may_be_ahead(in.meta_path(id), in.transcript_path(id))) return meta;
    auto before = std::make_pair(meta->transcript_line_count, meta->next_transcript_order_id);
    in.reconcile_counters(id, *meta);
    if (before != std::make_pair(meta->transcript_line_count, meta->next_transcript_order_id))
        in.write_meta_after_rows(*meta);
    return meta;
}

}  // namespace

// Unlike load_meta, a missing record gives nothing and writes nothing.
Result<std::optional<ConversationMeta>> ConversationStore::load_meta_if_exists(std::string_view conversation_id) const {
    auto& in = *inner_;
    auto held = in.hold(conversation_id);
    if (!held) return fail(std::move(held.error()));
    if (!path_exists(in.meta_path(held->id))) return std::optional<ConversationMeta>();
    auto meta = load_caught_up(in, held->id);
    if (!meta) return fail(std::move(meta.error()));
    return std::optional<ConversationMeta>(std::move(*meta));
}

// A conversation without a meta.json gets a default record, reconciled with any transcript, and
// that record is stored, so reading an unknown id leaves a meta.json behind.
Result<ConversationMeta> ConversationStore::load_meta(std::string_view conversation_id) const {
    auto& in = *inner_;
    auto held = in.hold(conversation_id);
    if (!held) return fail(std::move(held.error()));
    if (path_exists(in.meta_path(held->id))) return load_caught_up(in, held->id);
    auto meta = in.load_or_default(held->id);
    if (!meta) return meta;
    ZEL_TRY(in.store_meta(*meta));
    return meta;
}

// Sizes are checked before any lock or disk work. Without a requested id, fresh ids are drawn
// until one names no existing folder.
Result<ConversationMeta> ConversationStore::create(const CreateConversationRequest& request) const {
    ZEL_TRY(check_meta_text_sizes(request));
    auto& in = *inner_;
    std::string wanted;
    if (request.conversation_id) {
        wanted = *request.conversation_id;
    } else {
        do {
            wanted = allocate_conversation_id();
        } while (path_exists(in.dir(wanted)));
    }
    auto held = in.hold(wanted);
    if (!held) return fail(std::move(held.error()));
    // Creating a conversation that exists gives it back untouched: its
    // counters, approvals and draft must survive a repeated create.
    if (request.conversation_id)
        if (stdfs::path path = in.meta_path(held->id); path_exists(path)) return read_meta(path);
    // A folder without a meta.json may already hold a transcript, whose counters the loaded
    // default takes up.
    auto loaded = in.load_or_default(held->id);
    if (!loaded) return loaded;
    ConversationMeta meta = std::move(*loaded);
    meta.title = request.title;
    // Settings that are not an object are replaced by an empty object.
    meta.settings = request.settings.is_object() ? request.settings : Json::object();
    // extension_id wins over agent_type when both are given.
    set_conversation_extension(meta, request.extension_id ? request.extension_id : request.agent_type);
    set_conversation_thread(meta, request.thread_id);
    // The record takes cwd, label and alias from the settings below.
    set_string_setting(meta.settings, "cwd", request.cwd);
    set_string_setting(meta.settings, "label", request.label);
    set_string_setting(meta.settings, "alias", request.alias);
    // Only ever sets pinned; a request with pinned false leaves the loaded value.
    if (request.pinned) meta.pinned = true;
    // Runs after the settings are filled, so cwd, label and alias reach the record fields from
    // there.
    sync_meta_from_settings(meta);
    ZEL_TRY(in.store_meta(meta));
    return meta;
}

// Copies each summary out of the shared entries, so callers get values they can change.
Result<std::vector<ConversationSummary>> ConversationStore::list() const {
    auto shared = inner_->listed_summaries();
    if (!shared) return fail(std::move(shared.error()));
    std::vector<ConversationSummary> out;
    out.reserve(shared->size());
    for (const auto& entry : *shared) out.push_back(entry->summary);
    return out;
}

Result<ListedSummaries> ConversationStore::list_shared() const { return inner_->listed_summaries(); }

// Served only from the in-memory list, with no disk read: nothing when the id is invalid, the list
// is not built yet, the folder is not listed, or its record is corrupt.
std::optional<ConversationMeta> ConversationStore::listed_meta(std::string_view conversation_id) const {
    auto id = safe_conversation_id(conversation_id);
    if (!id) return std::nullopt;
    std::shared_ptr<const ListedSummary> entry;
    {
        auto& summaries = inner_->summaries;
        std::lock_guard lock(summaries.lock);
        if (!summaries.built) return std::nullopt;
        auto it = summaries.by_id.find(*id);
        if (it == summaries.by_id.end()) return std::nullopt;
        entry = it->second;
    }
    // Copied outside the lock: the entry is never changed once made.
    if (entry->summary.integrity) return std::nullopt;
    return entry->summary.meta;
}

// Returns false when the folder is absent; lstat makes a symbolic link in its place count as
// present.
Result<bool> ConversationStore::delete_conversation(std::string_view conversation_id) const {
    auto& in = *inner_;
    auto held = in.hold(conversation_id);
    if (!held) return fail(std::move(held.error()));
    stdfs::path dir = in.dir(held->id);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    // After a partial removal that took meta.json, the folder would no longer be listed, so its
    // summary goes before the error is returned; the index entry and cursors stay.
    if (ec && !path_exists(in.meta_path(held->id))) in.forget_summary(held->id);
    if (ec)
        return fail(caused(ec.message() + " (os error " + std::to_string(ec.value()) + ")",
                           "failed to delete conversation " + dir.string()));
    in.forget_summary(held->id);
    in.index.erase(held->id);
    in.cursors.clear_conversation(held->id);
    return true;
}

// --- transcript ---------------------------------------------------------------------------

Result<TranscriptRowReader> ConversationStore::open_transcript(std::string_view conversation_id) const {
    // Under the lock no append is half-way through its write, so the length
    // fixed here ends on a whole row.
    auto held = inner_->hold(conversation_id);
    // The lock is released on return; the reader keeps reading up to the length it fixed while
    // held.
    if (!held) return fail(std::move(held.error()));
    return TranscriptRowReader::open(inner_->transcript_path(held->id));
}

// Reads every row into memory; next_row gives an empty value at the end of the transcript.
Result<std::vector<Json>> ConversationStore::read_transcript(std::string_view conversation_id) const {
    auto reader = open_transcript(conversation_id);
    if (!reader) return fail(std::move(reader.error()));
    std::vector<Json> rows;
    for (;;) {
        auto row = reader->next_row();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return rows;
        rows.push_back(std::move(**row));
    }
}

namespace {

// Stamps the rows, appends them to the transcript and stores the record after
// them; the index entry afterwards, as after_rows_written gives it.
Result<std::shared_ptr<TranscriptLineIndex>> append_rows(ConversationStore::Inner& in,
                                                         std::string_view conversation_id, std::vector<Json>& rows,
                                                         bool count) {
    // Every row is checked before anything is written, so one row that is not an object refuses
    // the whole batch.
    auto held = in.hold(conversation_id);
    if (!held) return fail(std::move(held.error()));
    for (const auto& row : rows)
        if (!row.is_object()) return fail("transcript entry must be a JSON object");
    // A row a killed writer left part way goes before the counters are
    // reckoned, so that they count whole rows only; an index that left it
    // out describes the file as cut.
    auto cut = cut_short_row_off(in.dir(held->id));
    if (!cut) return fail(std::move(cut.error()));
    if (cut->first != cut->second) {
        auto e = in.index.find(held->id);
        if (e && e->file_size == cut->first && e->cut_short_bytes == cut->first - cut->second) {
            e->file_size = cut->second;
            e->cut_short_bytes = 0;
        }
    }
    bool had_meta = path_exists(in.meta_path(held->id));
    auto loaded = in.load_or_default(held->id);
    if (!loaded) return fail(std::move(loaded.error()));
    ConversationMeta meta = std::move(*loaded);
    // A default record was already reconciled by load_or_default; only a stored one still needs
    // it.
    if (had_meta) in.reconcile_counters(held->id, meta);
    stdfs::path dir = in.dir(meta.conversation_id);

    // The record's count is used when present; otherwise the lines of the file are counted.
    uint64_t lines = meta.transcript_line_count ? *meta.transcript_line_count
                                                : count_transcript_lines(dir / "transcript.jsonl");
    // Each row takes the next order id in turn and then updates the record, so a later row's
    // status and preview win over an earlier one's.
    for (auto& row : rows) {
        uint64_t order_id = meta.next_transcript_order_id;
        meta.next_transcript_order_id = sat_add(order_id, 1);
        stamp_row(row, meta, order_id);
        update_meta_from_transcript_entry(meta, row);
    }
    meta.transcript_line_count = sat_add(lines, rows.size());
    meta.updated_at = now_timestamp();

    // All rows are encoded before the write, so an encoding failure writes nothing.
    std::vector<std::string> texts;
    std::vector<uint64_t> lengths;
    texts.reserve(rows.size());
    lengths.reserve(rows.size());
    for (const auto& row : rows) {
        auto text = compact_json_text(row);
        if (!text) return fail(std::move(text.error()));
        lengths.push_back(text->size());
        texts.push_back(std::move(*text));
    }
    // The first value is the file size before the append, the second the offset of the first new
    // row, as after_rows_written takes them.
    auto written = append_transcript_rows(dir, texts);
    if (!written) return fail(std::move(written.error()));
    auto entry =
        in.after_rows_written(meta.conversation_id, written->first, written->second, lengths, rows.data(), count);
    // The record is written after the rows: if the process stops between them, the rows are ahead
    // of the record and reconcile_counters catches the record up at a later load.
    in.write_meta_after_rows(meta);
    return entry;
}

}  // namespace

// Gives back the stored row with its stamps and, when the index could be read, its card metadata.
Result<Json> ConversationStore::append_transcript(std::string_view conversation_id, Json row) const {
    std::vector<Json> rows;
    rows.push_back(std::move(row));
    auto stored = append_transcript_rows(conversation_id, std::move(rows));
    if (!stored) return fail(std::move(stored.error()));
    return std::move(stored->front());
}

Result<std::vector<Json>> ConversationStore::append_transcript_rows(std::string_view conversation_id,
                                                                    std::vector<Json> rows) const {
    // An empty batch returns at once, taking no lock and writing nothing.
    if (rows.empty()) return rows;
    auto entry = append_rows(*inner_, conversation_id, rows, true);
    if (!entry) return fail(std::move(entry.error()));
    const auto& e = *entry;
    // The rows are the last of the index; an index that counts fewer (it
    // could not be read) leaves them without card metadata.
    if (!e || e->row_count() < rows.size()) return rows;
    // The new rows are the last of the index, e.g. an index of 10 rows after 3 appended puts the
    // first new row at index 7.
    const uint64_t first = e->row_count() - rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (auto md = e->transcript_cards.event_metadata(first + i))
            rows[i] = apply_projection_metadata(std::move(rows[i]), md->card_id, md->card_index, md->version, md->op,
                                                md->parent_card_id);
    }
    return rows;
}

// Passes count false, so no index is built for an uncached transcript, and the rows come back
// stamped but without card metadata.
Result<std::vector<Json>> ConversationStore::append_transcript_batch(std::string_view conversation_id,
                                                                     std::vector<Json> rows) const {
    if (rows.empty()) return rows;
    auto entry = append_rows(*inner_, conversation_id, rows, false);
    if (!entry) return fail(std::move(entry.error()));
    return rows;
}

}  // namespace zel::server
