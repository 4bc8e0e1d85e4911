// The slot of the one sidebar link to the host. Its lock is held only to
// read, replace or take the client, never across connecting, registering or
// disconnecting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "sio/client.hpp"

namespace zel::server::host {

class SidebarIpcStore {
public:
    SidebarIpcStore();

    // The stored client, whether or not its link is up right now.
    std::optional<sio::Client> current() const;
    // Stores `client`. A client it replaces is disconnected (after the lock
    // is released, waiting for it), so that no second live link handles the
    // host's notifications.
    boost::asio::awaitable<void> set(sio::Client client) const;
    // Empties the slot and disconnects the client it held (final: it does not
    // reconnect), waiting for the disconnect.
    boost::asio::awaitable<void> clear() const;
    // The same, only while the slot still holds `failed`: a request that
    // failed on one link must not drop a newer link another caller opened.
    boost::asio::awaitable<void> clear(const sio::Client& failed) const;

    // One connection attempt: connects, stores and registers a client, or
    // gives nothing.
    using Opener = std::function<boost::asio::awaitable<std::optional<sio::Client>>()>;
    // The stored client; else the outcome of the attempt under way; else the
    // outcome of `open`, which becomes the one attempt that later callers
    // join. The attempt runs as a task of its own on `ex`, so a caller that
    // stops waiting does not stop it for the others.
    boost::asio::awaitable<std::optional<sio::Client>> current_or_open(boost::asio::any_io_executor ex,
                                                                       Opener open) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace zel::server::host
