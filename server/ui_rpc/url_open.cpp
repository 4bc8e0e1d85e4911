/*
 * Implements "url.open". The address is checked, a place among the openers alive is claimed, and
 * xdg-open starts with the address as its only argument. A detached waiter task then keeps the
 * child and the place until the opener exits. The places come from one process-wide counter, so
 * the limit spans every client. The reply goes out once the process has started and echoes the
 * caller's source and conversation id.
 */
#include "server/ui_rpc/url_open.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <utility>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "server/ui_rpc/project_git_methods.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;

bool refused_character(char32_t c) {
    // Tests decoded code points, not bytes: white space, C0 up to 0x1F, DEL at 0x7F and C1 from
    // 0x80 to 0x9F.
    return text::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Openers alive now, across every client. Each holds a counted place of the
// same kind as a remote git action's.
std::shared_ptr<std::atomic<unsigned>> openers_alive() {
    // A function-local static, made once, so every call shares the same counter.
    static const auto alive = std::make_shared<std::atomic<unsigned>>(0);
    return alive;
}

// Holds the opener until it exits, so it is reaped (dropping the handle
// would kill it), and its place with it.
asio::awaitable<void> reap_opener(process::Child opener, RemoteGitSlot place) {
    // A failed wait is only logged; either way the coroutine then ends and lets go of the child
    // and its place.
    auto exited = co_await opener.wait();
    if (!exited) log::debug(kUiRpcLog, "url.open opener could not be waited for", {{"error", exited.error().message()}});
    (void)place;
}

Json echoed(const Json& params, const char* key) {
    auto it = params.find(key);
    // A missing key echoes null, so the reply always carries both keys.
    return it == params.end() ? Json(nullptr) : *it;
}

asio::awaitable<Outcome> url_open(const UiRpcHandles&, rpc::Call& call) {
    const Json& params = call.request.params;
    auto url = checked_open_url(params);
    if (!url) co_return std::unexpected(std::move(url.error()));

    // The place is claimed before spawning, so a refused call never starts a process.
    auto place = RemoteGitSlot::try_claim(openers_alive(), kUrlOpenerLimit);
    if (!place) {
        log::warn(kUiRpcLog, "url.open refused: too many openers alive", {{"limit", std::to_string(kUrlOpenerLimit)}});
        co_return std::unexpected(internal_rpc_error(kUrlOpenersBusy));
    }
    process::Command command;
    command.program = "xdg-open";
    command.args = {*url};
    // With all three streams on the null device, the opener neither reads nor writes the server's
    // own streams.
    command.in = process::Stdio::null;
    command.out = process::Stdio::null;
    command.err = process::Stdio::null;
    auto opener = process::Child::spawn(command);
    if (!opener)
        co_return std::unexpected(internal_rpc_error(std::string(kUrlOpenerFailed) + opener.error().message()));
    auto ex = co_await asio::this_coro::executor;
    // The waiter runs apart from the request, so the reply does not wait for the opener to exit.
    zel::spawn(ex, reap_opener(std::move(*opener), std::move(*place)), "url.open opener");
    log::debug(kUiRpcLog, "url.open handed the address to xdg-open");

    Json reply{{"ok", true},
               {"url", std::move(*url)},
               {"source", echoed(params, "source")},
               {"conversation_id", echoed(params, "conversation_id")},
               {"transport", "rpc"}};
    co_return reply;
}

}  // namespace

std::expected<std::string, jsonrpc::RpcError> checked_open_url(const nlohmann::json& params) {
    auto it = params.find("url");
    if (it == params.end() || !it->is_string())
        return std::unexpected(rpc_error(jsonrpc::invalid_params_code, std::string(kUrlRequired)));
    const std::string_view url = text::trim_white_space(it->get_ref<const std::string&>());
    if (url.empty()) return std::unexpected(rpc_error(jsonrpc::invalid_params_code, std::string(kUrlRequired)));

    const std::string lower = text::ascii_lower(url.substr(0, 8));
    if (!lower.starts_with("http://") && !lower.starts_with("https://"))
        return std::unexpected(rpc_error(jsonrpc::invalid_params_code, std::string(kUrlSchemeRefused)));

    for (std::size_t i = 0; i < url.size();) {
        char32_t c = 0;
        // A return of 0 marks bytes that are not UTF-8, which are refused like a control
        // character.
        const std::size_t n = text::decode_utf8(url, i, c);
        if (n == 0 || refused_character(c))
            return std::unexpected(rpc_error(jsonrpc::invalid_params_code, std::string(kUrlCharactersRefused)));
        i += n;
    }
    return std::string(url);
}

void add_url_open_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "url.open", url_open);
}

}  // namespace zel::server::ui_rpc
