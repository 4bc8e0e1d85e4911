/*
 * Serves two extension routes: reload, and asset files (handed on to extension_assets). A reload
 * trims the id, rediscovers every root on the blocking pool, checks that the id exists, then asks
 * the adapter to reload it with every entry's enabled flag. When the adapter sends a report back,
 * that report is merged into the registry, and the reply carries the entry, the full list and the
 * report. Each handler captures copies of the registry handle, and the copies share one state.
 */
#include "server/extensions/extension_routes.hpp"

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/text.hpp"
#include "server/extensions/extension_assets.hpp"

namespace zel::server::extension_routes {
namespace {

using net::Request;
using net::Response;
using Json = nlohmann::json;

// {"error": message, "ok": false}, in this order.
Response route_error(unsigned status, std::string message) {
    // ordered_json keeps insertion order, so "error" comes before "ok"; replace swaps invalid
    // UTF-8 instead of throwing.
    nlohmann::ordered_json body;
    body["error"] = std::move(message);
    body["ok"] = false;
    return Response::json(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), status);
}

Json entries_json(const std::vector<ExtensionRegistryEntry>& entries) {
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(e.to_json());
    return out;
}

}  // namespace

boost::asio::awaitable<Response> reload_extension(ExtensionRegistry registry, AdapterSupervisor adapter,
                                                  std::string raw_id) {
    const std::string id(text::trim_white_space(raw_id));
    // An id that is empty or only white space is rejected before any disk work.
    if (id.empty()) co_return route_error(400, "extension_id is required");

    // Discovery reads every manifest: the blocking pool's work.
    auto rediscover = [registry] { return registry.reload(); };
    auto reloaded = co_await blocking(std::move(rediscover));
    if (!reloaded) co_return route_error(500, reloaded.error().message());
    // The check comes after the reload, so an extension added on disk since start-up is found.
    if (!registry.contains(id)) co_return route_error(404, "Extension not found: " + id);

    auto overrides = registry.enabled_overrides();
    std::vector<std::string> changed{id};
    auto reply = co_await adapter.reload_extensions_if_running(std::move(overrides), std::move(changed), id);
    if (!reply) co_return route_error(500, reply.error().message());
    // The registry changes only when the adapter returned a report.
    if (*reply) registry.apply_runtime_extensions(**reply);

    // Plain json sorts keys, so the body comes out in ascending key order; "adapter" is null
    // without a report.
    Json body = Json::object();
    body["adapter"] = *reply ? **reply : Json(nullptr);
    auto entry = registry.get(id);
    body["extension"] = entry ? entry->to_json() : Json(nullptr);
    body["extension_id"] = id;
    body["extensions"] = entries_json(registry.list());
    body["ok"] = true;
    body["transport"] = "http";
    co_return Response::json(body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

net::Router routes(ExtensionRegistry registry, AdapterSupervisor adapter) {
    net::Router router;
    router.post("/api/extensions/{extension_id}/reload",
                [registry, adapter](Request& req) -> boost::asio::awaitable<Response> {
                    // A missing parameter becomes empty, which reload_extension answers with 400.
                    std::string id(req.param("extension_id").value_or(""));
                    co_return co_await reload_extension(registry, adapter, std::move(id));
                });
    router.get("/api/extensions/{extension_id}/assets/{*asset_path}",
               [registry](Request& req) -> boost::asio::awaitable<Response> {
                   std::string id(req.param("extension_id").value_or(""));
                   std::string asset(req.param("asset_path").value_or(""));
                   co_return co_await extension_assets::extension_asset(registry, std::move(id), std::move(asset));
               });
    return router;
}

}  // namespace zel::server::extension_routes
