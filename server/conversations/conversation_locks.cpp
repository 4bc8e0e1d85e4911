/*
 * Hands out one mutex per id from a map guarded by mutex_. lock registers the caller in the
 * entry's users count under the map mutex, then blocks on the entry's own mutex. The Guard
 * destructor calls release, which unlocks the entry and erases it once users reaches zero. Because
 * users counts waiters as well as holders, an entry is not erased while another thread is waiting
 * for it.
 */
#include "server/conversations/conversation_locks.hpp"

namespace zel::server {

ConversationLocks::Guard::~Guard() {
    if (entry_) owner_->release(entry_, id_);
}

ConversationLocks::Guard ConversationLocks::lock(std::string_view id) {
    Entry* entry;
    {
        std::lock_guard guard(mutex_);
        auto& slot = entries_[std::string(id)];
        if (!slot) slot = std::make_unique<Entry>();
        entry = slot.get();
        ++entry->users;
    }
    // Waited for outside the map's mutex: other conversations stay free.
    entry->mutex.lock();
    return Guard(this, entry, std::string(id));
}

std::pair<ConversationLocks::Guard, ConversationLocks::Guard> ConversationLocks::lock_pair(std::string_view first,
                                                                                          std::string_view second) {
    if (second < first) {
        Guard low = lock(second);
        Guard high = lock(first);
        // The guards come back in the caller's argument order, even though the locks were taken in
        // ascending id order.
        return {std::move(high), std::move(low)};
    }
    Guard low = lock(first);
    Guard high = lock(second);
    return {std::move(low), std::move(high)};
}

size_t ConversationLocks::size() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

void ConversationLocks::release(Entry* entry, const std::string& id) {
    entry->mutex.unlock();
    std::lock_guard guard(mutex_);
    if (--entry->users == 0) entries_.erase(id);
}

}  // namespace zel::server

