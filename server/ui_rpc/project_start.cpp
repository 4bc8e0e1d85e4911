#include "server/ui_rpc/project_start.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

std::string home_dir(const PathContext& context) {
    auto home = context.env("HOME");
    return home ? text::lossy_utf8(*home) : std::string(".");
}

// Only what the start directory reads of the params, so that the blocking
// job does not copy a large request.
Json start_params(const Json& params) {
    Json slim = Json::object();
    if (!params.is_object()) return slim;
    for (const char* key : {"conversation_id", "path"})
        if (auto it = params.find(key); it != params.end()) slim[key] = *it;
    return slim;
}

}  // namespace

std::string join_path(std::string base, std::string_view rest) {
    if (rest.starts_with('/')) return std::string(rest);
    if (!base.empty() && !base.ends_with('/')) base += '/';
    base += rest;
    return base;
}

Result<std::string> process_current_dir() {
    std::error_code ec;
    auto cwd = stdfs::current_path(ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    return cwd.string();
}

Result<stdfs::path> logical_absolute_path(std::optional<std::string_view> requested, std::string_view default_path,
                                          const PathContext& context) {
    std::string_view text = default_path;
    if (requested) {
        std::string_view trimmed = text::trim_white_space(*requested);
        if (!trimmed.empty()) text = trimmed;
    }
    // "~user" is not expanded: only the server's own home is known here.
    std::string expanded;
    if (text == "~")
        expanded = home_dir(context);
    else if (text.starts_with("~/"))
        expanded = join_path(home_dir(context), text.substr(2));
    else
        expanded = std::string(text);
    if (expanded.starts_with('/')) return stdfs::path(std::move(expanded));
    auto cwd = context.current_dir();
    if (!cwd) return fail(std::move(cwd.error()));
    return stdfs::path(join_path(std::move(*cwd), expanded));
}

std::optional<std::string> conversation_cwd(const ConversationMeta& meta) {
    if (auto cwd = json::usable_text(meta.settings, "cwd")) return cwd;
    return text::normalized_nonempty(meta.cwd);
}

std::optional<std::string> conversation_cwd_from_params_blocking(const ConversationStore& conversations,
                                                                 const Json& params) {
    auto id = json::usable_text(params, "conversation_id");
    if (!id) return std::nullopt;
    // A record that cannot be read only means there is no directory to
    // start from; the caller falls back to the next default.
    auto meta = conversations.load_meta_if_exists(*id);
    if (!meta || !*meta) return std::nullopt;
    return conversation_cwd(**meta);
}

std::expected<stdfs::path, RpcError> project_start_from_params_blocking(const UiRpcHandles& handles,
                                                                        const Json& params,
                                                                        const PathContext& context) {
    // The default is worked out even when "path" wins, so every request
    // reads the same stores in the same order.
    std::string fallback;
    if (auto cwd = conversation_cwd_from_params_blocking(handles.conversations, params))
        fallback = std::move(*cwd);
    else if (auto root = handles.host_ui.snapshot().project_root)
        fallback = std::move(*root);
    else
        fallback = text::lossy_utf8(handles.config.roots.config_dir.string());

    std::optional<std::string_view> requested;
    if (params.is_object())
        if (auto it = params.find("path"); it != params.end() && it->is_string())
            requested = it->get_ref<const std::string&>();

    auto start = logical_absolute_path(requested, fallback, context);
    if (!start) return std::unexpected(internal_rpc_error(start.error()));
    return std::move(*start);
}

asio::awaitable<std::optional<std::string>> conversation_cwd_from_params(const UiRpcHandles& handles,
                                                                         const Json& params) {
    const UiRpcHandles* h = &handles;
    auto job = [h, slim = start_params(params)] { return conversation_cwd_from_params_blocking(h->conversations, slim); };
    std::optional<std::string> cwd;
    try {
        cwd = co_await zel::blocking(std::move(job));
    } catch (...) {
        // As with an unreadable record: no directory, no reply of its own.
    }
    co_return cwd;
}

asio::awaitable<std::expected<stdfs::path, RpcError>> project_start_from_params(const UiRpcHandles& handles,
                                                                                const Json& params) {
    const UiRpcHandles* h = &handles;
    auto job = [h, slim = start_params(params)] { return project_start_from_params_blocking(*h, slim); };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace zel::server::ui_rpc
