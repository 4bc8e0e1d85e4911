// The extension registry: the extensions found under the extension roots,
// their manifests, enabled choices and the adapter's dependency reports,
// behind one shared handle that every subsystem reads.
//
// Callers always receive copies; nobody holds a reference into the registry.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zel::server {

// One discovered extension. `to_json` writes every field under its own name
// (keys in ascending byte order, as every generic JSON value).
struct ExtensionRegistryEntry {
    std::string id;
    std::string name;
    std::string type;
    // Below `source_root`, as found; an absolute index path stands for itself.
    std::string path;
    std::filesystem::path source_root;
    // "builtin" for the first root, "user" for every later one.
    std::string source_kind;
    bool enabled = true;
    // enabled && dependency_ok, recomputed by every change of either.
    bool active = false;
    std::string version;
    bool dependency_ok = false;
    std::string dependency_status;
    std::string dependency_message;
    nlohmann::json dependency_details = nlohmann::json::object();
    bool has_dependency_check = false;
    bool has_dependency_install = false;
    nlohmann::json install_source = nlohmann::json::object();
    nlohmann::json installer_meta = nlohmann::json::object();
    nlohmann::json manifest = nlohmann::json::object();
    nlohmann::json capabilities = nlohmann::json::object();
    nlohmann::json ui = nlohmann::json::object();

    // The extension's own directory: source_root joined with path.
    std::filesystem::path directory() const;
    nlohmann::json to_json() const;
    // Sets `active` from `enabled` and `dependency_ok`.
    void refresh_active() { active = enabled && dependency_ok; }
};

// --- Discovery (pure reads of the disk; no lock) ----------------------------

// Reads a JSON file whose top level should be an object (any other top level
// gives an empty object). Fails with "failed to read JSON file {path}" or
// "failed to parse JSON file {path}" over the cause.
Result<nlohmann::json> read_json_object(const std::filesystem::path& path);

// root/relative/manifest.json when it is a regular file, else an empty object.
Result<nlohmann::json> read_manifest(const std::filesystem::path& root, const std::string& relative);

// Builds one entry from an index element (an empty object for a scanned
// subdirectory) and a manifest. Never fails.
ExtensionRegistryEntry entry_from_parts(const std::filesystem::path& root, std::string_view source_kind,
                                        std::string relative, nlohmann::json index_entry, nlohmann::json manifest);

// Every entry under the roots in registry order, or the first error met.
Result<std::vector<ExtensionRegistryEntry>> discover_extensions(const std::vector<std::filesystem::path>& roots);

// Applies the saved choices of extensions_state.json in `config_dir` (when
// both exist) to `entries`.
Result<> apply_enabled_overrides(std::vector<ExtensionRegistryEntry>& entries,
                                 const std::optional<std::filesystem::path>& config_dir);

// --- The shared handle -------------------------------------------------------

class ExtensionRegistry {
public:
    // An empty registry with no roots and no configuration directory.
    ExtensionRegistry();
    ExtensionRegistry(std::vector<std::filesystem::path> roots, std::optional<std::filesystem::path> config_dir,
                      std::vector<ExtensionRegistryEntry> entries);

    // Discovery over `roots` with the saved choices applied. Never fails: a
    // failure is logged as a WARN naming `warn_path` and leaves the registry
    // empty (a later reload fills it).
    static ExtensionRegistry load(std::vector<std::filesystem::path> roots,
                                  std::optional<std::filesystem::path> config_dir,
                                  const std::filesystem::path& warn_path);

    // A copy of the first entry whose id equals `id` exactly.
    std::optional<ExtensionRegistryEntry> get(std::string_view id) const;
    // Copies of every entry in registry order.
    std::vector<ExtensionRegistryEntry> list() const;
    std::optional<std::filesystem::path> config_dir() const;
    std::vector<std::filesystem::path> roots() const;
    // Whether an entry has this id; copies nothing.
    bool contains(std::string_view id) const;

    // The default extension: the id of the first active entry, or nothing.
    // Copies one id only (every send asks for it).
    std::optional<std::string> default_extension_id() const;

    // {id: enabled} for every entry.
    nlohmann::json enabled_overrides() const;

    // Saves the choice in extensions_state.json, then applies it. Nothing
    // when no entry has the id (and no file is touched).
    Result<std::optional<ExtensionRegistryEntry>> set_enabled(std::string_view id, bool enabled) const;

    // Merges the adapter's report ({"extensions": [{id, enabled,
    // dependency_*...}]}); returns every entry afterwards. Never fails.
    std::vector<ExtensionRegistryEntry> apply_runtime_extensions(const nlohmann::json& report) const;

    // Rediscovers the roots with the saved choices applied and installs the
    // result; on error the registry keeps its entries.
    Result<std::vector<ExtensionRegistryEntry>> reload() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

// The file of saved choices inside the configuration directory.
inline constexpr std::string_view kExtensionsStateFile = "extensions_state.json";

}  // namespace zel::server
