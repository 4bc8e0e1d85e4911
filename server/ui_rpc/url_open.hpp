// "url.open" on "/rpc/ui": hands a web address to the desktop's opener,
// `xdg-open`, and answers at once; whether a browser opened is never known.
// Only http and https addresses without white space or control characters
// pass, so the opener never sees a local file, a script or a second word.
//
// The opener is reaped by a waiter task that holds it until it exits. It is
// not given a time limit: on a desktop without a session helper, xdg-open
// may run the browser in its own place, and ending it would close the
// browser. The number of openers alive at once is bounded instead.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "jsonrpc/jsonrpc.hpp"

namespace zel::server::ui_rpc {

inline constexpr std::string_view kUrlRequired = "url.open requires a non-empty url";
inline constexpr std::string_view kUrlSchemeRefused = "url.open only supports http and https URLs";
inline constexpr std::string_view kUrlCharactersRefused =
    "url.open rejects URLs with whitespace or control characters";
inline constexpr std::string_view kUrlOpenerFailed = "Failed to launch xdg-open for url.open: ";
// Openers that may be alive at once; one more is refused, not queued.
inline constexpr unsigned kUrlOpenerLimit = 32;
inline constexpr std::string_view kUrlOpenersBusy =
    "Too many url.open launches are still running; try again when one has finished";

// The "url" parameter, trimmed, when it is an http or https address with no
// white space (Unicode's White_Space) and no C0, DEL or C1 control
// character; otherwise the -32602 reply for the first check it fails. Bytes
// that are not UTF-8 count as control characters.
std::expected<std::string, jsonrpc::RpcError> checked_open_url(const nlohmann::json& params);

}  // namespace zel::server::ui_rpc
