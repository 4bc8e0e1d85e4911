// One lock per conversation id, made on first use and dropped when nobody
// holds or waits for it, so the map stays as small as the set of
// conversations in use at the moment.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zel::server {

class ConversationLocks {
    struct Entry {
        std::mutex mutex;
        size_t users = 0;  // holders and waiters; guarded by the map's mutex
    };

public:
    // Holds one conversation's lock until destroyed.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), entry_(std::exchange(o.entry_, nullptr)), id_(std::move(o.id_)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard();

    private:
        friend class ConversationLocks;
        Guard(ConversationLocks* owner, Entry* entry, std::string id)
            : owner_(owner), entry_(entry), id_(std::move(id)) {}

        ConversationLocks* owner_ = nullptr;
        Entry* entry_ = nullptr;
        std::string id_;
    };

    // Waits for the conversation's lock.
    Guard lock(std::string_view id);
    // The locks of two different conversations, taken in ascending id order
    // so that two callers locking the same pair never wait on each other.
    std::pair<Guard, Guard> lock_pair(std::string_view first, std::string_view second);

    // Ids with a lock in the map now (tests).
    size_t size() const;

private:
    void release(Entry* entry, const std::string& id);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace zel::server
