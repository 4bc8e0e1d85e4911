/*
 * Warms up the adapter at start-up. It sends the default extension (the first active entry) with
 * every entry's enabled flag, then merges the adapter's report into the registry. Failures only
 * reach the log.
 */
#include "server/extensions/extension_warmup.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace zel::server {
namespace {
constexpr std::string_view kWarmupTarget = "zel_server::http";
}  // namespace

boost::asio::awaitable<void> warm_up_extensions(AdapterSupervisor adapter, ExtensionRegistry registry) {
    auto picked = registry.default_extension_id();
    if (!picked) {
        log::info(kWarmupTarget, "no active ZEL-RS extensions to warm up");
        co_return;
    }
    auto overrides = registry.enabled_overrides();
    auto result = co_await adapter.warm_up_extensions(std::move(*picked), std::move(overrides));
    if (!result) {
        log::warn(kWarmupTarget, "ZEL-RS extension warmup failed", {{"error", result.error().message()}});
        co_return;
    }
    // A result that is not an object with an "extensions" array leaves the entries unchanged.
    registry.apply_runtime_extensions(*result);
    // The adapter's result may carry extension settings and tokens, so the
    // log shows only how many extensions it reported on.
    size_t reported = 0;
    // The same checks as the merge; without an array the logged count stays 0.
    if (result->is_object()) {
        auto extensions = result->find("extensions");
        if (extensions != result->end() && extensions->is_array()) reported = extensions->size();
    }
    log::info(kWarmupTarget, "ZEL-RS extension warmup completed", {{"extensions", std::to_string(reported)}});
}

}  // namespace zel::server
