// Starting native shells on their three backends: a background process
// (proc), a process spoken to over pipes (pipe) and a process on a
// pseudo-terminal (pty). Each spawn creates the shell's two logs, starts the
// child, writes its record, enters it in the table and hands it to the
// reactor; a spawn that fails once its child runs takes the child down again.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <system_error>

#include "base/fs.hpp"
#include "brine_framework/native_internal.hpp"

namespace zel::brine {
namespace {

using namespace std::chrono_literals;

// How long a spawn that is being undone waits for its killed child.
constexpr auto kUndoReapLimit = 2s;

// The three ways a shell is run. The backend decides how the child's standard streams are wired,
// which outputs go to the reactor and which are read directly, and what the record's capabilities
// say.
enum class Backend { Proc, Pipe, Pty };

// Gives the short name stored in record.backend and used in messages. The return after the switch
// maps a value outside the enum to "proc".
std::string_view backend_name(Backend b) {
    switch (b) {
        case Backend::Proc: return "proc";
        case Backend::Pipe: return "pipe";
        case Backend::Pty: return "pty";
    }
    return "proc";
}

// How a backend names itself in its messages.
std::string label_of(Backend b) { return "native " + std::string(backend_name(b)); }

// Derives what a client may do with a shell from how its streams were wired. Every backend gives
// the stdout log, stdout subscription and terminate. Proc has a null stdin, so it gets no input
// flags. Pty has no separate stderr, because the terminal merges output, but it can be resized.
// Pipe's input flags follow has_input. For example, a pipe shell whose stdin descriptor was not
// returned gets stdin_write and stdin_eof false, and output_read true.
BrineNativeShellCapabilities capabilities_of(Backend b, bool has_input) {
    BrineNativeShellCapabilities c;
    c.stdout_log = true;
    c.stdout_subscribe = true;
    c.terminate = true;
    switch (b) {
        case Backend::Proc:
            c.stderr_log = true;
            c.stderr_subscribe = true;
            break;
        case Backend::Pipe:
            c.stdin_write = has_input;
            c.stdin_eof = has_input;
            c.stderr_log = true;
            c.stderr_subscribe = true;
            c.output_read = true;
            break;
        case Backend::Pty:
            c.stdin_write = true;
            c.stdin_eof = true;
            c.output_read = true;
            c.resize = true;
            break;
    }
    return c;
}

// F_DUPFD_CLOEXEC sets close-on-exec atomically with the duplication, so the copy is never
// inherited by a child started at the same moment. On failure fcntl returns -1, and callers test
// the result before using it.
UniqueFd dup_cloexec(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// The terminal of a pty shell. The child gets the slave as its three
// standard streams but not as its controlling terminal (it starts no
// session); the parent keeps the master, a copy for input and one for
// resizing.
struct Terminal {
    // Set non-blocking and read directly as the shell's output once the child runs.
    UniqueFd master;
    // Used only to wire the child's stdin, stdout and stderr. spawn_shell closes it in the parent
    // right after the spawn.
    UniqueFd slave;
    // Becomes the shell's stdin writer.
    UniqueFd input;
    // Kept in the table entry for window-size changes.
    UniqueFd resize;
};

// Follows the POSIX order: open the master, grant and unlock it, get the slave's name, then open
// the slave. It then applies the mode to the slave and makes the two master copies. Any failed
// step returns at once, and the UniqueFd members close whatever was already opened.
Result<Terminal> open_terminal(BrineNativePtyMode mode) {
    Terminal t;
    // errno is read first, before building the error, because constructing the message could
    // overwrite it.
    auto failed = [](std::string message) {
        const int err = errno;
        return fail(Error::from_errno(err).context(std::move(message)));
    };
    // O_NOCTTY keeps the master from becoming this process's controlling terminal. O_CLOEXEC keeps
    // it out of every exec'd child.
    t.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!t.master) return failed("failed to open PTY");
    // If the slave's name does not fit in 128 bytes, ptsname_r fails, and that failure takes the
    // same error path as grantpt and unlockpt.
    char name[128];
    if (::grantpt(t.master.get()) != 0 || ::unlockpt(t.master.get()) != 0 ||
        ::ptsname_r(t.master.get(), name, sizeof name) != 0)
        return failed("failed to open PTY");
    t.slave = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!t.slave) return failed("failed to open PTY");
    // The mode is set on the slave before the child exists, so the child's first read already sees
    // raw or interactive settings.
    ZEL_TRY(apply_pty_mode(t.slave.get(), mode));
    t.input = dup_cloexec(t.master.get());
    if (!t.input) return failed("failed to duplicate PTY master input");
    t.resize = dup_cloexec(t.master.get());
    if (!t.resize) return failed("failed to duplicate PTY master resize fd");
    // O_NONBLOCK belongs to the open file description, and the two dup'd copies share it. Setting
    // it here therefore makes input and resize non-blocking too.
    ZEL_TRY(BrineNativeManager::set_nonblocking(t.master.get()));
    return t;
}

// Takes a started child down again when a later step of its spawn fails:
// killed, reaped, out of the table and its record file gone, so a failed
// spawn leaves no stray process and no record of a shell that never was.
class StartedChild {
public:
    // Holds a reference to the manager, which must outlive this object, and its own shared_ptr to
    // the child handle, so undo can still reach the child after spawn_shell has handed it on.
    StartedChild(const BrineNativeManager& manager, std::string id, std::shared_ptr<detail::ChildHandle> child)
        : manager_(manager), id_(std::move(id)), child_(std::move(child)) {}
    // Not copyable, so the undo in the destructor can run at most once.
    StartedChild(const StartedChild&) = delete;
    StartedChild& operator=(const StartedChild&) = delete;
    // Every return from spawn_shell after construction, including each ZEL_TRY failure, passes
    // through here. Only keep() stops the undo.
    ~StartedChild() {
        if (!done_) undo();
    }

    // Called only after persist_record succeeded, so undo deletes a file only when this spawn
    // wrote it.
    void persisted(std::filesystem::path record_path) { record_path_ = std::move(record_path); }
    // Called only after insert_entry succeeded, so undo never touches the table for an entry it
    // did not add.
    void inserted() { inserted_ = true; }
    void keep() { done_ = true; }

private:
    // The child is killed and reaped first, so no process outlives a failed spawn. The table entry
    // and the record file are removed only after that.
    void undo() {
        {
            // Takes the child's mutex so no other holder of the shared handle uses the Child
            // during the kill and the reap.
            std::lock_guard lock(child_->mutex);
            (void)child_->child.kill(SIGKILL);
            (void)child_->child.wait_blocking(kUndoReapLimit);
        }
        if (inserted_) {
            // Declared before the lock_guard, so it is destroyed after the lock is released. The
            // entry's members are therefore torn down outside state_mutex.
            std::optional<detail::NativeShellEntry> removed;
            auto& tables = *manager_.core().tables;
            std::lock_guard lock(tables.state_mutex);
            auto it = tables.state.entries.find(id_);
            // The entry is erased only while it still holds this child. An entry under the same id
            // with a different child is left alone.
            if (it != tables.state.entries.end() && it->second.child == child_) {
                removed.emplace(std::move(it->second));
                tables.state.entries.erase(it);
            }
        }
        if (!record_path_.empty()) {
            std::error_code ec;
            // The error_code overloads keep filesystem failures from throwing out of a destructor.
            std::filesystem::remove(record_path_, ec);
            std::filesystem::remove(record_path_.parent_path(), ec);  // only when empty
        }
    }

    const BrineNativeManager& manager_;
    std::string id_;
    std::shared_ptr<detail::ChildHandle> child_;
    std::filesystem::path record_path_;
    bool inserted_ = false;
    bool done_ = false;
};

// Hands one output pipe of a child to the reactor, which copies it into
// `log` and to subscribers.
Result<> to_reactor(const BrineNativeManager& manager, const std::string& id, UniqueFd reader, detail::OutputLog log,
                    BrineNativeOutputStream stream) {
    // The reader is made non-blocking before the reactor gets it. Because the reader and the log
    // are taken by value, both are closed here if either step fails.
    ZEL_TRY(BrineNativeManager::set_nonblocking(reader.get()));
    return manager.core().reactor->register_log_stream(id, std::move(reader), std::move(log), stream);
}

// Runs each spawn in this order: validate, create the log directory, take an id, open the logs,
// open the terminal, spawn, wire the streams, build the record, persist it, insert it, watch the
// child, commit, publish. Before the spawn there is no child to undo. From the StartedChild
// onward, any failure kills the child, and later steps undo the earlier ones.
Result<BrineNativeShellRecord> spawn_shell(const BrineNativeManager& manager, Backend backend,
                                           NativeSpawnRequest request, SpawnRecordMetadata metadata) {
    const std::string label = label_of(backend);
    const std::string name(backend_name(backend));
    const auto& store = manager.store();
    // At least one element is needed, because front() becomes the program and the rest become
    // arguments.
    if (request.command.empty()) return fail(label + " command cannot be empty");

    // By default the store's logs_dir is used. A request's log_dir replaces it after passing
    // through expand_user and absolutize_path.
    std::filesystem::path log_dir = store.logs_dir;
    if (request.log_dir) {
        auto expanded = expand_user(*request.log_dir);
        if (!expanded) return fail(std::move(expanded.error()));
        auto absolute = absolutize_path(*expanded);
        if (!absolute) return fail(std::move(absolute.error()));
        log_dir = std::move(*absolute);
    }
    // Shell output is user data: folders made for it are private.
    if (auto made = fs::create_dirs(log_dir, 0700); !made)
        return fail(
            std::move(made.error()).context("failed to create " + label + " log directory " + log_dir.string()));

    // record_path_for returns nothing for an id that fails valid_shell_id, and that case fails the
    // spawn here.
    auto id_result = manager.next_shell_id();
    if (!id_result) return fail(std::move(id_result.error()));
    const std::string id = std::move(*id_result);
    // For example, id brn_1_2_3_4 gives log_dir/brn_1_2_3_4.stdout.log and
    // log_dir/brn_1_2_3_4.stderr.log.
    const auto stdout_path = log_dir / (id + ".stdout.log");
    const auto stderr_path = log_dir / (id + ".stderr.log");
    auto record_path = store.record_path_for(id);
    if (!record_path) return fail("invalid native shell id " + id);

    std::optional<detail::OutputLog> stdout_log;
    std::optional<detail::OutputLog> stderr_log;
    if (auto opened = detail::OutputLog::open(stdout_path, true); opened) {
        stdout_log.emplace(std::move(*opened));
    } else {
        // Proc names the stdout log in its message; the other backends say only "log".
        const std::string what = backend == Backend::Proc ? "failed to create stdout log " : "failed to create log ";
        return fail(std::move(opened.error()).context(what + stdout_path.string()));
    }
    if (auto opened = detail::OutputLog::open(stderr_path, true); opened) {
        // A terminal has one output: its stderr log exists and stays empty.
        if (backend != Backend::Pty) stderr_log.emplace(std::move(*opened));
    } else {
        return fail(std::move(opened.error()).context("failed to create stderr log " + stderr_path.string()));
    }

    // The terminal must exist before the command is built, because its slave descriptor is wired
    // into all three of the child's streams.
    std::optional<Terminal> terminal;
    if (backend == Backend::Pty) {
        auto opened = open_terminal(request.pty_mode);
        if (!opened) return fail(std::move(opened.error()));
        terminal = std::move(*opened);
    }

    EnvMap env = manager.merged_child_env(request.env);
    // For example, {"sh", "-c", "x"} gives program "sh" and args {"-c", "x"}.
    process::Command command{.program = request.command.front(),
                             .args = std::vector<std::string>(request.command.begin() + 1, request.command.end()),
                             .cwd = request.cwd};
    command.env.assign(env.begin(), env.end());
    switch (backend) {
        case Backend::Proc:
            command.in = process::Stdio::null;
            command.out = process::Stdio::pipe;
            command.err = process::Stdio::pipe;
            break;
        case Backend::Pipe:
            command.in = process::Stdio::pipe;
            command.out = process::Stdio::pipe;
            command.err = process::Stdio::pipe;
            break;
        case Backend::Pty:
            command.in = command.out = command.err = process::Stdio::fd;
            command.in_fd = command.out_fd = command.err_fd = terminal->slave.get();
            break;
    }
    // A failed spawn returns here with no child to undo.
    auto spawned = process::Child::spawn(command);
    if (!spawned) return fail(std::move(spawned.error()).context("failed to spawn " + label + " shell " + id));
    // Taken right after the spawn and used for both created_at_ms and updated_at_ms.
    const Millis started_ms = now_ms();
    if (terminal) terminal->slave.reset();  // the child holds its own copies

    // The handle is shared by the table entry, the reactor's watch and the StartedChild, so its
    // lifetime ends only with the last of them.
    auto child = std::shared_ptr<detail::ChildHandle>(new detail::ChildHandle{.mutex = {}, .child = std::move(*spawned)});
    StartedChild started(manager, id, child);

    std::shared_ptr<detail::InputWriter> input;
    std::shared_ptr<detail::DirectOutput> output;
    std::shared_ptr<UniqueFd> resize;
    // Used by the pipe and pty backends, whose stdout is read directly rather than through the
    // reactor. It moves stdout_log out, so it can run only once, and stdout_log must not be used
    // afterwards.
    auto direct_output = [&](UniqueFd reader) {
        output = std::shared_ptr<detail::DirectOutput>(
            new detail::DirectOutput{.mutex = {}, .shell_id = id, .reader = std::move(reader), .log = std::move(*stdout_log)});
    };
    switch (backend) {
        case Backend::Proc:
            // Both streams go to the reactor, each with its own log. A stream the Child did not
            // return is skipped.
            if (auto out = child->child.take_stdout_fd())
                ZEL_TRY(to_reactor(manager, id, std::move(out), std::move(*stdout_log), BrineNativeOutputStream::Stdout));
            if (auto err = child->child.take_stderr_fd())
                ZEL_TRY(to_reactor(manager, id, std::move(err), std::move(*stderr_log), BrineNativeOutputStream::Stderr));
            break;
        case Backend::Pipe: {
            // A missing stdin leaves input null, which turns off the pipe's input capabilities
            // below.
            if (auto in = child->child.take_stdin_fd()) input = BrineNativeManager::boxed_writer(std::move(in));
            auto out = child->child.take_stdout_fd();
            // A pipe shell needs stdout because it is read directly. The reader must be
            // non-blocking before DirectOutput holds it.
            if (!out) return fail("native pipe stdout missing");
            ZEL_TRY(BrineNativeManager::set_nonblocking(out.get()));
            direct_output(std::move(out));
            if (auto err = child->child.take_stderr_fd())
                ZEL_TRY(to_reactor(manager, id, std::move(err), std::move(*stderr_log), BrineNativeOutputStream::Stderr));
            break;
        }
        case Backend::Pty:
            // All three parent descriptors refer to the same master: one copy writes input, the
            // original is read as output, and the third serves resizing.
            input = BrineNativeManager::boxed_writer(std::move(terminal->input));
            direct_output(std::move(terminal->master));
            resize = std::make_shared<UniqueFd>(std::move(terminal->resize));
            break;
    }

    BrineNativeShellRecord record;
    record.id = id;
    record.spec_id = std::move(request.spec_id);
    record.label = std::move(request.label);
    record.subgroups = std::move(request.subgroups);
    record.cwd = std::move(request.cwd);
    record.backend = name;
    record.command = std::move(request.command);
    record.pid = static_cast<uint32_t>(child->child.id());
    record.status = BrineNativeShellStatus::Running;
    record.exit_code = std::nullopt;
    record.record_path = *record_path;
    record.stdout_log = stdout_path;
    record.stderr_log = stderr_path;
    record.io_metadata_log = io_metadata_path_for(log_dir, id);
    if (backend == Backend::Pty) record.pty_mode = request.pty_mode;
    record.autostart = true;
    record.ui = std::move(metadata.ui);
    record.debug = std::move(metadata.debug);
    record.log_codecs = std::move(metadata.log_codecs);
    record.env_overrides = std::move(metadata.env_overrides);
    record.parent_shell_id = std::move(metadata.parent_shell_id);
    record.created_at_ms = started_ms;
    record.updated_at_ms = started_ms;
    // The keys are taken before env is moved into the record on the next line.
    record.env_keys = sorted_env_keys(env);
    record.env = std::move(env);
    record.runtime_id = store.runtime_id;
    record.app_id = derive_app_id(record.label, record.subgroups);
    record.is_app_worker = derive_is_app_worker(record.label, record.subgroups);
    // Computed after the streams are wired, because input != nullptr tells whether stdin was
    // taken. Proc and Pty ignore this flag.
    record.capabilities = capabilities_of(backend, input != nullptr);

    // If persisting fails, the child is still undone, but no file is deleted, because persisted()
    // has not been called yet.
    ZEL_TRY(persist_record(record, *record_path));
    started.persisted(*record_path);

    // The entry gets a copy of the record, because the original is still published and returned.
    detail::NativeShellEntry entry{.record = record,
                                   .record_path = *record_path,
                                   .child = child,
                                   .stdin_writer = std::move(input),
                                   .output = std::move(output),
                                   .resize_fd = std::move(resize)};
    // If watch_child fails after the insert, undo removes both the table entry and the record
    // file.
    ZEL_TRY(manager.insert_entry(id, std::move(entry)));
    started.inserted();
    ZEL_TRY(manager.core().reactor->watch_child(id, child));
    // Committed only after persist, insert and watch have all succeeded.
    started.keep();

    // Published after the commit, so subscribers only hear of shells that are in the table.
    manager.publish_lifecycle(BrineNativeLifecycleKind::Spawned, record);
    return record;
}

}  // namespace

// Interactive leaves the terminal's settings unchanged. Any other mode applies cfmakeraw (no echo,
// no line editing, no signal characters, 8-bit input), and TCSANOW applies it at once.
Result<> apply_pty_mode(int fd, BrineNativePtyMode mode) {
    if (mode == BrineNativePtyMode::Interactive) return {};
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) return fail(Error::from_errno(errno).context("failed to read PTY termios"));
    ::cfmakeraw(&settings);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        return fail(Error::from_errno(errno).context("failed to set PTY raw mode"));
    return {};
}

// The three public spawns run the same flow and differ only in the backend passed to spawn_shell.
Result<BrineNativeShellRecord> BrineNativeManager::spawn_proc_with_metadata_blocking(NativeSpawnRequest request,
                                                                                     SpawnRecordMetadata metadata) const {
    return spawn_shell(*this, Backend::Proc, std::move(request), std::move(metadata));
}

Result<BrineNativeShellRecord> BrineNativeManager::spawn_pipe_with_metadata_blocking(NativeSpawnRequest request,
                                                                                     SpawnRecordMetadata metadata) const {
    return spawn_shell(*this, Backend::Pipe, std::move(request), std::move(metadata));
}

Result<BrineNativeShellRecord> BrineNativeManager::spawn_pty_with_metadata_blocking(NativeSpawnRequest request,
                                                                                    SpawnRecordMetadata metadata) const {
    return spawn_shell(*this, Backend::Pty, std::move(request), std::move(metadata));
}

}  // namespace zel::brine
