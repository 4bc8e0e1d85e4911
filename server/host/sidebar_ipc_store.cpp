#include "server/host/sidebar_ipc_store.hpp"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/notifier.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;

// An attempt is bounded by the client's connect limit and the wait for the
// first registration (5 + 6 seconds); a caller that joined it gives up a
// good while after that rather than never.
constexpr auto kJoinLimit = std::chrono::seconds(20);

// One connection attempt and the callers waiting for its outcome.
struct Attempt {
    std::mutex mutex;
    bool done = false;                                // guarded by mutex
    std::optional<sio::Client> outcome;               // guarded by mutex
    std::vector<std::shared_ptr<Notifier>> waiters;  // guarded by mutex

    // The outcome when the attempt has ended; otherwise `waiter` is woken
    // when it ends.
    std::optional<std::optional<sio::Client>> join(const std::shared_ptr<Notifier>& waiter) {
        std::lock_guard lock(mutex);
        if (done) return outcome;
        waiters.push_back(waiter);
        return std::nullopt;
    }

    void finish(std::optional<sio::Client> client) {
        std::vector<std::shared_ptr<Notifier>> woken;
        {
            std::lock_guard lock(mutex);
            done = true;
            outcome = std::move(client);
            woken.swap(waiters);
        }
        for (auto& w : woken) w->notify();
    }

    std::optional<sio::Client> result() {
        std::lock_guard lock(mutex);
        return outcome;
    }
};

}  // namespace

struct SidebarIpcStore::Shared {
    std::mutex mutex;
    std::optional<sio::Client> client;  // guarded by mutex
    // The attempt under way while the slot is empty; guarded by mutex.
    std::shared_ptr<Attempt> attempt;

    // Ends `done`: later callers start an attempt of their own (when the
    // slot is still empty), and its waiters get `client`.
    void end_attempt(const std::shared_ptr<Attempt>& done, std::optional<sio::Client> client) {
        {
            std::lock_guard lock(mutex);
            if (attempt == done) attempt.reset();
        }
        done->finish(std::move(client));
    }
};

namespace {

asio::awaitable<void> run_attempt(std::shared_ptr<SidebarIpcStore::Shared> shared, std::shared_ptr<Attempt> attempt,
                                  SidebarIpcStore::Opener open) {
    std::optional<sio::Client> client;
    try {
        client = co_await open();
    } catch (...) {
        // The task's handler logs it; the waiters still get an answer.
        shared->end_attempt(attempt, std::nullopt);
        throw;
    }
    shared->end_attempt(attempt, std::move(client));
}

}  // namespace

SidebarIpcStore::SidebarIpcStore() : shared_(std::make_shared<Shared>()) {}

std::optional<sio::Client> SidebarIpcStore::current() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->client;
}

asio::awaitable<void> SidebarIpcStore::set(sio::Client client) const {
    std::optional<sio::Client> replaced;
    {
        std::lock_guard lock(shared_->mutex);
        replaced = std::exchange(shared_->client, client);
    }
    if (replaced && !(*replaced == client)) co_await replaced->disconnect();
}

asio::awaitable<void> SidebarIpcStore::clear() const {
    std::optional<sio::Client> taken;
    {
        std::lock_guard lock(shared_->mutex);
        taken = std::exchange(shared_->client, std::nullopt);
    }
    if (taken) co_await taken->disconnect();
}

asio::awaitable<void> SidebarIpcStore::clear(const sio::Client& failed) const {
    bool taken = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->client && *shared_->client == failed) {
            shared_->client.reset();
            taken = true;
        }
    }
    if (taken) co_await failed.disconnect();
}

asio::awaitable<std::optional<sio::Client>> SidebarIpcStore::current_or_open(asio::any_io_executor ex,
                                                                             Opener open) const {
    std::shared_ptr<Attempt> attempt;
    bool start = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->client) co_return shared_->client;
        if (!shared_->attempt) {
            shared_->attempt = std::make_shared<Attempt>();
            start = true;
        }
        attempt = shared_->attempt;
    }
    auto waiter = Notifier::make();
    if (auto ended = attempt->join(waiter)) co_return std::move(*ended);
    if (start) spawn(ex, run_attempt(shared_, attempt, std::move(open)), "sidebar IPC connection attempt");
    if (co_await waiter->wait_for(kJoinLimit)) co_return attempt->result();
    co_return current();
}

}  // namespace zel::server::host
