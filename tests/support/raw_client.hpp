// A blocking client over a plain loopback socket, for tests that must choose
// every byte the server sees: HTTP/1.1 requests written and responses read by
// hand, and after an upgrade just enough of RFC 6455 to speak WebSocket.
// Every read gives up after a deadline, so a misbehaving server fails the
// test instead of hanging it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::test {

// One WebSocket frame with FIN set. A client's frames are masked; a server's
// are not. `length` overrides the length written in the header (to announce
// more than is sent).
inline std::string ws_frame(int opcode, std::string_view payload, bool masked = true,
                            std::optional<uint64_t> length = std::nullopt) {
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    const uint64_t n = length.value_or(payload.size());
    const unsigned char mask_bit = masked ? 0x80 : 0;
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (n < 126) {
        frame += static_cast<char>(mask_bit | n);
    } else if (n <= 0xffff) {
        frame += static_cast<char>(mask_bit | 126);
        for (int i = 1; i >= 0; --i) frame += static_cast<char>(n >> (8 * i));
    } else {
        frame += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i) frame += static_cast<char>(n >> (8 * i));
    }
    if (!masked) return frame.append(payload);
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

struct RawResponse {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class RawClient {
public:
    using milliseconds = std::chrono::milliseconds;

    // A non-zero `receive_buffer` fixes the socket's receive buffer (no
    // growing), for clients that stop reading.
    explicit RawClient(uint16_t port, int receive_buffer = 0) : socket_(io_) {
        namespace asio = boost::asio;
        socket_.open(asio::ip::tcp::v4());
        if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    // --- HTTP ------------------------------------------------------------------

    // Writes all of `bytes`; throws when the connection is gone.
    void send(std::string_view bytes) {
        while (!bytes.empty())
            bytes.remove_prefix(socket_.write_some(boost::asio::buffer(bytes.data(), bytes.size())));
    }

    // Sends what it can; false once the connection is gone.
    bool try_send(std::string_view bytes) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    void get(const std::string& path, const std::string& extra_headers = "") {
        send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
    }

    // One response: head, then a Content-Length body (none if absent or when
    // answering HEAD).
    RawResponse read_response(bool to_head = false, milliseconds timeout = milliseconds(2000)) {
        RawResponse res;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(timeout)) {
                ADD_FAILURE() << "no complete response head; got: " << testing::PrintToString(buffer_);
                return res;
            }
        }
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        if (head.size() > 12 && head.starts_with("HTTP/1.")) res.status = std::stoul(head.substr(9, 3));
        for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
            size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            if (size_t colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                size_t v = line.find_first_not_of(' ', colon + 1);
                res.headers[name] = v == std::string::npos ? "" : line.substr(v);
            }
            pos = next;
        }
        if (auto cl = res.header("content-length"); !cl.empty() && !to_head)
            res.body = read_exact(std::stoul(cl), timeout);
        return res;
    }

    std::string read_exact(size_t n, milliseconds timeout = milliseconds(2000)) {
        while (buffer_.size() < n) {
            if (!fill(timeout)) {
                ADD_FAILURE() << "connection ended after " << buffer_.size() << " of " << n << " bytes";
                break;
            }
        }
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, std::min(n, buffer_.size()));
        return out;
    }

    // Closes with a reset instead of an orderly close.
    void reset() {
        socket_.set_option(boost::asio::socket_base::linger(true, 0));
        socket_.close();
    }
    void close() { socket_.close(); }

    enum class End { open, eof, reset };
    struct Rest {
        std::string bytes;  // what was buffered and what arrived
        End end = End::open;
    };
    // Reads until the server ends the connection, `max` bytes are in, or
    // nothing arrives for `quiet`.
    Rest read_until_close(size_t max, milliseconds quiet = milliseconds(2000)) {
        while (buffer_.size() < max && fill(quiet)) {
        }
        Rest rest{std::move(buffer_), eof_ ? (reset_ ? End::reset : End::eof) : End::open};
        buffer_.clear();
        return rest;
    }

    // A chunked body, its chunk sizes in `sizes`; nothing when the connection
    // ends or stalls before the last chunk.
    std::optional<std::string> read_chunked_body(std::vector<size_t>* sizes = nullptr,
                                                 milliseconds timeout = milliseconds(2000)) {
        std::string body;
        for (;;) {
            size_t eol;
            while ((eol = buffer_.find("\r\n")) == std::string::npos)
                if (!fill(timeout)) return std::nullopt;
            size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
            while (buffer_.size() < eol + 2 + size + 2)
                if (!fill(timeout)) return std::nullopt;
            if (buffer_.compare(eol + 2 + size, 2, "\r\n") != 0) {
                ADD_FAILURE() << "chunk not followed by CRLF";
                return std::nullopt;
            }
            body.append(buffer_, eol + 2, size);
            buffer_.erase(0, eol + 2 + size + 2);
            if (size == 0) return body;
            if (sizes) sizes->push_back(size);
        }
    }

    // Whether the server closes the connection (orderly or not) within
    // `timeout` without sending anything more.
    bool closed_by_peer(milliseconds timeout) {
        size_t before = buffer_.size();
        bool more = fill(timeout);
        return !more && buffer_.size() == before && eof_;
    }

    // --- WebSocket ---------------------------------------------------------------

    struct WsMessage {
        int opcode = 0;  // 1 text, 2 binary, 8 close
        std::string payload;
    };

    // The upgrade request for `path`, then its answer's head: true on 101,
    // else false with the answer in `refusal`.
    bool upgrade(const std::string& path, std::string* refusal = nullptr, milliseconds timeout = milliseconds(2000)) {
        get(path, "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n");
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!fill(timeout)) {
                if (refusal) *refusal = "no answer to the upgrade: " + buffer_;
                return false;
            }
        }
        if (!buffer_.starts_with("HTTP/1.1 101")) {
            if (refusal) *refusal = buffer_;
            return false;
        }
        buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
        return true;
    }

    // Sends one masked frame (see ws_frame); a write that fails is ignored,
    // as a browser's would be once the server has gone.
    void send_ws_frame(int opcode, std::string_view payload, std::optional<uint64_t> length = std::nullopt) {
        (void)try_send(ws_frame(opcode, payload, true, length));
    }

    // The next whole message (fragments joined), or nothing when the
    // connection ends or stays quiet for `quiet`.
    std::optional<WsMessage> read_ws_message(milliseconds quiet = milliseconds(3000)) {
        WsMessage out;
        for (;;) {
            if (!need(2, quiet)) return std::nullopt;
            auto b0 = static_cast<uint8_t>(buffer_[0]), b1 = static_cast<uint8_t>(buffer_[1]);
            size_t header = 2;
            uint64_t n = b1 & 0x7f;
            if (n == 126) {
                if (!need(4, quiet)) return std::nullopt;
                n = (uint64_t(uint8_t(buffer_[2])) << 8) | uint8_t(buffer_[3]);
                header = 4;
            } else if (n == 127) {
                if (!need(10, quiet)) return std::nullopt;
                n = 0;
                for (int i = 0; i < 8; ++i) n = (n << 8) | uint8_t(buffer_[2 + i]);
                header = 10;
            }
            if (!need(header + n, quiet)) return std::nullopt;
            int opcode = b0 & 0x0f;
            if (opcode != 0) out.opcode = opcode;
            out.payload.append(buffer_, header, n);
            buffer_.erase(0, header + n);
            if (b0 & 0x80) return out;
        }
    }

    // Whether the server ends the connection within `limit`, skipping what it
    // sends before and answering its close frame as browsers do.
    bool ws_closed_within(milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!eof_ && std::chrono::steady_clock::now() < deadline) {
            auto m = read_ws_message(milliseconds(50));
            if (m && m->opcode == 8) send_ws_frame(8, m->payload.substr(0, 2));
        }
        if (eof_) socket_.close();
        return eof_;
    }

private:
    bool need(size_t n, milliseconds quiet) {
        while (buffer_.size() < n)
            if (!fill(quiet)) return false;
        return true;
    }

    // Appends what arrives within `timeout`; false on end of stream or timeout.
    bool fill(milliseconds timeout) {
        if (eof_) return false;
        pollfd pfd{socket_.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char chunk[65536];
        boost::system::error_code ec;
        size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
        if (ec) {
            eof_ = true;
            reset_ = ec != boost::asio::error::eof;
            return false;
        }
        buffer_.append(chunk, n);
        return true;
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
    bool eof_ = false;
    bool reset_ = false;
};

}  // namespace zel::test
