// Load for the RPC benchmarks that costs next to nothing per pushed byte: N
// clients, one thread each, speak WebSocket, Engine.IO and Socket.IO by hand
// over blocking sockets on one RPC namespace. Each sends one JSON-RPC request
// through "rpc" with an acknowledgement and the next as soon as it arrives.
// Pushed events (list updates of megabytes) are skipped as they are read,
// never assembled, so the figures are the server's time plus the transport.
// Only acknowledgements and control packets are decoded.
//
//   raw_rpc_load HOST PORT CLIENTS PARSER SECONDS WARMUP METHOD PARAMS_JSON NAMESPACE
//
// Prints one JSON line: count, seconds, rate, p50_us, p99_us, errors,
// first_error and event_bytes_per_request (pushed bytes per acknowledged
// request).
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Command-line settings, read by every client thread and never changed by them. `msgpack` selects
// the binary Socket.IO parser; otherwise the text form is used. `params` goes into every request
// unchanged.
struct Settings {
    std::string host;
    int port = 0;
    int clients = 1;
    bool msgpack = false;
    double seconds = 5;
    double warmup = 1;
    std::string method;
    Json params;
    std::string nsp;
};

// A failure in any thread ends the whole process with status 2, so a failed run prints no JSON
// line.
[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "raw_rpc_load: %s\n", text.c_str());
    std::exit(2);
}

// Frames larger than this are pushed events: skipped, never kept.
constexpr std::size_t kKeepLimit = 16 * 1024;

// One blocking TCP connection, upgraded to WebSocket in the constructor. `send` writes each
// message as a single frame, and `next` reassembles fragments. All reads go through one 1 MiB
// buffer shared by `next`, `read_exact` and `skip`, so each connection must stay on one thread.
class Connection {
public:
    explicit Connection(const Settings& s) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) die("socket failed");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(s.port));
        if (::inet_pton(AF_INET, s.host.c_str(), &addr.sin_addr) != 1) die("bad host " + s.host);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
        std::string req = "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: " + s.host + ":" +
                          std::to_string(s.port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                          "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        write_all(req.data(), req.size());
        std::string head;
        // The response head is read one byte at a time straight from the socket, bypassing `buf_`.
        // That way no bytes after the blank line, such as the Engine.IO open packet, are taken
        // before the buffered reader starts.
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (::read(fd_, &c, 1) != 1) die("handshake read failed");
            head.push_back(c);
        }
        // Only a 101 status counts as success. The error text quotes the status line up to its
        // first carriage return.
        if (head.compare(0, 12, "HTTP/1.1 101") != 0) die("handshake refused: " + head.substr(0, head.find('\r')));
    }
    ~Connection() { ::close(fd_); }

    // Sends one message, masked with a zero key (the client must mask; a zero
    // key leaves the bytes as they are).
    void send(std::string_view data, bool binary) {
        std::string frame;
        // The FIN bit is set, with opcode 1 for text or 2 for binary, so every message goes out as
        // one frame.
        frame.push_back(char(0x80 | (binary ? 2 : 1)));
        // Every length byte carries the mask bit 0x80. Lengths below 126 fit in seven bits,
        // lengths up to 65535 use a 16-bit big-endian extension, and larger ones use 64 bits. For
        // 300 bytes the header bytes after the first are 0xFE, 0x01, 0x2C.
        if (data.size() < 126) {
            frame.push_back(char(0x80 | data.size()));
        } else if (data.size() < 65536) {
            frame.push_back(char(0x80 | 126));
            frame.push_back(char(data.size() >> 8));
            frame.push_back(char(data.size()));
        } else {
            frame.push_back(char(0x80 | 127));
            for (int i = 7; i >= 0; --i) frame.push_back(char(uint64_t(data.size()) >> (8 * i)));
        }
        frame.append(4, '\0');
        frame.append(data);
        write_all(frame.data(), frame.size());
    }

    // The next message: kept whole when small, else skipped (`size` set,
    // `data` empty).
    struct Message {
        bool binary = false;
        // Total payload across all fragments, counted even when the bytes were skipped. The load
        // loop adds it to the pushed-byte figure.
        std::size_t size = 0;
        std::string data;
    };
    // Reads frames until one has FIN set. Ping and pong frames are dropped without a reply, and a
    // close frame ends the process. Continuation frames (opcode 0) keep the binary flag of the
    // first fragment.
    Message next() {
        Message m;
        for (;;) {
            unsigned char h[2];
            read_exact(h, 2);
            int opcode = h[0] & 0x0f;
            uint64_t len = h[1] & 0x7f;
            // The values 126 and 127 in the seven-bit field mean the real length follows in 2 or 8
            // big-endian bytes.
            if (len == 126) {
                unsigned char e[2];
                read_exact(e, 2);
                len = (uint64_t(e[0]) << 8) | e[1];
            } else if (len == 127) {
                unsigned char e[8];
                read_exact(e, 8);
                len = 0;
                for (unsigned char b : e) len = (len << 8) | b;
            }
            if (opcode == 8) die("server closed the connection");
            if (opcode >= 8) {  // ping or pong control frame: skip
                skip(len);
                continue;
            }
            if (opcode != 0) m.binary = opcode == 2;
            m.size += len;
            // Bytes are kept only while the running total stays within 16 KiB. Once a fragment
            // pushes the total past that, what was kept is dropped and the rest is skipped, so
            // `data` is either the whole message or empty. Example: fragments of 10 KiB then 8
            // KiB; the first is kept, then the total of 18 KiB clears it.
            if (m.size <= kKeepLimit) {
                std::size_t at = m.data.size();
                m.data.resize(at + len);
                read_exact(m.data.data() + at, len);
            } else {
                m.data.clear();
                skip(len);
            }
            if (h[0] & 0x80) return m;
        }
    }

private:
    // Loops because `write` may accept only part of the data; a zero or negative return ends the
    // process.
    void write_all(const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w <= 0) die("write failed");
            p += w;
            n -= std::size_t(w);
        }
    }
    // Reads come through a buffer so that a skipped event costs one copy
    // into it and no allocation.
    void fill() {
        // Called only once the buffer is drained, so resetting `begin_` and `end_` loses nothing.
        ssize_t r = ::read(fd_, buf_.data(), buf_.size());
        if (r <= 0) die(r == 0 ? "server closed the connection (end of stream)" : std::string("read failed: ") + std::strerror(errno));
        begin_ = 0;
        end_ = std::size_t(r);
    }
    void read_exact(void* out, std::size_t n) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            if (begin_ == end_) fill();
            std::size_t take = std::min(n, end_ - begin_);
            std::memcpy(p, buf_.data() + begin_, take);
            begin_ += take;
            p += take;
            n -= take;
        }
    }
    // Consumes `n` bytes without copying them anywhere, refilling the buffer as often as needed. A
    // multi-megabyte event costs about one `read` per MiB.
    void skip(uint64_t n) {
        while (n > 0) {
            if (begin_ == end_) fill();
            std::size_t take = std::size_t(std::min<uint64_t>(n, end_ - begin_));
            begin_ += take;
            n -= take;
        }
    }

    int fd_ = -1;
    // Read buffer; the bytes from `begin_` to `end_` are the unread part.
    std::vector<char> buf_ = std::vector<char>(1 << 20);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Builds a Socket.IO packet for the namespace. The text form is "4" (Engine.IO message), the type
// digit, the namespace, a comma, the optional ack id and the JSON data: type 2, namespace "/rpc"
// and id 7 give 42/rpc,7[...]. The msgpack form is an object holding type and nsp, plus data and
// id when given.
std::string packet(const Settings& s, int type, std::optional<uint64_t> id, const Json* data) {
    if (s.msgpack) {
        Json p = {{"type", type}, {"nsp", s.nsp}};
        if (data) p["data"] = *data;
        if (id) p["id"] = *id;
        auto bytes = Json::to_msgpack(p);
        return std::string(bytes.begin(), bytes.end());
    }
    std::string out = "4" + std::to_string(type) + s.nsp + ",";
    if (id) out += std::to_string(*id);
    if (data) out += data->dump();
    return out;
}

// The acknowledgement id and its first argument. In text mode the argument stays null when no
// argument array is present.
struct Ack {
    uint64_t id = 0;
    Json arg;
};

// An acknowledgement of ours, or nothing for every other packet.
std::optional<Ack> as_ack(const Settings& s, const Connection::Message& m) {
    // Skipped large messages and empty messages are never treated as acks.
    if (m.data.empty()) return std::nullopt;
    if (s.msgpack) {
        if (!m.binary) return std::nullopt;
        Json p = Json::from_msgpack(m.data, true, false);
        // Type 3 is a Socket.IO ACK. With exceptions turned off, `from_msgpack` returns a
        // discarded value on bad input instead of throwing.
        if (p.is_discarded() || p.value("type", -1) != 3) return std::nullopt;
        return Ack{p.value("id", uint64_t(0)), p["data"].at(0)};
    }
    // Text acks begin with "43". The id is the digits between the first comma and the next '[',
    // where `strtoull` stops: 43/rpc,7[{...}] gives id 7 with the object as the argument. The
    // namespace is not compared.
    if (m.binary || m.data.size() < 2 || m.data[0] != '4' || m.data[1] != '3') return std::nullopt;
    std::size_t comma = m.data.find(',');
    std::size_t bracket = m.data.find('[', comma);
    if (comma == std::string::npos || bracket == std::string::npos) return std::nullopt;
    Ack ack{std::strtoull(m.data.c_str() + comma + 1, nullptr, 10), {}};
    Json args = Json::parse(m.data.substr(bracket), nullptr, false);
    if (args.is_array() && !args.empty()) ack.arg = args[0];
    return ack;
}

// Results merged by each client thread once, under `mutex`, when the thread finishes.
// `first_error` keeps the first non-empty error merged.
struct Totals {
    std::mutex mutex;
    std::vector<int64_t> latencies;
    uint64_t event_bytes = 0;
    int errors = 0;
    std::string first_error;
};

// One client's whole run: connect, join the namespace, wait at the barrier so all clients start
// together, then send a request and wait for its ack in a loop until the measuring window ends.
// Finally it merges its counts into `totals`.
template <class Barrier>
void run_client(const Settings& s, int index, Barrier& ready, Clock::time_point& start, Totals& totals) {
    Connection c(s);
    // Engine.IO open, then join the namespace.
    c.next();
    // The first message is taken as the Engine.IO open and discarded. Joining the namespace sends
    // a CONNECT packet (type 0).
    c.send(s.msgpack ? packet(s, 0, std::nullopt, nullptr) : "40" + s.nsp + ",", s.msgpack);
    for (;;) {
        auto m = c.next();
        // An Engine.IO ping "2" is answered with a pong "3", both while joining and while waiting
        // for acks.
        if (!m.binary && m.data == "2") {
            c.send("3", false);
            continue;
        }
        // In text mode, a packet starting "40" is the connect reply and one starting "44" is a
        // connect error. In msgpack mode, the first binary message after the open ends the wait.
        if (s.msgpack ? m.binary : m.data.rfind("40", 0) == 0) break;
        if (!s.msgpack && m.data.rfind("44", 0) == 0) die("connect refused on " + s.nsp);
    }
    // After the barrier, `start` holds the time set by the last client to arrive, so every thread
    // computes the same window: it opens `warmup` seconds after `start` and lasts `seconds`.
    ready.arrive_and_wait();
    const auto measure_from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.warmup));
    const auto measure_to =
        measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
    std::vector<int64_t> latencies;
    uint64_t event_bytes = 0;
    int errors = 0;
    std::string first_error;
    // Ids start at the client index shifted left by 40 bits. Client 0 sends 1, 2, ..., and client
    // 1 sends 2^40+1, ..., so ids stay distinct across clients for up to 2^40 requests each.
    uint64_t next_id = uint64_t(index) << 40;
    while (Clock::now() < measure_to) {
        uint64_t id = ++next_id;
        Json args = Json::array({"rpc", {{"jsonrpc", "2.0"}, {"id", id}, {"method", s.method}, {"params", s.params}}});
        auto sent = Clock::now();
        c.send(packet(s, 2, id, &args), s.msgpack);
        // Only requests sent after the warmup count, and only if their ack arrives by
        // `measure_to`. A request still open at the end is awaited, then discarded.
        bool measured = sent >= measure_from;
        for (;;) {
            auto m = c.next();
            if (!m.binary && m.data == "2") {
                c.send("3", false);
                continue;
            }
            auto ack = as_ack(s, m);
            // Anything that is not this request's ack, such as a pushed event or a stray ack, is
            // skipped. Its size counts toward event bytes when this request is measured.
            if (!ack || ack->id != id) {
                if (measured) event_bytes += m.size;
                continue;
            }
            auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
            if (measured && Clock::now() <= measure_to) {
                // A reply holding "result" is a latency sample. Any other reply is counted as an
                // error, and the first one is kept, cut to 300 characters.
                if (ack->arg.is_object() && ack->arg.contains("result")) {
                    latencies.push_back(took);
                } else {
                    ++errors;
                    if (first_error.empty()) first_error = ack->arg.dump().substr(0, 300);
                }
            }
            break;
        }
    }
    std::lock_guard lock(totals.mutex);
    totals.latencies.insert(totals.latencies.end(), latencies.begin(), latencies.end());
    totals.event_bytes += event_bytes;
    totals.errors += errors;
    if (totals.first_error.empty()) totals.first_error = first_error;
}

}  // namespace

// Arguments are positional. PARSER "msgpack" selects the binary parser and any other value the
// text one. CLIENTS below 1 becomes 1, and an invalid PARAMS_JSON makes `parse` throw.
int main(int argc, char** argv) {
    if (argc != 10) die("usage: raw_rpc_load HOST PORT CLIENTS PARSER SECONDS WARMUP METHOD PARAMS_JSON NAMESPACE");
    Settings s;
    s.host = argv[1];
    s.port = std::atoi(argv[2]);
    s.clients = std::max(1, std::atoi(argv[3]));
    s.msgpack = std::string(argv[4]) == "msgpack";
    s.seconds = std::atof(argv[5]);
    s.warmup = std::atof(argv[6]);
    s.method = argv[7];
    s.params = Json::parse(argv[8]);
    s.nsp = argv[9];

    Totals totals;
    Clock::time_point start;
    // The last client to join sets the common start before anyone sends.
    std::barrier ready(s.clients, [&start]() noexcept { start = Clock::now(); });
    std::vector<std::thread> threads;
    for (int i = 0; i < s.clients; ++i)
        threads.emplace_back([&, i] { run_client(s, i, ready, start, totals); });
    for (auto& t : threads) t.join();

    auto& l = totals.latencies;
    std::sort(l.begin(), l.end());
    // Picks the element at index q·n of the sorted samples, clamped to the last one. With 200
    // samples, p50 is element 100 and p99 element 198. Returns null when nothing was measured.
    auto at = [&](double q) -> Json {
        if (l.empty()) return nullptr;
        return l[std::min(l.size() - 1, std::size_t(q * double(l.size())))];
    };
    // `rate` divides by the configured seconds, not a measured duration. `event_bytes_per_request`
    // is whole bytes (integer division) pushed per successful request.
    Json out = {{"count", l.size()},
                {"seconds", s.seconds},
                {"rate", double(l.size()) / s.seconds},
                {"p50_us", at(0.5)},
                {"p99_us", at(0.99)},
                {"errors", totals.errors},
                {"first_error", totals.first_error.empty() ? Json(nullptr) : Json(totals.first_error)},
                {"event_bytes_per_request", l.empty() ? Json(nullptr) : Json(totals.event_bytes / l.size())}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
