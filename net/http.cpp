/*
 * Supplies the helpers behind the HTTP request and response types: case-insensitive header lookup,
 * splitting of the target into path and query, and comma-token matching for Connection-style
 * headers. It also holds the checks a WebSocket upgrade must pass, the response builders,
 * percent-decoding, and HTTP date formatting and parsing. Body reading and disconnect watching are
 * coroutines run on the caller's executor. Both date helpers use the same month table, so
 * parse_http_date accepts exactly the month names http_date writes.
 */
#include "net/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <ctime>

namespace zel::net {

// Linear scan; the first entry whose name matches without regard to case wins.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : items_)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

void Headers::set(std::string_view name, std::string value) {
    // Removing every case-insensitive match before appending keeps one entry per name: setting
    // "Content-Type" after "content-type" leaves only the new value, now last.
    std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
    items_.emplace_back(std::string(name), std::move(value));
}

std::string_view Request::path() const {
    std::string_view t = target;
    // Everything before the first '?' is the path, so "/a?b=1" gives "/a"; without '?' the whole
    // target is the path.
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = target;
    size_t q = t.find('?');
    // "/a?b=1" gives "b=1"; with no '?' or a trailing '?' the query is empty.
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// Route parameters match by exact, case-sensitive name; the first wins.
std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

// Items are split at commas, trimmed of spaces and tabs and compared without case, so "keep-alive,
// Upgrade" contains "upgrade"; an empty list contains nothing.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool Request::is_websocket_upgrade() const {
    auto conn = headers.get("connection");
    auto upgrade = headers.get("upgrade");
    return conn && upgrade && has_token(*conn, "upgrade") && iequals(*upgrade, "websocket");
}

std::optional<Response> websocket_upgrade_refusal(const Request& req) {
    // Checks run in this order and the first failure answers, so a POST gets 405 whatever its
    // headers; only the version text "13" exactly is accepted.
    if (req.method != "GET") return Response::text(405, "Request method must be `GET`");
    if (!has_token(req.headers.get("connection").value_or(""), "upgrade"))
        return Response::text(400, "Connection header did not include 'upgrade'");
    if (!iequals(req.headers.get("upgrade").value_or(""), "websocket"))
        return Response::text(400, "`Upgrade` header did not include 'websocket'");
    if (req.headers.get("sec-websocket-version").value_or("") != "13")
        return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!req.headers.contains("sec-websocket-key")) return Response::text(400, "`Sec-WebSocket-Key` header missing");
    if (!req.is_websocket_upgrade()) return Response::text(400, "Connection header did not include 'upgrade'");
    return std::nullopt;
}

asio::awaitable<std::expected<std::string, BodyError>> Request::read_body(size_t limit) {
    // A request without a body stream reads as an empty body, not an error; otherwise the size
    // limit is handed to read_all.
    if (!body) co_return std::string();
    co_return co_await body->read_all(limit);
}

asio::awaitable<void> Request::peer_closed() {
    // Returns at once when the peer reports that it closed.
    if (peer && co_await peer->closed()) co_return;
    // Nothing (more) to watch: wait until the caller cancels, unless it
    // already has (a wait started after that would never end).
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return;
    // A timer set to time_point::max never fires on its own; the wait ends only when the awaiting
    // coroutine is cancelled, and the error code that results is expected and dropped.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::text(unsigned status, std::string body, std::string_view content_type) {
    Response r;
    r.status = status;
    // Set through Headers::set, so the content type replaces any earlier one.
    r.headers.set("content-type", std::string(content_type));
    r.body = std::move(body);
    return r;
}

// The argument order differs from text(): body first, status second, and the content type is fixed
// to JSON.
Response Response::json(std::string body, unsigned status) {
    return text(status, std::move(body), "application/json");
}

// Only status and Location are set; there is no body and no content type.
Response Response::redirect(unsigned status, std::string location) {
    Response r;
    r.status = status;
    r.headers.set("location", std::move(location));
    return r;
}

std::string percent_decode(std::string_view in) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // An escape needs two characters after '%': "%41" becomes 'A', while "%4", "%zz" and a
        // trailing '%' are copied unchanged. '+' stays '+', and a decoded byte can have any value,
        // NUL included.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

namespace {
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string http_date(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r fills UTC fields in the caller's own struct; the output is the IMF-fixdate form,
    // such as "Sun, 06 Nov 1994 08:49:37 GMT", 29 characters inside the 40-byte buffer.
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

const std::string& cached_http_date() {
    // Each thread keeps its own text and second; the returned reference stays valid, but its
    // contents change when a later call on that thread falls in a new second.
    thread_local std::string text;
    // -1 marks that nothing is cached yet, so the first call always formats.
    thread_local std::chrono::system_clock::time_point::rep at = -1;
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (secs != at) {
        at = secs;
        text = http_date(now);
    }
    return text;
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view s) {
    std::string text(s);
    std::tm tm{};
    char month[4] = {};
    char wday[16] = {};
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
    // The three formats are tried in turn, and a failed scan falls through to the next. "Sunday,
    // 06-Nov-94 08:49:37 GMT" fails the first scan because "%3s" stops after "Sun" and ',' then
    // meets 'd'. The asctime form fails both earlier scans because a space follows its weekday.
    bool ok = false;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", wday, &day, month, &year, &hh, &mm, &ss) == 7)
        ok = true;
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    else if (std::sscanf(text.c_str(), "%15[A-Za-z], %d-%3s-%d %d:%d:%d GMT", wday, &day, month, &year, &hh, &mm,
                         &ss) == 7) {
        // Two-digit RFC 850 years pivot at 70: "94" becomes 1994 and "05" becomes 2005; years of
        // three or more digits are kept.
        year += year < 70 ? 2000 : (year < 100 ? 1900 : 0);
        ok = true;
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    else if (std::sscanf(text.c_str(), "%3s %3s %d %d:%d:%d %d", wday, month, &day, &hh, &mm, &ss, &year) == 7)
        ok = true;
    if (!ok) return std::nullopt;
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (std::string_view(month) == kMonths[static_cast<size_t>(i)]) mon = i;
    // Second 60 is allowed for a leap second; day 31 passes for every month and timegm normalizes
    // it, so 31 Feb becomes a date in March.
    if (mon < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // timegm reads the fields as UTC, not local time.
    std::time_t t = timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

}  // namespace zel::net
