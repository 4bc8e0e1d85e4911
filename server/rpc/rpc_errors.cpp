/*
 * Builds the JSON-RPC error values that RPC handlers return. Every kind goes through rpc_error:
 * invalid_params gives the invalid-params code, and each internal_rpc_error overload gives the
 * internal-error code with a single message.
 */
#include "server/rpc/rpc_errors.hpp"

namespace zel::server::rpc {

jsonrpc::RpcError rpc_error(std::int64_t code, std::string message) {
    return jsonrpc::RpcError::make(code, std::move(message));
}

jsonrpc::RpcError invalid_params(std::string message) {
    return rpc_error(jsonrpc::invalid_params_code, std::move(message));
}

jsonrpc::RpcError internal_rpc_error(const Error& error) {
    return rpc_error(jsonrpc::internal_error_code, error.message());
}

jsonrpc::RpcError internal_rpc_error(std::string_view message) {
    return rpc_error(jsonrpc::internal_error_code, std::string(message));
}

jsonrpc::RpcError internal_rpc_error(const nlohmann::json::exception& error) {
    return rpc_error(jsonrpc::internal_error_code, error.what());
}

// A null pointer, or a thrown value that is not a std::exception, falls through to the fixed
// "blocking task failed" text.
jsonrpc::RpcError internal_rpc_error(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return internal_rpc_error(std::string_view(e.what()));
    } catch (...) {
    }
    return internal_rpc_error(std::string_view("blocking task failed"));
}

nlohmann::json with_rpc_transport(nlohmann::json reply) {
    if (reply.is_object()) reply["transport"] = "rpc";
    return reply;
}

}  // namespace zel::server::rpc
