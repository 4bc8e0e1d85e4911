// The extension adapter child: its client (ids, pending requests, writer and
// readers), the event sink, and the supervisor that starts, initializes, warms
// up and shuts down the single adapter.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "server/config.hpp"

namespace zel::server {

// The adapter's events with their capped logs and subscribers.
class AdapterEventSink {
public:
    AdapterEventSink();

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

class AdapterSupervisor {
public:
    AdapterSupervisor(ServerConfig config, AdapterEventSink sink);

    // Takes the running adapter out of its slot and stops it; completes at
    // once when none runs. Never fails (its failures are logged).
    boost::asio::awaitable<void> shutdown() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server
