// The slot of the one sidebar link to the host. Its lock is held only to
// read, replace or take the client, never across connecting, registering or
// disconnecting.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "sio/client.hpp"

namespace zel::server::host {

class SidebarIpcStore {
public:
    SidebarIpcStore();

    // The stored client, whether or not its link is up right now.
    std::optional<sio::Client> current() const;
    // Stores `client`. A client it replaces is disconnected (in a task of its
    // own), so that no second live link handles the host's notifications.
    void set(sio::Client client) const;
    // Empties the slot and disconnects the client it held (final: it does not
    // reconnect), waiting for the disconnect.
    boost::asio::awaitable<void> clear() const;

    struct Shared;
    // Also shared with `ensure_client`, which opens at most one link at a
    // time through it.
    const std::shared_ptr<Shared>& shared() const { return shared_; }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace zel::server::host
