// One asynchronous lock per conversation for the review of its tracked agent
// diffs. A reject looks a diff up, reverts it in the working tree and takes
// it out of the ledger; two rejects of one diff (or a decision from the host
// racing one) must not both revert it, so each holds its conversation's lock
// across those three steps and the second finds the diff gone.
//
// Waiting suspends the request's task, never an I/O thread. An entry lives
// only while someone holds or waits for it, so the map is as small as the set
// of conversations under review at the moment.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zel::server::ui_rpc {

class AgentDiffReviewLocks {
public:
    struct State;

    // Holds one conversation's lock until destroyed; the next waiter, if
    // any, gets it then.
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard();

    private:
        friend class AgentDiffReviewLocks;
        Guard(std::shared_ptr<State> state, std::string id);
        std::shared_ptr<State> state_;
        std::string id_;
    };

    AgentDiffReviewLocks();

    // The conversation's lock, waiting in arrival order; nothing when
    // `limit` passes first.
    boost::asio::awaitable<std::optional<Guard>> lock(std::string_view conversation_id,
                                                      std::chrono::steady_clock::duration limit);

    // Conversations with an entry now (tests).
    size_t size() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zel::server::ui_rpc
