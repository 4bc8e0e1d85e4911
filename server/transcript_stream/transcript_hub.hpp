// The fan-out point between conversation notifications and the sessions of
// the transcript WebSocket: the server epoch, the attached clients (one per
// client id) with the queue that each client's writer drains, the
// conversation each client follows, and a sequence number per conversation.
//
// Conversation ids are kept in the conversation store's sanitized form, so a
// follower never misses events because a publisher spelled the id otherwise
// ("a b" and "a_b" name the same conversation folder).
//
// publish never waits: it queues to each follower without waiting, drops a
// follower whose queue is full or closed, and tells a dropped (or replaced)
// client why from a task of its own that waits for room in that client's
// queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_queue.hpp"
#include "base/result.hpp"
#include "server/transcript_stream/transcript_frames.hpp"

namespace zel::server::transcript_stream {

using FrameSender = AsyncSender<OutboundFrame>;
using FrameReceiver = AsyncReceiver<OutboundFrame>;

// What attach hands a session.
struct TranscriptAttachment {
    FrameSender sender;        // the session's own sending handle
    uint64_t connection_id = 0;
    FrameReceiver receiver;    // for the session's writer
};

class TranscriptStreamHub {
public:
    // Frames one client may have waiting before it counts as fallen behind.
    static constexpr size_t client_queue_capacity = 256;

    // Empty maps, connection ids from 1, and this moment's server epoch.
    TranscriptStreamHub();

    // "{pid}-{nanoseconds since the Unix epoch at creation}".
    const std::string& server_epoch() const;

    // Registers a client with a new queue, replacing (and notifying) the
    // client registered under the same id. `executor` runs the tasks that
    // deliver this client's notices.
    Result<TranscriptAttachment> attach(const std::string& client_id, const std::optional<std::string>& conversation_id,
                                        boost::asio::any_io_executor executor) const;
    // Removes the client only while it is still this connection.
    void detach(std::string_view client_id, uint64_t connection_id) const;
    // Makes the client follow `conversation_id`; fails once the connection
    // was replaced or dropped.
    Result<> subscribe(std::string_view client_id, uint64_t connection_id, std::string_view conversation_id) const;
    // The conversation's last event number, 0 before its first.
    uint64_t sequence(std::string_view conversation_id) const;
    // Numbers one notification of the conversation named in `params`
    // ("conversation_id", else "conversationId") and queues it to its
    // followers; without a usable id nothing happens.
    void publish(std::string_view method, const nlohmann::json& params) const;

    // How many clients are registered (tests, reports).
    size_t client_count() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server::transcript_stream
