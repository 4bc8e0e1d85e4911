// The host application's projects and editor on "/rpc/ui":
// "project.ze2.status.get", "project.ze2.open", "project.ze2.create" and
// "file.open". The host sidebar client does the asking (server/host); these
// methods hand it the request and answer what it folded the outcome into,
// so a host that is away or says no is a normal reply, never an error.
#pragma once

#include <nlohmann/json.hpp>

namespace zel::server::ui_rpc {

// What "sidebar.file.open" is given: the request's "path", "line" and
// "column", each copied unchanged when present; nothing else.
nlohmann::json file_open_sidebar_params(const nlohmann::json& params);

}  // namespace zel::server::ui_rpc
