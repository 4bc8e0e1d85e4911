// The registry's shared state, seen by the files of this folder only.
#pragma once

#include <shared_mutex>

#include "server/extensions/extension_registry.hpp"

namespace zel::server {

struct ExtensionRegistry::Inner {
    // A std::shared_mutex is never poisoned: a holder that threw leaves the
    // data as it was, and later users go on with it.
    mutable std::shared_mutex lock;
    // Set at construction, never changed.
    const std::vector<std::filesystem::path> roots;
    const std::optional<std::filesystem::path> config_dir;
    std::vector<ExtensionRegistryEntry> entries;
    // The id of the first active entry, kept in step with `entries` by every
    // writer so that the lookup each send makes copies one short text.
    std::optional<std::string> default_id;

    Inner(std::vector<std::filesystem::path> r, std::optional<std::filesystem::path> c,
          std::vector<ExtensionRegistryEntry> e)
        : roots(std::move(r)), config_dir(std::move(c)), entries(std::move(e)) {
        refresh_default();
    }

    // Call with the write lock held, after any change of the entries.
    void refresh_default() {
        default_id.reset();
        for (const auto& e : entries) {
            if (e.active) {
                default_id = e.id;
                break;
            }
        }
    }
};

// Usable text: a JSON string that is not blank; its trimmed text.
std::optional<std::string> usable_text(const nlohmann::json& object, std::string_view key);

}  // namespace zel::server
