// "view.get", "view.set", "hostUi.get" and "hostUi.recheck": which view the
// web client shows, and what the host application tells of its window.
#pragma once

#include <nlohmann/json.hpp>

#include "server/ui/ui_stores.hpp"

namespace zel::server::ui_rpc {

// {"active_view", the three active conversation keys, "user_name",
// "transport": "rpc"}; the console worker flag is left out.
nlohmann::json view_response(const UiSelectionSnapshot& selection);

}  // namespace zel::server::ui_rpc
