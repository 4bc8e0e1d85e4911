// The texts a browser needs before the web client can start: the main timeline
// page, the message-log page, the web app manifest and the service worker.
// They are built into the program; the two pages get the Socket.IO serializer
// and the transcript transport filled in on every request.
#pragma once

#include <string>
#include <string_view>

namespace zel::server {

// Declared in server/config.hpp.
enum class SocketIoSerializer;
enum class TranscriptTransport;

namespace static_assets {

inline constexpr std::string_view serializer_placeholder = "__ZEL_RS_SOCKETIO_SERIALIZER__";
inline constexpr std::string_view transport_placeholder = "__ZEL_RS_TRANSCRIPT_TRANSPORT__";

// Replaces every serializer placeholder (first) and then every transport
// placeholder in `tmpl` with the setting's word written as a JSON string
// ("json"/"msgpack", "stream"/"rpc", double quotes included).
std::string render_page(std::string_view tmpl, SocketIoSerializer s, TranscriptTransport t);

// The main timeline page ("/"), rendered.
std::string index_page(SocketIoSerializer s, TranscriptTransport t);
// The message-log page ("/stoa", "/stoa/"), rendered.
std::string stoa_page(SocketIoSerializer s, TranscriptTransport t);

// The web app manifest ("/manifest.json"), compact JSON.
std::string_view manifest_json();
// The service worker script ("/sw.js").
std::string_view service_worker_js();

inline constexpr std::string_view html_content_type = "text/html; charset=utf-8";
inline constexpr std::string_view manifest_content_type = "application/json";
inline constexpr std::string_view service_worker_content_type = "text/javascript";

}  // namespace static_assets
}  // namespace zel::server
