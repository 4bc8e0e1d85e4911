// The error values and reply touches that every RPC namespace's handlers
// share, so a store failure reads the same on every namespace.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace zel::server::rpc {

// An error with no data.
jsonrpc::RpcError rpc_error(std::int64_t code, std::string message);
// -32602 with the text.
jsonrpc::RpcError invalid_params(std::string message);
// -32603 with the failure's outermost message only: the causes stay in the
// log of whoever failed, the client gets one line.
jsonrpc::RpcError internal_rpc_error(const Error& error);
jsonrpc::RpcError internal_rpc_error(std::string_view message);
jsonrpc::RpcError internal_rpc_error(const nlohmann::json::exception& error);
// A blocking job that did not finish (it threw): -32603 with what it threw.
jsonrpc::RpcError internal_rpc_error(const std::exception_ptr& error);

// Sets "transport": "rpc" on an object reply (replacing one already there);
// a value of another kind is returned unchanged.
nlohmann::json with_rpc_transport(nlohmann::json reply);

}  // namespace zel::server::rpc
