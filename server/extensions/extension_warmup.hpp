// The start-up warm-up: starts the adapter early, initializes the first
// active extension and sends every extension's enabled flag, so the first
// request that needs the adapter does not wait for it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/adapter/adapter_supervisor.hpp"
#include "server/extensions/extension_registry.hpp"

namespace zel::server {

// Runs once; its outcome only reaches the log. Does nothing (but log) when
// no extension is active.
boost::asio::awaitable<void> warm_up_extensions(AdapterSupervisor adapter, ExtensionRegistry registry);

}  // namespace zel::server
