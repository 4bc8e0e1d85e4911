// "sidebar.mention": a file reference from the host's editor, inserted into
// a conversation's draft.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "server/host/host_handles.hpp"

namespace zel::server::host {

boost::asio::awaitable<Result<nlohmann::json>> process_mention(Handles host, nlohmann::json params);

}  // namespace zel::server::host
