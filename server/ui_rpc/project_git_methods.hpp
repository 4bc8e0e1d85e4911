// The project panel's git actions on "/rpc/ui": "project.git.stage",
// "project.git.unstage", "project.git.restore", "project.git.commit" and
// "project.git.remote". Each works on the repository holding the request's
// start directory; the work itself is edits::ProjectGit's, run on the
// blocking pool. Nothing is kept between requests and nothing is notified.
//
// A remote action runs git as a child awaited on the request's task (no
// blocking-pool thread waits on the network), for at most two minutes. Each
// is a process with its own network connection, so only a few run at once;
// one more is refused at once rather than queued behind them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace zel::server::ui_rpc {

// Remote actions that may run at once.
inline constexpr unsigned kRemoteGitActionLimit = 4;
// How long a remote action may take; git is killed after it.
inline constexpr std::chrono::seconds kRemoteGitTimeLimit{120};
// What is kept of each output stream of a remote action.
inline constexpr std::size_t kRemoteGitOutputLimit = 4 * 1024 * 1024;
inline constexpr std::string_view kRemoteGitBusy =
    "Too many remote Git operations are running; try again when one has finished";

// One of the places a remote action takes while it runs; given back when its
// holder goes, which is when the request's task ends (and git with it).
class RemoteGitSlot {
public:
    // A place when fewer than `limit` are taken, else nothing.
    static std::optional<RemoteGitSlot> try_claim(std::shared_ptr<std::atomic<unsigned>> running, unsigned limit);

    RemoteGitSlot(RemoteGitSlot&& other) noexcept = default;
    RemoteGitSlot& operator=(RemoteGitSlot&& other) noexcept;
    RemoteGitSlot(const RemoteGitSlot&) = delete;
    RemoteGitSlot& operator=(const RemoteGitSlot&) = delete;
    ~RemoteGitSlot();

private:
    explicit RemoteGitSlot(std::shared_ptr<std::atomic<unsigned>> running) : running_(std::move(running)) {}
    void release();
    // Null once moved from or released.
    std::shared_ptr<std::atomic<unsigned>> running_;
};

}  // namespace zel::server::ui_rpc
