/*
 * Gives the event sink an empty shared state and the supervisor a shared state holding only its
 * config and sink; shutdown completes at once without any work.
 */
#include "server/adapter_process.hpp"

namespace zel::server {

struct AdapterEventSink::Inner {};

AdapterEventSink::AdapterEventSink() : inner_(std::make_shared<Inner>()) {}

struct AdapterSupervisor::Inner {
    ServerConfig config;
    AdapterEventSink sink;
};

AdapterSupervisor::AdapterSupervisor(ServerConfig config, AdapterEventSink sink)
    : inner_(std::make_shared<Inner>(Inner{std::move(config), std::move(sink)})) {}

boost::asio::awaitable<void> AdapterSupervisor::shutdown() const { co_return; }

}  // namespace zel::server
