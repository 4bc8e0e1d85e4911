/*
 * Prepares the context handed to an agent run, in two parts. build_mcp_context assembles MCP
 * server defaults from the configuration and per-conversation settings without touching the disk.
 * build_devins_context resolves the working directory and finds the repository root, asking git
 * first under a deadline and then looking for marker files. It reads a size-capped repository
 * memory file and, when the ze2 flag is on, merges the developer-message template, the user's
 * instructions and that memory into one effective text. The async variant runs the same work
 * through blocking().
 */
#include "server/conversation_rpc/agent_context.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/async.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace zel::server::conversation_rpc {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kMemoryFile = ".repo_memory.md";
constexpr std::string_view kMarkerFile = ".spindle.toml";
constexpr std::string_view kTemplateFile = "DEVELOPER_MESSAGE_TEMPLATE.md";
constexpr std::string_view kTemplateVariable = "ZE2_DEVELOPER_MESSAGE_TEMPLATE_PATH";
// git prints one path; anything much longer is not a top level.
constexpr size_t kGitOutputLimit = 64 * 1024;


// Only a JSON boolean true counts; the string "true", a number or a missing key all give false.
bool bool_member(const Json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool has_entry(const stdfs::path& p) {
    std::error_code ec;
    // symlink_status is used so a dangling symlink still counts as present; a lookup error counts
    // as absent.
    return stdfs::symlink_status(p, ec).type() != stdfs::file_type::not_found && !ec;
}

bool is_regular(const stdfs::path& p) {
    std::error_code ec;
    // Follows symlinks, and any filesystem error reads as not a regular file.
    return stdfs::is_regular_file(p, ec);
}

// The directory the repository lookups start from: "~" and "~/" expanded, a
// file replaced by its folder.
std::optional<stdfs::path> lookup_dir(std::string_view cwd, const EnvLookup& env) {
    // An unset HOME falls back to ".". Only "~" and "~/..." expand, so "~user" stays literal while
    // "~/src" becomes $HOME/src.
    auto home = [&] { return stdfs::path(env("HOME").value_or(".")); };
    stdfs::path dir;
    if (cwd == "~")
        dir = home();
    else if (cwd.starts_with("~/"))
        dir = home() / cwd.substr(2);
    else
        dir = stdfs::path(cwd);
    // A file such as "/a/notes.txt" is replaced by "/a". A bare relative file name has an empty
    // parent and yields nullopt, and a path that does not exist is returned unchanged.
    if (is_regular(dir)) {
        stdfs::path parent = dir.parent_path();
        if (parent.empty()) return std::nullopt;
        return parent;
    }
    return dir;
}

// git's answer when it has one; otherwise the nearest folder upward that
// holds a marker, else the folder itself.
stdfs::path repo_root(const stdfs::path& dir, std::chrono::milliseconds git_limit) {
    if (auto top = git_toplevel(dir, git_limit)) return *top;
    // The walk stops at the filesystem root, where the parent equals itself, or when a relative
    // path runs out of components, e.g. "a/b" checks "a/b" then "a".
    for (stdfs::path d = dir; !d.empty(); d = d.parent_path()) {
        if (has_entry(d / kMarkerFile) || has_entry(d / kMemoryFile)) return d;
        if (d == d.parent_path()) break;
    }
    return dir;
}

struct Memory {
    std::string text;  // trimmed; empty when the file says nothing
    bool truncated = false;
};

// Reads at most `repo_memory_limit` bytes, cut back to the last whole
// character, so a huge memory file neither floods the agent nor the server.
Result<Memory> read_memory(const stdfs::path& path) {
    // O_CLOEXEC keeps the descriptor out of child processes such as the git lookup.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(Error::from_errno(errno).context("failed to read repo memory " + fs::path_text(path)));
    std::string bytes;
    // One byte past the limit is requested. A file of exactly repo_memory_limit bytes is therefore
    // not marked truncated, while a longer one is, without reading the rest of it.
    bytes.resize(repo_memory_limit + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno).context("failed to read repo memory " + fs::path_text(path)));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    Memory memory;
    if (bytes.size() > repo_memory_limit) {
        memory.truncated = true;
        size_t cut = repo_memory_limit;
        // Back off over continuation bytes to the start of the cut character.
        while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
        bytes.resize(cut);
    }
    // Checked after the cut, so invalid bytes anywhere in the kept part fail the whole context
    // rather than being replaced.
    if (!text::valid_utf8(bytes))
        return fail(Error("stream did not contain valid UTF-8").context("failed to read repo memory " + fs::path_text(path)));
    memory.text = std::string(text::trim_white_space(bytes));
    return memory;
}

struct Template {
    stdfs::path path;
    std::string text;
};

Result<Template> read_template(const AgentContextInputs& inputs) {
    std::optional<stdfs::path> path;
    // A non-empty variable must name a regular file and bypasses the candidate list; otherwise the
    // first regular candidate in order wins.
    if (auto named = inputs.env(kTemplateVariable.data()); named && !named->empty()) {
        path = stdfs::path(*named);
        if (!is_regular(*path)) return fail("ZE2 developer message template not found: " + fs::path_text(*path));
    } else {
        for (const auto& candidate : inputs.template_candidates) {
            if (is_regular(candidate)) {
                path = candidate;
                break;
            }
        }
        if (!path) return fail("ZE2 developer message template not found");
    }
    auto bytes = fs::read_file(*path);
    if (!bytes) return fail(std::move(bytes.error()).context("failed to read ZE2 developer message template " + fs::path_text(*path)));
    if (!text::valid_utf8(*bytes))
        return fail(Error("stream did not contain valid UTF-8")
                        .context("failed to read ZE2 developer message template " + fs::path_text(*path)));
    std::string trimmed(text::trim_white_space(*bytes));
    // A template that is only white space is an error, so the composed text never starts from
    // nothing.
    if (trimmed.empty()) return fail("ZE2 developer message template is empty: " + fs::path_text(*path));
    return Template{std::move(*path), std::move(trimmed)};
}

std::string compose(const std::string& templ, const std::string& user, const std::string& memory) {
    // With template T, user U and memory M the result is T, a blank line, U, a blank line, M. If
    // the user text already contains T it is used alone, an empty user gives T, and memory already
    // inside the base is not added again.
    std::string base;
    if (user.empty())
        base = templ;
    else if (user.find(templ) != std::string::npos)
        base = user;
    else
        base = templ + "\n\n" + user;
    if (memory.empty() || base.find(memory) != std::string::npos) return base;
    return base + "\n\n" + memory;
}

}  // namespace

std::string appserver_origin(std::string_view host, uint16_t port) {
    std::string_view h = text::trim_white_space(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    std::string shown;
    if (h.empty() || h == "::" || h == "0.0.0.0")
        shown = "127.0.0.1";
    else if (h.find(':') != std::string_view::npos)
        shown = "[" + std::string(h) + "]";
    else
        shown = std::string(h);
    return "http://" + shown + ":" + std::to_string(port);
}

McpContext build_mcp_context(const ServerConfig& config, std::string_view conversation_id, const Json& settings,
                             const std::optional<std::string>& cwd) {
    McpContext ctx;
    ctx.conversation_id = std::string(conversation_id);
    std::optional<std::string> dir;
    // A trimmed, non-blank cwd argument wins; otherwise the settings' "cwd" is read through
    // json::usable_text.
    if (cwd) {
        std::string_view t = text::trim_white_space(*cwd);
        if (!t.empty()) dir = std::string(t);
    }
    if (!dir) dir = json::usable_text(settings, "cwd");
    if (dir) ctx.cwd = stdfs::path(*dir);
    if (settings.is_object()) {
        // mcp_servers is copied only when it is a JSON object; any other type is ignored.
        if (auto it = settings.find("mcp_servers"); it != settings.end() && it->is_object()) ctx.requested_servers = *it;
    }

    // The spindle-blocks entry is always present and carries this server's origin, its serializer
    // and the conversation id.
    Json spindle = {
        {"enabled_by_default", true},
        {"eager_load_tools", true},
        {"transport", "stdio"},
        {"appserver_origin", appserver_origin(config.host, config.port)},
        {"socketio_serializer", std::string(to_string(config.socketio_serializer))},
        {"conversation_id", ctx.conversation_id},
    };
    if (dir) spindle["cwd"] = *dir;
    ctx.defaults["spindle-blocks"] = std::move(spindle);

    // The ze2-mcp entry appears only when ze2_mcp_integration is boolean true; a missing
    // ze2_base_url takes the fixed fallback URL.
    if (bool_member(settings, "ze2_mcp_integration")) {
        ctx.defaults["ze2-mcp"] = Json{
            {"enabled_by_default", true},
            {"transport", "http"},
            {"base_url", json::usable_text(settings, "ze2_base_url").value_or("http://127.0.0.1:8089")},
        };
    }
    return ctx;
}

std::vector<stdfs::path> AgentContextInputs::default_template_candidates() {
    const stdfs::path root = default_repo_root();
    // read_template searches these in this order, so the file at the repository root shadows the
    // nested one.
    return {root / kTemplateFile, root / "stoa_server_rs" / kTemplateFile};
}

Result<DeveloperInstructionsContext> build_devins_context(const Json& settings, const std::optional<std::string>& cwd,
                                                          const AgentContextInputs& inputs) {
    DeveloperInstructionsContext ctx;
    ctx.user = json::usable_text(settings, "developer_instructions");
    ctx.ze2_enabled = bool_member(settings, "ze2_mcp_integration");

    // Unlike the MCP context, a blank given cwd does not fall back to the
    // settings: the given one is taken, and it says nothing.
    std::optional<std::string> dir_text = cwd;
    // The settings' cwd is used only when no cwd argument was given and the value is a JSON
    // string.
    if (!dir_text && settings.is_object()) {
        if (auto it = settings.find("cwd"); it != settings.end() && it->is_string()) dir_text = it->get<std::string>();
    }
    std::string memory;
    if (dir_text) {
        std::string_view t = text::trim_white_space(*dir_text);
        // A blank directory leaves cwd, repo_root and the memory fields unset.
        std::optional<stdfs::path> dir = t.empty() ? std::nullopt : lookup_dir(t, inputs.env);
        if (dir) {
            ctx.cwd = *dir;
            stdfs::path root = repo_root(*dir, inputs.git_limit);
            stdfs::path memory_path = root / kMemoryFile;
            ctx.repo_root = std::move(root);
            // repo_memory_path is recorded even when no file exists. A memory file that exists but
            // cannot be read, or is not UTF-8, fails the whole call.
            if (is_regular(memory_path)) {
                auto read = read_memory(memory_path);
                if (!read) return fail(std::move(read.error()));
                ctx.repo_memory_exists = true;
                ctx.repo_memory_truncated = read->truncated;
                memory = std::move(read->text);
            }
            ctx.repo_memory_path = std::move(memory_path);
        }
    }

    // Without ze2 the effective text is the user's instructions alone and the template is never
    // read, although the memory file above has already been read and checked.
    if (!ctx.ze2_enabled) {
        ctx.effective = ctx.user;
        return ctx;
    }
    auto templ = read_template(inputs);
    if (!templ) return fail(std::move(templ.error()));
    ctx.template_path = templ->path;
    ctx.effective = compose(templ->text, ctx.user.value_or(""), memory);
    return ctx;
}

boost::asio::awaitable<Result<DeveloperInstructionsContext>> build_devins_context_async(Json settings,
                                                                                       std::optional<std::string> cwd) {
    // settings and cwd are moved into the job so they last as long as the blocking work, which
    // calls build_devins_context with its default inputs.
    auto job = [settings = std::move(settings), cwd = std::move(cwd)] { return build_devins_context(settings, cwd); };
    co_return co_await blocking(std::move(job));
}

std::optional<stdfs::path> git_toplevel(const stdfs::path& dir, std::chrono::milliseconds limit) {
    process::Command command;
    command.program = "git";
    // "-C dir" runs git as if started in `dir`. stdin and stderr go to the null device, so only
    // the path comes back on the pipe.
    command.args = {"-C", dir.string(), "rev-parse", "--show-toplevel"};
    command.in = process::Stdio::null;
    command.out = process::Stdio::pipe;
    command.err = process::Stdio::null;
    auto child = process::Child::spawn(command);
    // Any spawn failure counts as no git answer, and the caller falls back to the marker search.
    if (!child) return std::nullopt;

    // The pipe is read here with poll against one deadline; the executor is
    // only needed to hand the descriptor out.
    boost::asio::io_context local;
    auto out_end = child->take_stdout(local.get_executor());
    if (!out_end) return std::nullopt;
    UniqueFd out(out_end->release());
    // One deadline covers both reading the pipe and waiting for the exit, so the whole lookup
    // stays within `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto remaining_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, left.count()));
    };

    std::string output;
    char buffer[4096];
    for (;;) {
        pollfd p{out.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms());
        if (ready < 0 && errno == EINTR) continue;
        // Zero means the deadline passed with no data, and a negative value is a poll error;
        // either way git is killed and the lookup gives up.
        if (ready <= 0) {
            (void)child->kill(SIGKILL);  // the handle reaps it when dropped
            return std::nullopt;
        }
        ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file, or a read error other than EINTR, ends the read loop and moves on to the
        // exit check.
        if (n <= 0) break;
        // Past the cap the pipe is still drained, so git never blocks on a full pipe, but further
        // chunks are discarded. The last chunk appended can carry the total up to 4095 bytes
        // beyond the cap.
        if (output.size() < kGitOutputLimit) output.append(buffer, static_cast<size_t>(n));
    }
    // The pipe closed: the exit follows at once.
    std::optional<process::ExitStatus> status;
    for (;;) {
        // An error gives up. A still-running child is retried every 1 ms until the deadline, and
        // an exited one ends the loop.
        auto reaped = child->try_wait();
        if (!reaped) return std::nullopt;
        if (*reaped) {
            status = **reaped;
            break;
        }
        if (remaining_ms() == 0) {
            (void)child->kill(SIGKILL);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A non-zero exit, as outside a repository, means no answer.
    if (!status->success()) return std::nullopt;
    std::string shown = text::lossy_utf8(output);
    // Trimming removes the newline git prints after the path.
    std::string_view top = text::trim_white_space(shown);
    if (top.empty()) return std::nullopt;
    return stdfs::path(std::string(top));
}

}  // namespace zel::server::conversation_rpc
