// Settings and splash schemas. The settings schema and its fragments are
// files in the extension's own directory; nothing outside that directory is
// ever read: paths are confined (no absolute path, no "..", no link on the
// way), and the file is then opened one directory at a time with O_NOFOLLOW,
// so a link swapped in after the check is refused too. Files are read on the
// blocking pool and never cached: an edit shows on the next request.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/async.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "server/extensions/settings_methods.hpp"

namespace zel::server::settings {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kSettingsSchemaFile = "settings_schema.json";
// A schema is a form description; anything larger is not one.
constexpr std::size_t kMaxSchemaBytes = std::size_t{16} << 20;

// The components of a relative path under the confinement rules, trimmed;
// nothing when a rule is broken.
std::optional<std::vector<std::string>> confined_components(std::string_view relative) {
    if (relative.starts_with('/')) return std::nullopt;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view raw = relative.substr(start, end - start);
        start = end + 1;
        if (raw.empty() || raw == ".") continue;
        auto part = text::trim_white_space(raw);
        // " .. " climbs as well as ".." once trimmed.
        if (raw == ".." || part == "..") return std::nullopt;
        if (part.empty()) return std::nullopt;
        if (part == ".") continue;
        out.emplace_back(part);
    }
    return out;
}

bool names_a_link(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::symlink_status(path, ec).type() == stdfs::file_type::symlink;
}

enum class OpenState { Opened, Missing, Link, Failed };

struct OpenedFile {
    OpenState state = OpenState::Missing;
    UniqueFd fd;
    int error = 0;
};

// Opens base/components... walking one directory at a time without
// following links; the last component must be a regular file.
OpenedFile open_confined(const stdfs::path& base, const std::vector<std::string>& components) {
    OpenedFile out;
    if (components.empty()) return out;
    UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto failed = [&out](int err) {
        out.error = err;
        out.state = err == ELOOP ? OpenState::Link
                    : (err == ENOENT || err == ENOTDIR) ? OpenState::Missing
                                                        : OpenState::Failed;
        return std::move(out);
    };
    if (!dir) return failed(errno);
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        UniqueFd next(::openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // A link opened with O_DIRECTORY | O_NOFOLLOW reports ENOTDIR:
            // tell it apart from a missing directory.
            int err = errno;
            struct stat st{};
            if (err == ENOTDIR && ::fstatat(dir.get(), components[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                err = ELOOP;
            return failed(err);
        }
        dir = std::move(next);
    }
    // O_NONBLOCK: a FIFO put there must not hang the pool thread.
    UniqueFd file(::openat(dir.get(), components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return failed(errno);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return out;  // a directory, a device: no schema there
    out.state = OpenState::Opened;
    out.fd = std::move(file);
    return out;
}

// The whole file as UTF-8 text; the error text is the cause alone.
Result<std::string> read_text(const UniqueFd& fd) {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::size_t>(n) > kMaxSchemaBytes) return fail("file is larger than 16 MiB");
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (!text::valid_utf8(data)) return fail("stream did not contain valid UTF-8");
    return data;
}

// What one schema read came to: a JSON value, the file missing (or no
// regular file, or not confined), or a JSON-RPC error.
struct SchemaRead {
    enum class Kind { Value, Missing, Invalid, Error } kind = Kind::Missing;
    Json value;
    jsonrpc::RpcError error;
};

// Reads and parses base/components... (`shown` is the path for messages).
SchemaRead read_schema_file(const stdfs::path& base, const std::vector<std::string>& components,
                            const stdfs::path& shown) {
    SchemaRead out;
    auto opened = open_confined(base, components);
    switch (opened.state) {
        case OpenState::Missing: return out;
        case OpenState::Link: out.kind = SchemaRead::Kind::Invalid; return out;
        case OpenState::Failed:
            out.kind = SchemaRead::Kind::Error;
            out.error = internal_rpc_error("failed to read " + shown.string() + ": " + Error::from_errno(opened.error).message());
            return out;
        case OpenState::Opened: break;
    }
    auto text = read_text(opened.fd);
    if (!text) {
        out.kind = SchemaRead::Kind::Error;
        out.error = internal_rpc_error("failed to read " + shown.string() + ": " + text.error().message());
        return out;
    }
    auto parsed = json::parse(*text);
    if (!parsed) {
        out.kind = SchemaRead::Kind::Error;
        out.error = internal_rpc_error("failed to parse " + shown.string() + ": " + parsed.error().message());
        return out;
    }
    out.kind = SchemaRead::Kind::Value;
    out.value = std::move(*parsed);
    return out;
}

// The confined components of `relative` below `base`, none of them a link
// now (the open walks them again without following links).
std::optional<std::vector<std::string>> checked_components(const stdfs::path& base, std::string_view relative) {
    auto parts = confined_components(relative);
    if (!parts) return std::nullopt;
    stdfs::path built = base;
    for (const auto& part : *parts) {
        built /= part;
        if (names_a_link(built)) return std::nullopt;
    }
    return parts;
}

// The components from the source root to the extension's directory.
std::optional<std::vector<std::string>> root_components(const ExtensionRegistryEntry& entry) {
    return checked_components(entry.source_root, entry.path);
}

// Settings schema: the file's object, or the "missing_file" reply.
Outcome read_settings_schema(const ExtensionRegistryEntry& entry) {
    auto parts = root_components(entry);
    if (parts) {
        auto dir = *extension_root_dir(entry);
        parts->emplace_back(kSettingsSchemaFile);
        auto read = read_schema_file(entry.source_root, *parts, dir / kSettingsSchemaFile);
        if (read.kind == SchemaRead::Kind::Error) return std::unexpected(std::move(read.error));
        if (read.kind == SchemaRead::Kind::Value) {
            if (!read.value.is_object())
                return std::unexpected(
                    internal_rpc_error((dir / kSettingsSchemaFile).string() + " must contain a JSON object"));
            read.value["schema_source"] = "file";
            read.value["transport"] = "rpc";
            return std::move(read.value);
        }
    }
    return Json{{"fields", Json::array()}, {"schema_source", "missing_file"}, {"transport", "rpc"}, {"version", "1"}};
}

Outcome read_schema_fragment(const ExtensionRegistryEntry& entry, const std::string& target) {
    const auto invalid = invalid_params("invalid schema fragment target");
    auto path = extension_root_relative_file_path(entry, target);
    auto parts = root_components(entry);
    auto target_parts = confined_components(target);
    if (!path || !parts || !target_parts) return std::unexpected(invalid);
    parts->insert(parts->end(), target_parts->begin(), target_parts->end());
    auto read = read_schema_file(entry.source_root, *parts, *path);
    switch (read.kind) {
        case SchemaRead::Kind::Invalid: return std::unexpected(invalid);
        case SchemaRead::Kind::Missing: return std::unexpected(invalid_params("schema fragment not found: " + target));
        case SchemaRead::Kind::Error: return std::unexpected(std::move(read.error));
        case SchemaRead::Kind::Value: break;
    }
    Json document = std::move(read.value);
    if (document.is_array()) document = Json{{"fields", std::move(document)}};
    if (!document.is_object())
        return std::unexpected(internal_rpc_error(path->string() + " must contain a JSON object or fields array"));
    document["schema_source"] = "fragment_file";
    document["schema_target"] = target;
    document["transport"] = "rpc";
    return document;
}

}  // namespace

std::optional<stdfs::path> confined_path(const stdfs::path& base, std::string_view relative) {
    auto parts = checked_components(base, relative);
    if (!parts) return std::nullopt;
    stdfs::path built = base;
    for (const auto& part : *parts) built /= part;
    return built;
}

std::optional<stdfs::path> extension_root_dir(const ExtensionRegistryEntry& entry) {
    return confined_path(entry.source_root, entry.path);
}

std::optional<stdfs::path> extension_root_relative_file_path(const ExtensionRegistryEntry& entry,
                                                             std::string_view target) {
    if (text::trim_white_space(target).empty()) return std::nullopt;
    auto dir = extension_root_dir(entry);
    if (!dir) return std::nullopt;
    return confined_path(*dir, target);
}

asio::awaitable<Outcome> settings_schema_get(const SettingsServices& s, Json params) {
    auto id = require_extension_id(params);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto entry = ensure_registered_extension(s, *id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    auto job = [entry = std::move(*entry)] { return read_settings_schema(entry); };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<Outcome> schema_fragment_get(const SettingsServices& s, Json params) {
    auto id = require_extension_id(params);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto target = usable_member(params, "target");
    if (!target) co_return std::unexpected(invalid_params("target is required"));
    auto entry = ensure_registered_extension(s, *id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    auto job = [entry = std::move(*entry), target = std::move(*target)] { return read_schema_fragment(entry, target); };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<Outcome> splash_schema_get(const SettingsServices& s, Json params, sio::Socket caller) {
    auto id = require_extension_id(params);
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (auto entry = ensure_registered_extension(s, *id); !entry) co_return std::unexpected(std::move(entry.error()));
    Json request{{"extension_id", *id}};
    auto result = co_await adapter_extension_request_with_params(s, "extension.get_splash_schema", std::move(request),
                                                               std::move(caller));
    if (!result) co_return result;
    if (!result->is_object())
        co_return Json{{"extension_id", *id}, {"fields", Json::array()}, {"transport", "rpc"}, {"version", "1"}};
    Json reply = std::move(*result);
    if (!reply.contains("extension_id")) reply["extension_id"] = *id;
    if (!reply.contains("schema_source")) reply["schema_source"] = "adapter";
    co_return with_rpc_transport(std::move(reply));
}

}  // namespace zel::server::settings
