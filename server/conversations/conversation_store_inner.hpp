// The store's shared state and the steps its operations share; included by
// the files that implement ConversationStore, by nothing else.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/conversations/conversation_locks.hpp"
#include "server/conversations/conversation_store.hpp"

namespace zel::server {

struct ConversationStore::Inner {
    std::filesystem::path data_dir;
    std::filesystem::path root;
    ConversationLocks locks;
    std::mutex pins_lock;
    TranscriptIndexCache index;
    ProjectionCursors cursors;
    std::shared_ptr<std::mutex> shell_lock;

    // Every conversation's summary by folder name, so a listing reads no
    // meta.json. Built by the first listing; after that each record the
    // store writes or deletes updates it, and folders that others add or
    // remove are found by a look at the root's change time. Its lock is a
    // leaf held for one map operation, one look or one swap: a walk over the
    // folders builds its list under `walk_lock` alone and swaps it in, so
    // `listed_meta` on an I/O thread never waits for a directory walk.
    struct Summaries {
        // The list order: pinned first, by pinned order (none last), then
        // the most recently updated, then by folder name. A write moves its
        // own entry, so a listing walks the order rather than sorting.
        struct ListOrder {
            bool operator()(const std::shared_ptr<const ListedSummary>& a,
                            const std::shared_ptr<const ListedSummary>& b) const;
        };

        std::mutex lock;
        // Held across a whole walk (file work, on the blocking pool only),
        // so one walk runs at a time; taken before `lock`, never by a reader
        // on an I/O thread.
        std::mutex walk_lock;
        bool built = false;
        struct timespec root_changed {};
        // The change time was old enough when read to be sure that a later
        // change shows as another time (file times tick coarsely).
        bool root_settled = false;
        std::map<std::string, std::shared_ptr<const ListedSummary>, std::less<>> by_id;
        // The same entries as by_id, in list order.
        std::set<std::shared_ptr<const ListedSummary>, ListOrder> ordered;

        // While a walk runs, the writes that land meanwhile, by folder: the
        // entry written, or null for a folder removed. The walk may have
        // read these folders before the write, so they win over its view
        // when its list is swapped in.
        bool walking = false;
        std::map<std::string, std::shared_ptr<const ListedSummary>, std::less<>> written_during_walk;
        // Called with each folder a walk passes, under `walk_lock` only (tests).
        std::function<void(const std::string&)> walk_hook;

        // A write of the store: `entry` for `folder`, or null when the folder
        // is gone. Caller holds the lock.
        void note_write(const std::string& folder, std::shared_ptr<const ListedSummary> entry);
        // Puts `entry` in place of the one of its folder, if any. Caller
        // holds the lock.
        void put(std::shared_ptr<const ListedSummary> entry);
        // Replaces every entry. Caller holds the lock.
        void reset(std::map<std::string, std::shared_ptr<const ListedSummary>, std::less<>> entries);
    } summaries;

    std::filesystem::path dir(const std::string& id) const { return root / id; }
    std::filesystem::path meta_path(const std::string& id) const { return root / id / "meta.json"; }
    std::filesystem::path transcript_path(const std::string& id) const { return root / id / "transcript.jsonl"; }

    // A conversation's id, made safe, with its lock held.
    struct Held {
        std::string id;
        ConversationLocks::Guard guard;
    };
    Result<Held> hold(std::string_view conversation_id);

    // Writes the record (write_meta_unlocked) and, once it is stored, its
    // summary. Caller holds the conversation's lock.
    Result<> store_meta(const ConversationMeta& meta);
    // The conversation's folder is gone. Caller holds its lock.
    void forget_summary(const std::string& id);
    // The summaries in the store's list order, refreshed first when the root
    // changed since the last look.
    Result<ListedSummaries> listed_summaries();

    // Runs `edit` on the conversation's record (the stored one, or a fresh
    // one) under its lock; the record is stored when `edit` returns true.
    Result<ConversationMeta> edit_meta(std::string_view conversation_id,
                                       const std::function<Result<bool>(ConversationMeta&)>& edit);

    // The conversation's index entry made to describe the file as it is now
    // (built afresh when the file changed outside the store). Caller holds
    // the conversation's lock.
    Result<std::shared_ptr<TranscriptLineIndex>> current_index(const std::string& id);

    // Brings a record's transcript counters up to the file: rows the record
    // does not know of (a crash or failed write between a row and its record,
    // a lost meta.json, a writer outside the store) lift the next order id
    // above their own and the line count to the file's.
    void reconcile_counters(const std::string& id, ConversationMeta& meta);

    // The stored record, or a fresh one (seeded from an existing transcript)
    // that is not written here.
    Result<ConversationMeta> load_or_default(const std::string& id);

    // After rows are in the file: the index, the cursors that follow the
    // tail. `count` makes the index describe the file even when it was not
    // cached. Failures are logged; the rows are stored whatever happens to
    // the index. The entry afterwards, null when there is none.
    std::shared_ptr<TranscriptLineIndex> after_rows_written(const std::string& id, uint64_t old_size,
                                                            uint64_t first_offset, const std::vector<uint64_t>& lengths,
                                                            const nlohmann::json* rows, bool count);

    // Writes a record whose rows are already on disk: a failure is logged,
    // not returned, since the rows stand and the record catches up from them.
    void write_meta_after_rows(const ConversationMeta& meta);

    // Conversation folders under the root, in directory order; `on_meta` is
    // called with the folder name and meta.json path of each that has one.
    Result<> each_conversation(
        const std::function<Result<>(const std::string&, const std::filesystem::path&)>& on_meta) const;
};

}  // namespace zel::server
