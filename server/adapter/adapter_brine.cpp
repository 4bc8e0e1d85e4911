// The adapter as a pipe shell of the native process framework: its start
// (manager, shellspec, spawn, stdin wait), its stdout reader, and
// the framework side of its writes and of its end.
//
// Every start makes its own manager, whose destructor joins the framework's
// threads; so the manager is only ever released on the blocking pool, by the
// link that all of this client's tasks share.
#include "server/adapter/adapter_brine.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <system_error>

#include "adapter_protocol/adapter_codec.hpp"
#include "base/async.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "server/adapter/adapter_client_core.hpp"
#include "server/adapter/adapter_log.hpp"
#include "server/adapter/adapter_start.hpp"

namespace zel::server {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Json = AdapterJson;
using adapter_protocol::Codec;
using brine::BrineNativeManager;
using brine::BrineNativeShellRecord;
using brine::RenderedShellSpec;
using Core = AdapterClient::Core;

namespace {

constexpr const char* transport_name = "brine_framework";
// How long the start waits for the shell's stdin, from the spawn's return,
// and how often it looks.
constexpr auto stdin_ready_limit = std::chrono::seconds(5);
constexpr auto stdin_ready_poll = std::chrono::milliseconds(50);
// The framework reads at most this many 64 KiB pieces per wake-up.
constexpr size_t reads_per_batch = 64;
// Undoing a start after its shell began: the kill, the reap and the removal.
constexpr auto discard_limit = std::chrono::milliseconds(2000);
// At shutdown: how often the terminated shell is looked at, and how long the
// reader gets to see the end of the output once the shell is gone.
constexpr auto exit_poll = std::chrono::milliseconds(25);
constexpr auto reader_end_limit = std::chrono::milliseconds(2000);

const std::vector<std::string> default_subgroups{"zel-rs", "extension-adapter", "jsonrpc", "observed"};

// The manager of one pipe client and its shell id, shared by the client's
// writer, its reader, its shutdown and the blocking jobs they start. The last
// holder may be on an I/O thread; the manager itself is then handed to the
// blocking pool, where its threads are joined.
struct BrineLink {
    explicit BrineLink(BrineNativeManager m) : manager(std::move(m)) {}
    BrineLink(const BrineLink&) = delete;
    BrineLink& operator=(const BrineLink&) = delete;
    ~BrineLink() {
        auto release = [m = std::move(manager)]() mutable {
            // The copy held here is the one that goes; its threads end now.
            auto last = std::move(m);
        };
        asio::post(blocking_pool(), std::move(release));
    }

    BrineNativeManager manager;
    std::string shell_id;
};

Error task_error(const std::exception& e, std::string context) { return Error(e.what()).context(std::move(context)); }

// ---- The writer's and the shutdown's side ------------------------------------------

class BrineTransport final : public AdapterPipeTransport {
public:
    BrineTransport(std::shared_ptr<BrineLink> link) : link_(std::move(link)) {}

    std::optional<Result<>> start_write(std::string bytes) override {
        auto write = link_->manager.input_write(link_->shell_id, std::move(bytes));
        if (!write) return Result<>(fail(std::move(write.error())));
        auto now = write->write_now();
        if (!now) return Result<>(fail(std::move(now.error())));
        if (*now) return Result<>{};
        open_write_.emplace(std::move(*write));
        return std::nullopt;
    }

    asio::awaitable<Result<>> finish_write() override {
        if (!open_write_) co_return Result<>{};
        // The job keeps the manager, and the write its hold on the input,
        // until the rest is written.
        auto job = [link = link_, write = std::move(*open_write_)]() mutable { return write.finish_blocking(); };
        open_write_.reset();
        try {
            co_return co_await blocking(std::move(job));
        } catch (const std::exception& e) {
            co_return fail(task_error(e, "adapter pipe writer task failed"));
        }
    }

    void retire(const asio::any_io_executor& ex) override {
        auto task = stop_shell(link_);
        zel::spawn(ex, std::move(task), "adapter pipe retire");
    }

    asio::awaitable<void> shutdown(std::chrono::milliseconds limit) override {
        auto link = link_;
        auto ex = co_await asio::this_coro::executor;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (auto stopped = co_await terminate(link); !stopped)
            log::warn(adapter_log_target, "brine_framework adapter close failed",
                      {{"error", stopped.error().message()}});

        // The shell's exit, as the framework records it (the reactor reaps
        // the child within a pass or two of the kill).
        while (std::chrono::steady_clock::now() < deadline) {
            auto record = link->manager.get_shell(link->shell_id);
            if (!record || !*record || (*record)->status == brine::BrineNativeShellStatus::Exited) break;
            asio::steady_timer pause(ex, exit_poll);
            co_await pause.async_wait(use_tuple);
        }
        // Then the reader: once it has seen the end of the output, nothing of
        // this client uses the manager but the blocking jobs still queued.
        asio::steady_timer limit_timer(ex, std::max<std::chrono::steady_clock::duration>(
                                               reader_end_limit, deadline - std::chrono::steady_clock::now()));
        auto ended = reader_ended_->wait();
        (void)co_await (std::move(ended) || limit_timer.async_wait(use_tuple));
    }

    const std::shared_ptr<Oneshot<bool>>& reader_ended() const { return reader_ended_; }

private:
    static asio::awaitable<Result<>> terminate(std::shared_ptr<BrineLink> link) {
        try {
            co_return co_await link->manager.terminate_shell(link->shell_id);
        } catch (const std::exception& e) {
            co_return fail(task_error(e, "native shell terminate task failed"));
        }
    }

    static asio::awaitable<void> stop_shell(std::shared_ptr<BrineLink> link) {
        if (auto stopped = co_await terminate(link); !stopped)
            log::debug(adapter_log_target, "finished adapter pipe shell could not be stopped",
                       {{"error", stopped.error().message()}});
    }

    std::shared_ptr<BrineLink> link_;
    // The write `start_write` left open; only the client's writer task
    // touches it, one write at a time.
    std::optional<brine::BrineNativeInputWrite> open_write_;
    std::shared_ptr<Oneshot<bool>> reader_ended_ = std::make_shared<Oneshot<bool>>();
};

// ---- The reader -------------------------------------------------------------------------

// Reads the shell's stdout through the framework (which logs it and hands it
// to its subscribers first) and handles what it carries as the direct child's
// reader does. Its end, whatever ends it, finishes the client: pending
// requests fail with -32000 and the next request starts a new adapter.
asio::awaitable<void> read_brine_adapter_stdout(std::shared_ptr<Core> core, std::shared_ptr<BrineLink> link,
                                                std::shared_ptr<Oneshot<bool>> ended) {
    adapter_protocol::Decoder decoder(core->codec);
    for (;;) {
        Result<std::vector<std::string>> batch = fail("adapter pipe reader stopped");
        try {
            batch = co_await link->manager.read_stdout_available(link->shell_id, reads_per_batch);
        } catch (const std::exception& e) {
            batch = fail(Error(e.what()));
        }
        if (!batch) {
            log::error(adapter_log_target, "brine_framework adapter pipe read failed",
                       {{"error", batch.error().message()}});
            core->sink.push_other("adapter.brine_framework.read_failed", adapter_error_params(batch.error()));
            core->finish("brine_framework adapter pipe read failed");
            break;
        }
        if (batch->empty()) {
            if (decoder.buffered() > 0)
                core->sink.push_other("adapter.stdout.invalid_frame", Json{{"error", "truncated adapter frame at EOF"}});
            core->sink.push_other("adapter.brine_framework.closed", Json::object());
            core->finish("brine_framework adapter pipe closed");
            break;
        }
        bool intact = true;
        for (const auto& chunk : *batch) {
            auto decoded = decoder.feed(std::string_view(chunk));
            if (!co_await handle_adapter_output(*core, std::move(decoded))) {
                intact = false;
                break;
            }
        }
        if (!intact) break;
    }
    ended->set(true);
}

asio::awaitable<void> push_started(AdapterEventSink sink, Json params) {
    sink.push_other("adapter.transport.started", std::move(params));
    co_return;
}

// ---- The start ------------------------------------------------------------------------------

// What the blocking part of the start hands back: the manager (in its link)
// and the entry to spawn.
struct Prepared {
    std::shared_ptr<BrineLink> link;
    RenderedShellSpec spec;
    Codec codec;
};

bool names_regular_file(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

// Steps that read files (the shellspec file, the runtime store and its
// secret) and so run on the blocking pool.
Result<Prepared> prepare(const AdapterClient::DirectStart& start) {
    const stdfs::path cwd = adapter_working_dir(start.preferred_root, start.roots);
    auto codec = Codec::from_env(start.env);
    if (!codec) return fail(std::move(codec.error()));

    std::optional<stdfs::path> file;
    if (start.preferred_root) {
        auto candidate = adapter_shellspec_file(*start.preferred_root);
        if (names_regular_file(candidate)) file = std::move(candidate);
    }
    const auto overrides =
        adapter_env_overrides(start.preferred_root, start.roots, start.cairn, start.serializer, start.env);

    auto manager = BrineNativeManager::try_with_env_map(brine::EnvMap(overrides.begin(), overrides.end()));
    if (!manager) return fail(std::move(manager.error()).context("failed to initialize brine_framework native manager"));
    auto link = std::make_shared<BrineLink>(std::move(*manager));

    const std::vector<std::string> command{start.python_bin, "-m", adapter_module};
    Json document;
    if (file) {
        auto text = fs::read_file(*file);
        if (!text) return fail(std::move(text.error()));
        auto parsed = brine::shellspec_document_from_yaml(*text);
        if (!parsed) return fail(std::move(parsed.error()));
        document = std::move(*parsed);
    } else {
        document = builtin_adapter_shellspec(command);
    }

    auto input = adapter_render_input(command.front(), cwd, overrides);
    auto spec = brine::render_shellspec_entry(document, std::string(adapter_shellspec_id), input);
    if (!spec) return fail(std::move(spec.error()));

    auto codec_again = Codec::from_env(start.env);
    if (!codec_again) return fail(std::move(codec_again.error()));
    if (auto adjusted = adjust_adapter_shellspec(*spec, *codec_again, overrides, cwd); !adjusted)
        return fail(std::move(adjusted.error()));
    return Prepared{std::move(link), std::move(*spec), *codec};
}

// Kills, reaps and forgets a shell whose start went no further, so that the
// fallback never runs next to it.
asio::awaitable<void> discard(std::shared_ptr<BrineLink> link) {
    auto job = [link] { return link->manager.discard_shell_blocking(link->shell_id, discard_limit); };
    try {
        if (auto gone = co_await blocking(std::move(job)); !gone)
            log::warn(adapter_log_target, "failed to discard brine_framework adapter shell",
                      {{"shell_id", link->shell_id}, {"error", gone.error().message()}});
    } catch (const std::exception& e) {
        log::warn(adapter_log_target, "failed to discard brine_framework adapter shell",
                  {{"shell_id", link->shell_id}, {"error", e.what()}});
    }
}

// Until the shell's stdin takes frames: looked at once at once, then every
// 50 ms; a look at or past the deadline still counts.
asio::awaitable<Result<>> wait_for_stdin(const BrineLink& link) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + stdin_ready_limit;
    for (;;) {
        auto state = link.manager.get_pipe_state(link.shell_id);
        if (!state) co_return fail(std::move(state.error()));
        if (*state) {
            const auto& s = **state;
            const bool exited = s.status == brine::BrineNativeShellStatus::Exited;
            if (s.stdin_open && !exited) co_return Result<>{};
            if (exited) co_return fail("brine_framework pipe " + link.shell_id + " exited before stdin became ready");
        }
        if (std::chrono::steady_clock::now() >= deadline)
            co_return fail("brine_framework pipe " + link.shell_id + " stdin never became ready");
        asio::steady_timer pause(ex, stdin_ready_poll);
        co_await pause.async_wait(use_tuple);
    }
}

}  // namespace

stdfs::path adapter_shellspec_file(const stdfs::path& preferred_root) {
    return preferred_root / "stoa_server_rs" / "shellspec" / "extension_adapter.yaml";
}

Json builtin_adapter_shellspec(const std::vector<std::string>& command) {
    Json entry = Json::object();
    entry["backend"] = "pipe";
    entry["pipe"] = Json{{"mode", "native_pipe_testing"}};
    entry["command"] = command;
    Json shells = Json::object();
    shells[std::string(adapter_shellspec_id)] = std::move(entry);
    return Json{{"version", "1"}, {"shells", std::move(shells)}};
}

brine::ShellspecRenderInput adapter_render_input(const std::string& python, const stdfs::path& cwd,
                                                 const std::map<std::string, std::string>& overrides) {
    brine::ShellspecRenderInput input;
    input.ctx["PYTHON"] = python;
    input.ctx["CWD"] = fs::path_text(cwd);
    input.env = overrides;
    return input;
}

Result<> adjust_adapter_shellspec(RenderedShellSpec& spec, Codec codec,
                                  const std::map<std::string, std::string>& overrides, const stdfs::path& cwd) {
    if (!spec.log_codecs.is_object()) spec.log_codecs = Json::object();
    spec.log_codecs["stdout"] = std::string(codec.name());
    spec.log_codecs["stderr"] = "text";
    if (spec.backend != "pipe")
        return fail("extension adapter shellspec rendered backend '" + spec.backend + "', expected pipe");
    std::map<std::string, std::string> env = overrides;
    for (auto& [name, value] : spec.env) env[name] = value;
    spec.env = std::move(env);
    if (!spec.cwd) spec.cwd = fs::path_text(cwd);
    if (spec.subgroups.empty()) spec.subgroups = default_subgroups;
    return {};
}

asio::awaitable<Result<BrineNativeShellRecord>> spawn_brine_shellspec_pipe(const BrineNativeManager& manager,
                                                                         RenderedShellSpec spec) {
    auto job = [manager, spec = std::move(spec)]() mutable {
        return manager.spawn_rendered_shellspec_with_log_dir_blocking(std::move(spec), std::nullopt);
    };
    try {
        co_return co_await blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return fail(task_error(e, "brine_framework shellspec pipe spawn task failed"));
    }
}

asio::awaitable<Result<std::shared_ptr<AdapterClient>>> AdapterClient::spawn_brine(DirectStart start) {
    auto ex = co_await asio::this_coro::executor;

    auto prepare_job = [start] { return prepare(start); };
    Result<Prepared> prepared = fail("adapter start stopped");
    try {
        prepared = co_await blocking(std::move(prepare_job));
    } catch (const std::exception& e) {
        prepared = fail(task_error(e, "brine_framework adapter start task failed"));
    }
    if (!prepared) co_return fail(std::move(prepared.error()));
    std::shared_ptr<BrineLink> link = std::move(prepared->link);

    auto spawned = co_await spawn_brine_shellspec_pipe(link->manager, std::move(prepared->spec));
    if (!spawned) co_return fail(std::move(spawned.error()));
    link->shell_id = spawned->id;

    if (auto ready = co_await wait_for_stdin(*link); !ready) {
        co_await discard(link);
        co_return fail(std::move(ready.error()));
    }

    auto transport = std::make_shared<BrineTransport>(link);
    auto core = std::make_shared<Core>(ex, prepared->codec, start.sink, start.limits);
    core->adopt_pipe(transport);
    core->start_watchdog();
    log::debug(adapter_log_target, "extension adapter started as a brine_framework pipe shell",
               {{"shell_id", link->shell_id}, {"pid", std::to_string(spawned->pid)}});

    auto reader = read_brine_adapter_stdout(core, link, transport->reader_ended());
    zel::spawn(ex, std::move(reader), "adapter pipe reader");
    Json started{{"transport", transport_name},
                 {"shell_id", spawned->id},
                 {"label", spawned->label},
                 {"spec_id", spawned->spec_id}};
    auto announce = push_started(start.sink, std::move(started));
    zel::spawn(ex, std::move(announce), "adapter start event");
    co_return std::shared_ptr<AdapterClient>(new AdapterClient(std::move(core)));
}

}  // namespace zel::server
