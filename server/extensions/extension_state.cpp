// The registry's changes after discovery: saved enabled choices in
// extensions_state.json and the adapter's reports merged into the entries.
#include "server/extensions/extension_state.hpp"

#include <sys/stat.h>

#include <mutex>

#include "base/fs.hpp"
#include "server/extensions/extension_registry_inner.hpp"

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// Every read-modify-write of a state file goes through this one lock, so two
// choices saved at once both end up in the file.
std::mutex& state_file_lock() {
    static std::mutex lock;
    return lock;
}

bool is_state_file(const stdfs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Saves `enabled` for `id` in the state file, keeping everything else in it.
// Call with the state file lock held.
Result<> save_choice(const stdfs::path& config_dir, const std::string& id, bool enabled) {
    if (auto made = fs::create_dirs(config_dir, 0700); !made)
        return fail(std::move(made.error()).context("failed to create ZEL-RS config dir " + config_dir.string()));
    const auto file = config_dir / kExtensionsStateFile;
    Json document = Json::object();
    if (is_state_file(file)) {
        auto read = read_json_object(file);
        if (!read) return fail(std::move(read.error()));
        document = std::move(*read);
    }
    auto& extensions = document["extensions"];
    if (!extensions.is_object()) extensions = Json::object();
    auto& member = extensions[id];
    if (!member.is_object()) member = Json::object();
    member["enabled"] = enabled;
    if (auto written = fs::write_file_atomic(file, render_extensions_state(document)); !written)
        return fail(std::move(written.error()).context("failed to write extension state " + file.string()));
    return {};
}

// Applies one element of an adapter report to its entry.
void apply_report_element(ExtensionRegistryEntry& e, const Json& element) {
    auto boolean = [&](const char* key, bool& field) {
        auto it = element.find(key);
        if (it != element.end() && it->is_boolean()) field = it->get<bool>();
    };
    boolean("enabled", e.enabled);
    boolean("dependency_ok", e.dependency_ok);
    if (auto status = usable_text(element, "dependency_status")) e.dependency_status = std::move(*status);
    if (auto it = element.find("dependency_message"); it != element.end() && it->is_string())
        e.dependency_message = it->get<std::string>();
    if (auto it = element.find("dependency_details"); it != element.end() && it->is_object())
        e.dependency_details = *it;
    boolean("has_dependency_check", e.has_dependency_check);
    boolean("has_dependency_install", e.has_dependency_install);
    e.refresh_active();
}

}  // namespace

std::string render_extensions_state(const Json& document) {
    // dump(2): two blanks per level, ": " between key and value, "{}" and
    // "[]" for empty ones, keys in ascending byte order.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<> apply_enabled_overrides(std::vector<ExtensionRegistryEntry>& entries,
                                 const std::optional<stdfs::path>& config_dir) {
    if (!config_dir) return {};
    const auto file = *config_dir / kExtensionsStateFile;
    if (!is_state_file(file)) return {};
    auto document = read_json_object(file);
    if (!document) return fail(std::move(document.error()));
    auto saved = document->find("extensions");
    if (saved == document->end() || !saved->is_object()) return {};
    for (auto& e : entries) {
        auto choice = saved->find(e.id);
        if (choice == saved->end() || !choice->is_object()) continue;
        auto enabled = choice->find("enabled");
        if (enabled == choice->end() || !enabled->is_boolean()) continue;
        e.enabled = enabled->get<bool>();
        e.refresh_active();
    }
    return {};
}

Result<std::optional<ExtensionRegistryEntry>> ExtensionRegistry::set_enabled(std::string_view id, bool enabled) const {
    if (!contains(id)) return std::optional<ExtensionRegistryEntry>();
    if (!inner_->config_dir) return fail("ZEL-RS extension enablement requires a configured config dir");
    // The file lock is held until memory agrees with the file: two choices
    // made at once land in the same order in both.
    std::lock_guard file_guard(state_file_lock());
    ZEL_TRY(save_choice(*inner_->config_dir, std::string(id), enabled));
    std::unique_lock guard(inner_->lock);
    for (auto& e : inner_->entries) {
        if (e.id != id) continue;
        e.enabled = enabled;
        e.refresh_active();
        inner_->refresh_default();
        return std::optional<ExtensionRegistryEntry>(e);
    }
    // A reload dropped the entry meanwhile; the file keeps the choice.
    return std::optional<ExtensionRegistryEntry>();
}

std::vector<ExtensionRegistryEntry> ExtensionRegistry::apply_runtime_extensions(const Json& report) const {
    if (!report.is_object()) return list();
    auto reported = report.find("extensions");
    if (reported == report.end() || !reported->is_array()) return list();
    std::unique_lock guard(inner_->lock);
    for (const auto& element : *reported) {
        auto id = usable_text(element, "id");
        if (!id) continue;
        for (auto& e : inner_->entries) {
            if (e.id != *id) continue;
            apply_report_element(e, element);
            break;
        }
    }
    inner_->refresh_default();
    return inner_->entries;
}

}  // namespace zel::server
