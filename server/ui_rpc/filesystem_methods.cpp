#include "server/ui_rpc/filesystem_methods.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "base/async.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "server/ui_rpc/filesystem_search.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;

bool own_type_is_link(int dirfd, const char* name) {
    struct stat own {};
    return ::fstatat(dirfd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
}

// The entry's own type as the listing reports it; file systems that report
// none are asked directly.
bool entry_is_symlink(int dirfd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_LNK;
    return own_type_is_link(dirfd, entry.d_name);
}

// What the entry leads to: a link is typed by its target, and only a link
// whose target is neither a folder nor a file (broken, a device, a pipe)
// shows as "symlink".
const char* entry_type(int dirfd, const char* name, bool is_symlink) {
    struct stat target {};
    if (::fstatat(dirfd, name, &target, 0) == 0) {
        if (S_ISDIR(target.st_mode)) return "directory";
        if (S_ISREG(target.st_mode)) return "file";
    }
    if (is_symlink || own_type_is_link(dirfd, name)) return "symlink";
    return "other";
}

Result<std::vector<FilesystemItem>> read_listing(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    UniqueDir handle(::fdopendir(fd));
    if (!handle) {
        const int err = errno;
        ::close(fd);
        return fail(Error::from_errno(err));
    }
    // Every entry's path starts with the folder's own text; a name has no
    // "/", so converting the two apart gives what converting them joined
    // would.
    const std::string prefix = text::lossy_utf8(join_path(dir, ""));
    std::vector<FilesystemItem> items;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (!entry) {
            if (errno != 0) return fail(Error::from_errno(errno));
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        FilesystemItem& item = items.emplace_back();
        item.is_symlink = entry_is_symlink(fd, *entry);
        item.type = entry_type(fd, entry->d_name, item.is_symlink);
        item.name = text::lossy_utf8(name);
        item.path.reserve(prefix.size() + item.name.size());
        item.path.append(prefix).append(item.name);
    }
    return items;
}

// The path without trailing separators and "." components, keeping its
// first `root` bytes (the leading "/" of an absolute path).
std::string_view trim_right(std::string_view path, size_t root) {
    while (path.size() > root) {
        const size_t slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!last.empty() && last != ".") break;
        path = slash == std::string_view::npos ? path.substr(0, 0) : path.substr(0, std::max(slash, root));
    }
    return path;
}

size_t root_length(std::string_view path) { return path.starts_with('/') ? 1 : 0; }

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

asio::awaitable<Outcome> filesystem_home_method(const UiRpcHandles&, rpc::Call&) { co_return filesystem_home(); }

asio::awaitable<Outcome> filesystem_list(const UiRpcHandles&, rpc::Call& call) {
    // Only what the listing reads goes to the pool, not a large request.
    Json slim = Json::object();
    if (auto it = call.request.params.find("path"); it != call.request.params.end()) slim["path"] = *it;
    auto job = [params = std::move(slim)] { return filesystem_list_sync(params); };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace

nlohmann::json to_json(FilesystemItem item) {
    // Built member by member: an initializer list would copy every text.
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.emplace("is_symlink", item.is_symlink);
    members.emplace("name", std::move(item.name));
    members.emplace("path", std::move(item.path));
    members.emplace("type", std::move(item.type));
    return out;
}

nlohmann::json to_json(std::vector<FilesystemItem> items) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(items.size());
    for (auto& item : items) elements.push_back(to_json(std::move(item)));
    return out;
}

std::string unicode_lower(std::string_view text) {
    if (is_ascii(text)) return text::ascii_lower(text);
    auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale: no language's special rules (Turkish dotless i and
    // the like), only Unicode's own, the final sigma among them.
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

void sort_items(std::vector<FilesystemItem>& items) {
    // Most names are lower-case already: only the others get a lowered
    // copy, and the sort moves indexes; the items then move once each.
    const size_t n = items.size();
    std::vector<std::string> lowered(n);
    std::vector<char> directory(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string& name = items[i].name;
        const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
        });
        if (!plain) lowered[i] = unicode_lower(name);
        directory[i] = items[i].type == "directory";
    }
    auto key = [&](size_t i) -> const std::string& { return lowered[i].empty() ? items[i].name : lowered[i]; };
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // std::string compares as unsigned bytes, a prefix first.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (directory[a] != directory[b]) return directory[a] > directory[b];
        return key(a) < key(b);
    });
    // Position k takes the item found at order[k]: each cycle of that
    // permutation is followed once, in place.
    for (size_t start = 0; start < n; ++start) {
        if (order[start] == start) continue;
        FilesystemItem held = std::move(items[start]);
        size_t k = start;
        while (order[k] != start) {
            const size_t from = order[k];
            items[k] = std::move(items[from]);
            order[k] = k;
            k = from;
        }
        items[k] = std::move(held);
        order[k] = k;
    }
}

std::optional<std::string> parent_path_text(std::string_view path) {
    const size_t root = root_length(path);
    const std::string_view trimmed = trim_right(path, root);
    if (trimmed.size() <= root) return std::nullopt;
    const size_t slash = trimmed.rfind('/');
    const std::string_view rest =
        slash == std::string_view::npos ? trimmed.substr(0, 0) : trimmed.substr(0, std::max(slash, root));
    return std::string(trim_right(rest, root));
}

std::optional<std::string_view> last_component(std::string_view path) {
    const size_t root = root_length(path);
    const std::string_view trimmed = trim_right(path, root);
    if (trimmed.size() <= root) return std::nullopt;
    const size_t slash = trimmed.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (last == "..") return std::nullopt;
    return last;
}

nlohmann::json filesystem_home(const EnvLookup& env) {
    auto home = env("HOME");
    return Json{{"ok", true}, {"home", home ? text::lossy_utf8(*home) : std::string(".")}, {"transport", "rpc"}};
}

std::expected<nlohmann::json, jsonrpc::RpcError> filesystem_list_sync(const nlohmann::json& params,
                                                                      const PathContext& context) {
    std::optional<std::string_view> requested;
    if (auto it = params.find("path"); it != params.end() && it->is_string())
        requested = it->get_ref<const std::string&>();
    auto dir = logical_absolute_path(requested, "~", context);
    if (!dir) return std::unexpected(internal_rpc_error(dir.error()));
    const std::string& dir_text = dir->native();

    struct stat st {};
    if (::stat(dir_text.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::unexpected(rpc_error(not_found_code, std::string(kPathNotFound)));
        return std::unexpected(internal_rpc_error(Error::from_errno(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(rpc_error(jsonrpc::invalid_params_code, std::string(kPathNotDirectory)));

    auto items = read_listing(dir_text);
    if (!items) return std::unexpected(internal_rpc_error(items.error()));
    sort_items(*items);

    auto parent = parent_path_text(dir_text);
    Json reply{{"ok", true},
               {"path", text::lossy_utf8(dir_text)},
               {"parent", parent ? Json(text::lossy_utf8(*parent)) : Json(nullptr)},
               {"transport", "rpc"}};
    // Assigned, not listed above: an initializer list may copy a large array.
    reply["items"] = to_json(std::move(*items));
    return reply;
}

void add_filesystem_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "filesystem.home", filesystem_home_method);
    add_method(table, handles, "filesystem.list", filesystem_list);
    add_method(table, handles, "filesystem.search", filesystem_search);
}

}  // namespace zel::server::ui_rpc
