/*
 * Discovers extensions from ordered roots and keeps them in a registry guarded by a reader-writer
 * lock. discover_extensions walks each root, the first as "builtin" and later ones as "user": a
 * root with extensions.json is read through index_root, otherwise scanned_root lists its
 * subdirectories. Each extension becomes an entry through entry_from_parts, which merges the index
 * element with manifest.json, and a later root overrides an earlier one by id. load and reload run
 * discovery and then apply_enabled_overrides; copies of an ExtensionRegistry share one Inner,
 * whose entries are read under a shared lock and replaced under a unique one.
 */
#include "server/extensions/extension_registry.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/extensions/extension_registry_inner.hpp"

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// The log target of load's warning.
constexpr std::string_view kRegistryTarget = "zel_server::extensions";

// Gives a copy of an object value or {}, so callers read fields from it without type checks.
Json object_field(const Json& object, std::string_view key) {
    if (!object.is_object()) return Json::object();
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return Json::object();
    return *it;
}

// A value that is not a boolean counts as absent.
std::optional<bool> bool_field(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// The index element decides when it has the key at all, else the manifest
// when it has it; a value that is not a boolean counts as true.
bool enabled_rule(const Json& index_entry, const Json& manifest) {
    // Index {"enabled": false} with manifest {"enabled": true} gives false; an index without the
    // key and manifest {"enabled": "no"} gives true.
    for (const Json* source : {&index_entry, &manifest}) {
        if (!source->is_object() || !source->contains("enabled")) continue;
        return bool_field(*source, "enabled").value_or(true);
    }
    return true;
}

template <class... Sources>
std::string first_text(std::string_view key, std::string fallback, const Sources&... sources) {
    std::optional<std::string> found;
    ((found = found ? found : usable_text(sources, key)), ...);
    return found ? std::move(*found) : std::move(fallback);
}

// The code's value is treated as an errno.
Error io_error(const std::error_code& ec) { return Error::from_errno(ec.value()); }

// A root with extensions.json: its entries in array order.
Result<std::vector<ExtensionRegistryEntry>> index_root(const stdfs::path& root, std::string_view kind,
                                                       const stdfs::path& index_file) {
    // An unreadable or invalid index fails the whole root.
    auto index = read_json_object(index_file);
    if (!index) return fail(std::move(index.error()));
    auto list = index->find("extensions");
    if (list == index->end() || !list->is_array()) return fail("extensions.json must contain an extensions array");
    std::vector<ExtensionRegistryEntry> out;
    for (const auto& element : *list) {
        // Non-object and empty elements are skipped silently.
        if (!element.is_object() || element.empty()) continue;
        // "path" names the directory, falling back to "id"; an element with neither is skipped.
        auto relative = usable_text(element, "path");
        if (!relative) relative = usable_text(element, "id");
        if (!relative) continue;
        // A missing manifest yields {} and the entry is still made; an unreadable or malformed one
        // fails discovery.
        auto manifest = read_manifest(root, *relative);
        if (!manifest) return fail(std::move(manifest.error()));
        out.push_back(entry_from_parts(root, kind, std::move(*relative), element, std::move(*manifest)));
    }
    return out;
}

// A root without an index: one extension per subdirectory with a manifest,
// ordered by id.
Result<std::vector<ExtensionRegistryEntry>> scanned_root(const stdfs::path& root, std::string_view kind) {
    std::error_code ec;
    stdfs::directory_iterator it(root, ec);
    // An unlistable root fails discovery, unlike a missing one, which discover_extensions skips.
    if (ec) return fail(io_error(ec).context("failed to read extensions dir " + root.string()));
    std::vector<ExtensionRegistryEntry> out;
    for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
        // Catches a failed increment from the previous step; the check after the loop catches one
        // that ended it.
        if (ec) return fail(io_error(ec));
        // The entry's own type: a link to a directory is not followed.
        auto status = it->symlink_status(ec);
        if (ec) return fail(io_error(ec));
        if (status.type() != stdfs::file_type::directory) continue;
        std::string name = text::lossy_utf8(it->path().filename().native());
        // Folders whose names start with "." or "_" are never extensions.
        if (name.starts_with('.') || name.starts_with('_')) continue;
        auto manifest = read_manifest(root, name);
        if (!manifest) return fail(std::move(manifest.error()));
        // A directory with no manifest, a manifest that is not a JSON object, or {} is left out.
        if (manifest->empty()) continue;
        out.push_back(entry_from_parts(root, kind, std::move(name), Json::object(), std::move(*manifest)));
    }
    if (ec) return fail(io_error(ec));
    // Sorted by the resolved id, which may differ from the folder name when the manifest sets its
    // own.
    std::stable_sort(out.begin(), out.end(),
                     [](const ExtensionRegistryEntry& a, const ExtensionRegistryEntry& b) { return a.id < b.id; });
    return out;
}

}  // namespace

std::optional<std::string> usable_text(const Json& object, std::string_view key) {
    return json::usable_text(object, key);
}

// --- ExtensionRegistryEntry ---------------------------------------------------

stdfs::path ExtensionRegistryEntry::directory() const { return source_root / path; }

Json ExtensionRegistryEntry::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["name"] = name;
    out["type"] = type;
    out["path"] = path;
    // lossy_utf8 keeps the JSON string valid UTF-8 for a path with other bytes.
    out["source_root"] = text::lossy_utf8(source_root.native());
    out["source_kind"] = source_kind;
    out["enabled"] = enabled;
    out["active"] = active;
    out["version"] = version;
    out["dependency_ok"] = dependency_ok;
    out["dependency_status"] = dependency_status;
    out["dependency_message"] = dependency_message;
    out["dependency_details"] = dependency_details;
    out["has_dependency_check"] = has_dependency_check;
    out["has_dependency_install"] = has_dependency_install;
    out["install_source"] = install_source;
    out["installer_meta"] = installer_meta;
    out["manifest"] = manifest;
    out["capabilities"] = capabilities;
    out["ui"] = ui;
    return out;
}

// --- Discovery -------------------------------------------------------------------

Result<Json> read_json_object(const stdfs::path& path) {
    auto bytes = fs::read_file(path);
    if (!bytes) return fail(std::move(bytes.error()).context("failed to read JSON file " + path.string()));
    // Invalid UTF-8 is refused before parsing, with the same file context as a read error.
    if (!text::valid_utf8(*bytes))
        return fail(Error("stream did not contain valid UTF-8").context("failed to read JSON file " + path.string()));
    auto value = json::parse(*bytes);
    if (!value) return fail(std::move(value.error()).context("failed to parse JSON file " + path.string()));
    // Valid JSON that is not an object yields {} rather than an error, which callers read as an
    // empty manifest.
    if (!value->is_object()) return Json::object();
    return std::move(*value);
}

Result<Json> read_manifest(const stdfs::path& root, const std::string& relative) {
    auto file = root / relative / "manifest.json";
    std::error_code ec;
    // A missing file, a directory or a failed check yields {}, not an error; is_regular_file
    // follows links.
    if (!stdfs::is_regular_file(file, ec)) return Json::object();
    return read_json_object(file);
}

ExtensionRegistryEntry entry_from_parts(const stdfs::path& root, std::string_view source_kind, std::string relative,
                                        Json index_entry, Json manifest) {
    if (!manifest.is_object()) manifest = Json::object();
    ExtensionRegistryEntry e;
    // Relative "tools" with manifest {"id": "t1"} and no index id gives id "t1", name "t1" when
    // neither source names one, and type "tools".
    e.id = first_text("id", relative, index_entry, manifest);
    e.name = first_text("name", e.id, index_entry, manifest);
    e.type = first_text("type", relative, index_entry, manifest);
    e.path = std::move(relative);
    e.source_root = root;
    e.source_kind = std::string(source_kind);
    e.enabled = enabled_rule(index_entry, manifest);
    e.version = usable_text(manifest, "version").value_or("");
    // At this point dependency_ok only records that a version is present: "unchecked" with one,
    // "error" and a message without.
    e.dependency_ok = !e.version.empty();
    e.dependency_status = e.dependency_ok ? "unchecked" : "error";
    if (!e.dependency_ok) e.dependency_message = "Extension manifest.version is required for " + e.id;
    const Json dependencies = object_field(manifest, "dependencies");
    e.has_dependency_check = bool_field(dependencies, "has_check").value_or(false);
    e.has_dependency_install = bool_field(dependencies, "has_install").value_or(false);
    e.install_source = object_field(index_entry, "install_source");
    e.installer_meta = object_field(index_entry, "installer_meta");
    e.capabilities = object_field(manifest, "capabilities");
    e.ui = object_field(manifest, "ui");
    e.manifest = std::move(manifest);
    // Runs after every other field is set.
    e.refresh_active();
    return e;
}

Result<std::vector<ExtensionRegistryEntry>> discover_extensions(const std::vector<stdfs::path>& roots) {
    std::vector<ExtensionRegistryEntry> result;
    for (size_t position = 0; position < roots.size(); ++position) {
        const auto& root = roots[position];
        // Only the first root is "builtin"; every later root is "user".
        const std::string_view kind = position == 0 ? "builtin" : "user";
        std::error_code ec;
        // A root that is missing or not a directory is skipped without error.
        if (!stdfs::is_directory(root, ec)) continue;
        const auto index_file = root / "extensions.json";
        auto found = stdfs::is_regular_file(index_file, ec) ? index_root(root, kind, index_file)
                                                            : scanned_root(root, kind);
        // One failing root fails the whole discovery; nothing gathered from earlier roots is
        // returned.
        if (!found) return fail(std::move(found.error()));
        // A later entry of the same id replaces the earlier one and takes its
        // place after everything gathered so far.
        for (auto& entry : *found) {
            // builtin [a, b] then user [a] gives [b, a], with the user's a.
            auto same = std::find_if(result.begin(), result.end(),
                                     [&](const ExtensionRegistryEntry& e) { return e.id == entry.id; });
            if (same != result.end()) result.erase(same);
            result.push_back(std::move(entry));
        }
    }
    return result;
}

// --- ExtensionRegistry -----------------------------------------------------------

ExtensionRegistry::ExtensionRegistry() : ExtensionRegistry({}, std::nullopt, {}) {}

// Each constructor call creates a fresh Inner; only copies of the registry share one.
ExtensionRegistry::ExtensionRegistry(std::vector<stdfs::path> roots, std::optional<stdfs::path> config_dir,
                                     std::vector<ExtensionRegistryEntry> entries)
    : inner_(std::make_shared<Inner>(std::move(roots), std::move(config_dir), std::move(entries))) {}

ExtensionRegistry ExtensionRegistry::load(std::vector<stdfs::path> roots, std::optional<stdfs::path> config_dir,
                                          const stdfs::path& warn_path) {
    auto entries = discover_extensions(roots);
    if (entries) {
        if (auto applied = apply_enabled_overrides(*entries, config_dir); !applied)
            entries = std::unexpected(std::move(applied.error()));
    }
    // Discovery or override failure is logged and gives a registry with no entries but the same
    // roots and configuration directory, so a later reload can still succeed.
    if (!entries) {
        log::warn(kRegistryTarget, "failed to load ZEL-RS extension registry",
                  {{"error", entries.error().message()}, {"path", warn_path.string()}});
        return ExtensionRegistry(std::move(roots), std::move(config_dir), {});
    }
    return ExtensionRegistry(std::move(roots), std::move(config_dir), std::move(*entries));
}

// Returns a copy, so the caller keeps it after the lock is released.
std::optional<ExtensionRegistryEntry> ExtensionRegistry::get(std::string_view id) const {
    std::shared_lock guard(inner_->lock);
    for (const auto& e : inner_->entries)
        if (e.id == id) return e;
    return std::nullopt;
}

bool ExtensionRegistry::contains(std::string_view id) const {
    std::shared_lock guard(inner_->lock);
    return std::any_of(inner_->entries.begin(), inner_->entries.end(),
                       [&](const ExtensionRegistryEntry& e) { return e.id == id; });
}

std::vector<ExtensionRegistryEntry> ExtensionRegistry::list() const {
    std::shared_lock guard(inner_->lock);
    // A copy taken under the lock; later reloads do not change it.
    return inner_->entries;
}

std::optional<stdfs::path> ExtensionRegistry::config_dir() const { return inner_->config_dir; }

std::vector<stdfs::path> ExtensionRegistry::roots() const { return inner_->roots; }

// Recomputed by refresh_default whenever reload replaces the entries.
std::optional<std::string> ExtensionRegistry::default_extension_id() const {
    std::shared_lock guard(inner_->lock);
    return inner_->default_id;
}

Json ExtensionRegistry::enabled_overrides() const {
    Json out = Json::object();
    std::shared_lock guard(inner_->lock);
    // Maps each entry id to its enabled flag; a repeated id would keep the later entry's value.
    for (const auto& e : inner_->entries) out[e.id] = e.enabled;
    return out;
}

Result<std::vector<ExtensionRegistryEntry>> ExtensionRegistry::reload() const {
    // The roots and the configuration directory never change, so no lock is
    // needed to read them; discovery itself holds none.
    auto entries = discover_extensions(inner_->roots);
    if (!entries) return fail(std::move(entries.error()));
    // On failure the stored entries and default are left as they were.
    ZEL_TRY(apply_enabled_overrides(*entries, inner_->config_dir));
    // Taken only for the swap, so readers are not blocked while discovery reads the disk.
    std::unique_lock guard(inner_->lock);
    // Copied, not moved, because the same list is returned to the caller.
    inner_->entries = *entries;
    // Done under the same lock so no reader sees the new entries with the old default.
    inner_->refresh_default();
    return std::move(*entries);
}

}  // namespace zel::server
