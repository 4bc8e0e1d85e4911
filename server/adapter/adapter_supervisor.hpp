// The supervisor of the single adapter that serves every extension: it holds
// the client slot, starts the adapter on first use (and again after its
// output ended), sends the extension requests that need a running adapter,
// and stops it at shutdown within its limits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "server/adapter/adapter_client.hpp"
#include "server/adapter/adapter_events.hpp"
#include "server/config/config.hpp"

namespace zel::server {

struct AdapterHostOptions {
    // Where the server's ZEL_RS_ADAPTER_CODEC and PYTHONPATH are read.
    EnvLookup env = process_env;
    AdapterShutdownLimits shutdown{};
    AdapterClientLimits client{};
    // The I/O context the adapter's readers and writer run on. Empty: the
    // context of the caller that starts it.
    boost::asio::any_io_executor executor;
};

class AdapterSupervisor {
public:
    // Starts nothing. A relative extensions directory is made absolute here,
    // so the child's working directory and PYTHONPATH never come out empty.
    AdapterSupervisor(ServerConfig config, AdapterEventSink sink);
    AdapterSupervisor(ServerConfig config, AdapterEventSink sink, AdapterHostOptions options);

    // A copy of the sink, sharing its state.
    AdapterEventSink events() const;

    // The running client, started when there is none or when the last one has
    // finished: as a pipe shell of the native process framework when any
    // Cairn setting is present (a failure there is logged, reported as
    // "adapter.transport.fallback" and followed by a direct child), else as a
    // direct child. One start at a time. Fails with the start error, or with
    // "adapter is shutting down" once shutdown has begun.
    boost::asio::awaitable<Result<std::shared_ptr<AdapterClient>>> client() const;

    // Sends "extension.initialize" (every call) and returns its result; for
    // `caller` as `AdapterClient::request_raw` says.
    boost::asio::awaitable<Result<AdapterJson>> initialize_extension(std::string extension_id,
                                                                     std::string caller = {}) const;

    // Sends "extension.reload" when an adapter runs; nothing (and starts
    // nothing) when none does or the last one has finished.
    boost::asio::awaitable<Result<std::optional<AdapterJson>>> reload_extensions_if_running(
        AdapterJson enabled_overrides, std::optional<std::vector<std::string>> changed_extension_ids = std::nullopt,
        std::optional<std::string> wait_ready_extension_id = std::nullopt) const;

    // Initializes the extension, then sends "extension.warm_up".
    boost::asio::awaitable<Result<AdapterJson>> warm_up_extensions(std::string extension_id,
                                                                   AdapterJson enabled_overrides) const;

    // Refuses new starts, takes the adapter out of the slot and stops it:
    // "extension.shutdown" (5 s), then a direct child's exit (5 s) and
    // SIGKILL, or a pipe shell's termination through the framework and its
    // exit (5 s). Completes at once when no adapter runs. Never fails.
    boost::asio::awaitable<void> shutdown() const;

    // The parent of the (absolute) extensions directory.
    const std::optional<std::filesystem::path>& preferred_root() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server
