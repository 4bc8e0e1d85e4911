// The HTTP routes of the extension registry: the reload route and the
// extension asset route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "net/router.hpp"
#include "server/adapter/adapter_supervisor.hpp"
#include "server/extensions/extension_registry.hpp"

namespace zel::server::extension_routes {

// POST /api/extensions/{extension_id}/reload and
// GET /api/extensions/{extension_id}/assets/{*asset_path}.
net::Router routes(ExtensionRegistry registry, AdapterSupervisor adapter);

// Rediscovers the registry, asks a running adapter to reload the extension
// and answers with its entry, the whole registry and the adapter's reply.
boost::asio::awaitable<net::Response> reload_extension(ExtensionRegistry registry, AdapterSupervisor adapter,
                                                       std::string extension_id);

}  // namespace zel::server::extension_routes
