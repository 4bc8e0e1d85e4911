#include "server/events/ipc_clients.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "sio/server.hpp"

namespace zel::server::events {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "zel_server::ipc";
constexpr std::string_view kIpcNamespace = "/ipc";
// 32 random bytes, written as 64 lower-case hex digits.
constexpr size_t kSecretBytes = 32;
// A secret file is a line of text; anything this large is not one, and is
// not read into memory on every connection attempt.
constexpr off_t kMaxSecretFileBytes = 64 * 1024;

}  // namespace

// --- the ask-user gate --------------------------------------------------------

struct IpcClientStore::GateHold::State {
    std::mutex mutex;
    bool held = false;                                  // guarded by mutex
    std::deque<std::shared_ptr<Notifier>> waiters;      // guarded by mutex; first come first served

    // Hands the gate to the next waiter, or frees it.
    void release() {
        std::shared_ptr<Notifier> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                held = false;
                return;
            }
            next = std::move(waiters.front());
            waiters.pop_front();
        }
        next->notify();
    }
};

IpcClientStore::GateHold::~GateHold() {
    if (state_) state_->release();
}

// --- the record ---------------------------------------------------------------

struct IpcClientStore::Inner {
    std::mutex mutex;
    std::unordered_set<std::string> clients;                     // guarded by mutex
    std::unordered_map<std::string, IpcRequestOwner> requests;   // guarded by mutex; keyed by request id
    const std::shared_ptr<GateHold::State> gate = std::make_shared<GateHold::State>();
};

IpcClientStore::IpcClientStore() : inner_(std::make_shared<Inner>()) {}

void IpcClientStore::insert(std::string socket_id) const {
    std::lock_guard lock(inner_->mutex);
    inner_->clients.insert(std::move(socket_id));
}

bool IpcClientStore::contains(std::string_view socket_id) const {
    std::lock_guard lock(inner_->mutex);
    return inner_->clients.contains(std::string(socket_id));
}

std::vector<IpcRequestOwner> IpcClientStore::replace_request(std::string socket_id, std::string request_id,
                                                             std::string requestor_id) const {
    std::vector<IpcRequestOwner> removed;
    std::lock_guard lock(inner_->mutex);
    auto& requests = inner_->requests;
    for (auto it = requests.begin(); it != requests.end();) {
        if (it->second.requestor_id == requestor_id && it->first != request_id) {
            removed.push_back(std::move(it->second));
            it = requests.erase(it);
        } else {
            ++it;
        }
    }
    IpcRequestOwner owner{std::move(socket_id), request_id, std::move(requestor_id)};
    requests.insert_or_assign(std::move(request_id), std::move(owner));
    return removed;
}

bool IpcClientStore::owns_request(std::string_view socket_id, std::string_view request_id) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->requests.find(std::string(request_id));
    return it != inner_->requests.end() && it->second.socket_id == socket_id;
}

std::optional<IpcRequestOwner> IpcClientStore::remove_request(std::string_view request_id) const {
    std::lock_guard lock(inner_->mutex);
    auto node = inner_->requests.extract(std::string(request_id));
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

std::optional<IpcRequestOwner> IpcClientStore::remove_request_if_owned(std::string_view socket_id,
                                                                       std::string_view request_id) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->requests.find(std::string(request_id));
    if (it == inner_->requests.end() || it->second.socket_id != socket_id) return std::nullopt;
    IpcRequestOwner owner = std::move(it->second);
    inner_->requests.erase(it);
    return owner;
}

std::vector<IpcRequestOwner> IpcClientStore::remove_client(std::string_view socket_id) const {
    std::vector<IpcRequestOwner> removed;
    std::lock_guard lock(inner_->mutex);
    inner_->clients.erase(std::string(socket_id));
    auto& requests = inner_->requests;
    for (auto it = requests.begin(); it != requests.end();) {
        if (it->second.socket_id == socket_id) {
            removed.push_back(std::move(it->second));
            it = requests.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

bool IpcClientStore::request_is_active(std::string_view request_id, std::string_view requestor_id) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->requests.find(std::string(request_id));
    return it != inner_->requests.end() && it->second.requestor_id == requestor_id;
}

boost::asio::awaitable<std::optional<IpcClientStore::GateHold>> IpcClientStore::lock_ask_user_gate(
    std::chrono::steady_clock::duration limit) const {
    auto gate = inner_->gate;
    std::shared_ptr<Notifier> turn;
    {
        std::lock_guard lock(gate->mutex);
        if (!gate->held) {
            gate->held = true;
        } else {
            turn = Notifier::make();
            gate->waiters.push_back(turn);
        }
    }
    if (!turn) co_return GateHold(gate);
    if (co_await turn->wait_for(limit)) co_return GateHold(gate);
    bool gave_up = false;
    {
        std::lock_guard lock(gate->mutex);
        auto it = std::find(gate->waiters.begin(), gate->waiters.end(), turn);
        if (it != gate->waiters.end()) {
            gate->waiters.erase(it);
            gave_up = true;
        }
    }
    // Not in the queue any more: the gate was handed over just as the wait
    // ran out, so it is ours to hold (and release).
    if (gave_up) co_return std::nullopt;
    co_return GateHold(gate);
}

// --- the IPC secret -----------------------------------------------------------

namespace {

// The trimmed secret in `path`; nothing when there is no file or it holds
// only white space. Text that is not UTF-8, or a file too large to be a
// secret, fails: such a file is left alone rather than replaced.
Result<std::optional<std::string>> read_secret_file(const stdfs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail_errno(errno);
    }
    if (st.st_size > kMaxSecretFileBytes) return fail("IPC secret file is too large");
    auto bytes = fs::read_file(path);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!text::valid_utf8(*bytes)) return fail("IPC secret file is not UTF-8");
    auto trimmed = text::trim_white_space(*bytes);
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
}

// Writes `bytes` to a new file beside `path` that is private from its
// creation (O_EXCL, 0600: there is no moment at which another user could
// open it); returns its path.
Result<stdfs::path> write_private_temp(const stdfs::path& path, std::string_view bytes) {
    stdfs::path tmp;
    UniqueFd f;
    for (int attempt = 0; attempt < 8 && !f; ++attempt) {
        tmp = path;
        tmp += ".tmp-" + random_hex(8);
        f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f && errno != EEXIST) return fail_errno(errno);
    }
    if (!f) return fail_errno(EEXIST);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::unlink(tmp.c_str());
            return fail_errno(err);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(f.get()) != 0 || ::close(f.release()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail_errno(err);
    }
    return tmp;
}

}  // namespace

Result<stdfs::path> ipc_secret_path(const EnvLookup& env) {
    auto home = env("HOME");
    if (!home) return fail("HOME is required for IPC secret path");
    return stdfs::path(*home) / ".cache" / "app_server" / "ipc_secret";
}

Result<std::string> load_or_create_ipc_secret(const EnvLookup& env) {
    auto path = ipc_secret_path(env);
    if (!path) return fail(std::move(path.error()));
    auto existing = read_secret_file(*path);
    if (!existing) return fail(std::move(existing.error()));
    if (*existing) return std::move(**existing);

    std::string secret = random_hex(kSecretBytes);
    if (auto parent = path->parent_path(); !parent.empty()) ZEL_TRY(fs::create_dirs(parent, 0700));
    auto tmp = write_private_temp(*path, secret);
    if (!tmp) return fail(std::move(tmp.error()).context("failed to write IPC secret"));
    // A missing file is claimed with link(), which never replaces: when two
    // connections make a secret at once, one file wins and both use it.
    if (::link(tmp->c_str(), path->c_str()) == 0) {
        ::unlink(tmp->c_str());
        return secret;
    }
    if (errno != EEXIST) {
        int err = errno;
        ::unlink(tmp->c_str());
        return fail(Error::from_errno(err).context("failed to write IPC secret"));
    }
    auto again = read_secret_file(*path);
    if (!again || *again) {
        ::unlink(tmp->c_str());
        if (!again) return fail(std::move(again.error()));
        return std::move(**again);
    }
    // The file holds only white space: replace it whole.
    if (::rename(tmp->c_str(), path->c_str()) != 0) {
        int err = errno;
        ::unlink(tmp->c_str());
        return fail(Error::from_errno(err).context("failed to write IPC secret"));
    }
    return secret;
}

bool ipc_secrets_equal(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    return CRYPTO_memcmp(presented.data(), expected.data(), presented.size()) == 0;
}

bool ipc_auth_ok(const Json& auth, const EnvLookup& env) {
    if (!auth.is_object()) return false;
    auto presented = json::usable_text(auth, "secret");
    if (!presented) return false;
    auto expected = load_or_create_ipc_secret(env);
    if (!expected) return false;
    return ipc_secrets_equal(*presented, *expected);
}

// --- helpers of the event handlers ------------------------------------------

std::optional<std::string> request_id_from_payload(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    for (std::string_view key : {"request_id", "requestId", "id"})
        if (auto id = json::usable_text(payload, key)) return id;
    return std::nullopt;
}

bool ask_user_request_is_active(const IpcClientStore& clients, std::string_view request_id,
                                std::string_view requestor_id) {
    return clients.request_is_active(request_id, requestor_id);
}

void emit_ipc_event(const sio::Server& io, const IpcClientStore& clients, std::string_view event_name,
                    const Json& payload) {
    auto ns = io.of(kIpcNamespace);
    if (!ns) {
        log::warn(kTarget, "IPC namespace is unavailable", {{"event_name", std::string(event_name)}});
        return;
    }
    // Only sockets whose secret was checked: the namespace also holds
    // sockets whose connect handler is still reading the secret file.
    size_t failed = 0;
    std::string first_error;
    for (const auto& socket : ns->sockets()) {
        if (!clients.contains(socket.id())) continue;
        auto sent = socket.emit(event_name, payload);
        if (!sent && failed++ == 0) first_error = sent.error().message();
    }
    if (failed) {
        auto error = failed == 1 ? first_error
                                 : first_error + " (and " + std::to_string(failed - 1) + " more socket(s))";
        log::warn(kTarget, "failed to emit IPC event",
                  {{"error", std::move(error)}, {"event_name", std::string(event_name)}});
    }
}

void acknowledge(const sio::AckSender& ack, const Json& reply) {
    if (ack.wanted()) (void)ack.send(reply);
}

}  // namespace zel::server::events
