// "config.get" and "config.update": the user name and the console worker id
// switch, kept by the UI selection store beside the selection.
#include "base/async.hpp"
#include "server/extensions/settings_methods.hpp"

namespace zel::server::settings {

namespace asio = boost::asio;

Json config_reply(const UiSelectionSnapshot& snapshot) {
    auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
    return Json{{"active_conversation", text(snapshot.active_conversation)},
                {"active_conversation_id", text(snapshot.active_conversation)},
                {"active_view", snapshot.active_view},
                {"ok", true},
                {"show_console_worker_id", snapshot.show_console_worker_id},
                {"transport", "rpc"},
                {"user_name", text(snapshot.user_name)}};
}

asio::awaitable<Outcome> config_get(const SettingsServices& s, Json) {
    co_return config_reply(s.ui_selection.snapshot());
}

asio::awaitable<Outcome> config_update(const SettingsServices& s, Json params) {
    // A name that is not usable text clears it; only a missing key keeps it.
    auto user_name = UserNameUpdate::keep();
    if (auto it = params.find("user_name"); it != params.end()) {
        auto name = usable_text(*it);
        if (name)
            if (auto sized = check_ui_text_size("user_name", *name); !sized)
                co_return std::unexpected(invalid_params(sized.error().message()));
        user_name = name ? UserNameUpdate::set(std::move(*name)) : UserNameUpdate::clear();
    }
    std::optional<bool> show_worker_id;
    if (auto it = params.find("show_console_worker_id"); it != params.end()) {
        if (!it->is_boolean())
            co_return std::unexpected(
                rpc_error(jsonrpc::invalid_params_code, "show_console_worker_id boolean is required"));
        show_worker_id = it->get<bool>();
    }
    // The store writes app_state.json: off the I/O thread. It serialises its
    // writes and always writes its newest state, so two updates finishing in
    // either order leave the later one on disk.
    auto store = s.ui_selection;
    auto job = [store, user_name = std::move(user_name), show_worker_id]() mutable {
        return store.update_app_config(std::move(user_name), show_worker_id);
    };
    auto updated = co_await blocking(std::move(job));
    if (!updated) co_return std::unexpected(internal_rpc_error(updated.error()));
    co_return config_reply(*updated);
}

}  // namespace zel::server::settings
