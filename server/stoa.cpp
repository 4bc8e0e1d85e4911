/*
 * Creates a StoaStore whose state, here just its cache directory, sits in a shared Inner, next to
 * the stoa routing and Socket.IO entry points.
 */
#include "server/stoa.hpp"

#include "server/state.hpp"

namespace zel::server {

struct StoaStore::Inner {
    std::filesystem::path cache_dir;
};

// The store is default-built and then given a fresh Inner, so every copy made afterwards shares
// that one cache directory.
StoaStore StoaStore::with_cache_dir(std::filesystem::path cache_dir) {
    StoaStore store;
    store.inner_ = std::make_shared<Inner>();
    store.inner_->cache_dir = std::move(cache_dir);
    return store;
}

}  // namespace zel::server

namespace zel::server::stoa {

net::Router routes(std::shared_ptr<const AppState>) { return net::Router(); }

boost::asio::awaitable<void> register_appserver_namespace(sio::Socket, std::shared_ptr<const AppState>) { co_return; }

void start_socketio_fanout(std::shared_ptr<sio::Server>, std::shared_ptr<const AppState>) {}

}  // namespace zel::server::stoa
