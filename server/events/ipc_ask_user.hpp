// The socket side of an ask-user question over "/ipc": the handlers of
// "ask_user_begin", "ask_user_ack" and "ask_user_cancel", the two steps they
// run on the conversation side, and the events the server sends to the IPC
// clients ("ask_user_response", "ask_user_terminal").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "server/events/ask_user.hpp"
#include "server/events/event_handles.hpp"
#include "sio/server.hpp"

namespace zel::server::events {

// How long begin, cancel and the disconnect handling wait for the ask-user
// gate. Every holder's work is a few store calls and emits that never wait
// for a client, so the limit is only reached when something is wedged.
inline constexpr std::chrono::seconds ask_user_gate_limit{30};

// "ask_user_response" {request_id, requestor_id, response} to the IPC clients:
// the user's answer. Reports nothing.
void emit_ask_user_response(const EventHandles& handles, std::string_view request_id, std::string_view requestor_id,
                            const nlohmann::json& response);
// "ask_user_terminal" {request_id, requestor_id, status} to the IPC clients.
void emit_ask_user_terminal(const EventHandles& handles, std::string_view request_id, std::string_view requestor_id,
                            std::string_view status);

// Tells the web clients of a new question: the questions it superseded as
// invalidated, then "conversation.approval.request", then the meta and list
// updates.
boost::asio::awaitable<void> publish_ask_user_interaction(const EventHandles& handles,
                                                          const AskUserRegistration& registration);
// Completes an answered question after the client's acknowledgement and
// announces the handoff. True when completed, false when there was nothing to
// complete; an error reads "{message} ({code})".
boost::asio::awaitable<Result<bool>> acknowledge_ask_user_interaction(const EventHandles& handles,
                                                                      std::string request_id);

// The event handlers; everything they report goes into the acknowledgement.
boost::asio::awaitable<void> handle_ask_user_begin(Handles handles, sio::Socket socket, nlohmann::json payload,
                                                   sio::AckSender ack);
boost::asio::awaitable<void> handle_ask_user_ack(Handles handles, sio::Socket socket, nlohmann::json payload,
                                                 sio::AckSender ack);
boost::asio::awaitable<void> handle_ask_user_cancel(Handles handles, sio::Socket socket, nlohmann::json payload,
                                                    sio::AckSender ack);

}  // namespace zel::server::events
