/*
 * Keeps a store rooted at a data directory and hands out one mutex per conversations directory,
 * shared by every caller naming the same path while any caller still holds it.
 */
#include "server/shell_output.hpp"

#include <map>

namespace zel::server {

struct ShellOutputStore::Inner {
    std::filesystem::path data_dir;
};

ShellOutputStore::ShellOutputStore(std::filesystem::path data_dir) : inner_(std::make_shared<Inner>()) {
    inner_->data_dir = std::move(data_dir);
}

Result<> ShellOutputStore::project_legacy(const std::filesystem::path&, uint64_t, nlohmann::json&) { return {}; }

std::shared_ptr<std::mutex> ShellOutputStore::lock_for_data_dir(const std::filesystem::path& data_dir) {
    static std::mutex registry_lock;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    // Lexical normalisation makes "a/./b" and "a/b" one key, but symlinks and relative versus
    // absolute forms of a path stay distinct.
    std::string key = (data_dir / "conversations").lexically_normal().string();
    std::lock_guard guard(registry_lock);
    auto& slot = registry[key];
    // A slot whose mutex every holder has released is refilled with a new one; entries are never
    // erased from the map.
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

}  // namespace zel::server
