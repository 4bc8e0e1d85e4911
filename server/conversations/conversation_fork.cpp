// A fork: a new conversation with a copy of another's transcript (rows
// re-addressed to the new id) and shell output, and a record of where it
// came from.
#include "server/conversations/conversation_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "server/conversations/conversation_store_inner.hpp"
#include "server/conversations/conversations_log.hpp"
#include "server/conversations/store_util.hpp"

namespace zel::server {
namespace {

// "Fork of " and the source's title, cut at a character boundary to the
// record's text limit: forks of forks must not grow a title past it.
std::string fork_title(std::string_view source_title) {
    std::string title = "Fork of " + std::string(source_title);
    // Example: if the byte at the limit continues a character that began one byte earlier, end
    // steps back over it, so that character is dropped whole rather than split.
    if (title.size() <= kMaxMetaTextBytes) return title;
    size_t end = kMaxMetaTextBytes;
    while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
    title.resize(end);
    return title;
}

using namespace store_util;

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// Copies the transcript rows with the new conversation id; the number of rows
// and the next order id.
Result<std::pair<uint64_t, uint64_t>> copy_transcript_for_fork(const stdfs::path& source, const stdfs::path& target_dir,
                                                               const std::string& new_id) {
    // A source without a transcript gives a fork without one, with zero rows and a next order id
    // of 0.
    if (!path_exists(source)) return std::make_pair(uint64_t{0}, uint64_t{0});
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(os_error(errno, "failed to open source transcript " + source.string()));
    stdfs::path target = target_dir / "transcript.jsonl";
    // O_EXCL makes an existing target file an error instead of overwriting it.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out) return fail(os_error(errno, "failed to create fork transcript " + target.string()));
    std::string buf;
    auto flush = [&]() -> Result<> {
        size_t done = 0;
        // Loops because write may take only part of the buffer. EINTR retries the same write.
        while (done < buf.size()) {
            ssize_t n = ::write(out.get(), buf.data() + done, buf.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(os_error(errno, "failed to write fork transcript row"));
            }
            done += static_cast<size_t>(n);
        }
        buf.clear();
        return {};
    };
    // A last row a killed writer left part way is not written yet: the fork
    // takes the rows before it, as every read does.
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return fail(os_error(errno, "failed to open source transcript " + source.string()));
    auto end = whole_rows_end(in.get(), static_cast<uint64_t>(st.st_size));
    if (!end) return fail(std::move(end.error().context("failed to read source transcript " + source.string())));
    LineReader reader(in.get(), LineReader::whole_file_chunk, *end);
    std::string_view line;
    uint64_t consumed = 0, count = 0, next = 0;
    int err = 0;
    while (reader.next(line, consumed, err)) {
        // Blank lines are neither copied nor counted.
        if (is_blank_line(line)) continue;
        auto parsed = parse_transcript_row(strip_line_end(line));
        // A single unparsable row fails the whole fork.
        if (!parsed) return fail(std::move(parsed.error().context("invalid source transcript JSONL row")));
        Json row = std::move(*parsed);
        if (row.is_object()) {
            // The nested shell_output gets the new id too, because it travels with the copied
            // shell-output files.
            if (auto so = row.find("shell_output"); so != row.end() && so->is_object()) (*so)["conversation_id"] = new_id;
            row["conversation_id"] = new_id;
            if (auto o = row.find("order_id"); o != row.end()) {
                // Tracks the highest non-negative integer order_id plus one. Negative and
                // non-integer values are ignored.
                if (o->is_number_unsigned()) next = std::max(next, sat_add(o->get<uint64_t>(), 1));
                else if (o->is_number_integer() && o->get<int64_t>() >= 0)
                    next = std::max(next, sat_add(static_cast<uint64_t>(o->get<int64_t>()), 1));
            }
        }
        auto compact = compact_json_text(row);
        if (!compact) return fail(std::move(compact.error().context("failed to write fork transcript row")));
        buf += *compact;
        buf += '\n';
        ++count;
        // Flushing at each chunk keeps the buffer bounded by roughly one chunk plus a row.
        if (buf.size() >= LineReader::whole_file_chunk) ZEL_TRY(flush());
    }
    if (err) return fail(os_error(err, "failed to read source transcript row"));
    ZEL_TRY(flush());
    // Rows with order ids 0, 1 and 7 give next 8. Three rows without any order id give next 3.
    return std::make_pair(count, std::max(next, count));
}

Result<> copy_shell_output(const stdfs::path& source_dir, const stdfs::path& target_dir) {
    stdfs::path from = source_dir / "shell-output";
    struct stat st{};
    // A missing or non-directory source is no error: the fork simply has no shell output.
    if (::stat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    stdfs::path to = target_dir / "shell-output";
    ZEL_TRY(fs::create_dirs(to, 0700));
    std::error_code ec;
    for (stdfs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        auto status = it->symlink_status(ec);
        if (ec) break;
        // symlink_status does not follow links, so symlinks and subdirectories are skipped and
        // only regular files are copied.
        if (!stdfs::is_regular_file(status)) continue;
        // copy_options::none makes an existing target file an error. The first error stops the
        // loop.
        stdfs::copy_file(it->path(), to / it->path().filename(), stdfs::copy_options::none, ec);
        if (ec) break;
    }
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return {};
}

}  // namespace

Result<ConversationMeta> ConversationStore::fork_from(const ForkRequest& request) const {
    auto& in = *inner_;
    std::string source_id = sanitize_conversation_id(request.source_conversation_id);
    std::string new_id;
    if (request.conversation_id) {
        new_id = sanitize_conversation_id(*request.conversation_id);
    } else {
        // The existence check here takes no lock. The lstat below repeats it under both locks.
        do {
            new_id = allocate_conversation_id();
        } while (path_exists(in.root / new_id));
    }
    ZEL_TRY(validate_safe_conversation_id(source_id));
    ZEL_TRY(validate_safe_conversation_id(new_id));
    // Equal ids would give lock_pair the same conversation twice and make the fork its own source.
    if (source_id == new_id) return fail("fork target conversation id must differ from source");
    // The source is held so that the copy is one consistent moment of it,
    // the target so that nothing else makes it meanwhile.
    auto held = in.locks.lock_pair(source_id, new_id);
    stdfs::path source_meta = in.meta_path(source_id);
    if (!path_exists(source_meta)) return fail("source conversation does not exist: " + source_id);
    stdfs::path target_dir = in.root / new_id;
    struct stat st{};
    // lstat catches any existing entry, including a dangling symlink, not just a directory.
    if (::lstat(target_dir.c_str(), &st) == 0) return fail("target conversation already exists: " + new_id);
    auto source = read_meta(source_meta);
    if (!source) return fail(std::move(source.error()));
    std::string now = now_timestamp();
    std::optional<std::string> session = nonempty_owned(request.provider_session_id);
    // The adapter names the new session; the record bounds it as any thread.
    ZEL_TRY(check_meta_text_size("provider_session_id", session));
    ZEL_TRY(check_meta_text_size("title", request.title));
    // The session falls back from the request's to the source's provider_session_id, then to its
    // thread_id. With none of them, the fork fails before any directory exists.
    if (!session) session = source->provider_session_id;
    if (!session) session = source->thread_id;
    if (!session) return fail("fork provider_session_id is required");
    if (auto r = fs::create_dirs(target_dir, 0700); !r)
        return fail(std::move(r.error().context("failed to create conversation dir " + target_dir.string())));

    // From here on a failure removes the half-made conversation.
    auto attempt = [&]() -> Result<ConversationMeta> {
        std::pair<uint64_t, uint64_t> copied;
        {
            // Held across both copies so the transcript and the shell output match each other.
            std::lock_guard shell(*in.shell_lock);
            auto c = copy_transcript_for_fork(in.transcript_path(source_id), target_dir, new_id);
            if (!c) return fail(std::move(c.error()));
            copied = *c;
            ZEL_TRY(copy_shell_output(in.root / source_id, target_dir));
        }
        // Starts as a copy of the source, then resets every per-conversation field: pins,
        // approvals, draft and counters.
        ConversationMeta meta = *source;
        meta.conversation_id = new_id;
        if (request.title) meta.title = request.title;
        else if (source->title) meta.title = fork_title(*source->title);
        else meta.title.reset();
        meta.thread_id = session;
        meta.provider_session_id = session;
        meta.forked_from_conversation_id = source_id;
        // Records the source's session, not the fork's own, which may differ when the request
        // names one.
        meta.forked_from_provider_session_id =
            source->provider_session_id ? source->provider_session_id : source->thread_id;
        meta.status = "active";
        meta.created_at = now;
        meta.updated_at = now;
        meta.pinned = false;
        meta.pinned_order.reset();
        meta.pending_approvals = Json::object();
        meta.pending_approvals_revision = 0;
        meta.draft.reset();
        meta.draft_selection.reset();
        meta.draft_revision = 0;
        meta.ask_user_msg_counter = 0;
        meta.transcript_line_count = copied.first;
        meta.next_transcript_order_id = copied.second;
        // Settings given as an object replace the source's settings whole. Otherwise the source's
        // settings carry over.
        if (request.settings && request.settings->is_object()) {
            meta.settings = *request.settings;
            sync_meta_from_settings(meta);
        }
        ZEL_TRY(in.store_meta(meta));
        return meta;
    };
    auto result = attempt();
    if (!result) {
        std::error_code ec;
        // Removes everything under target_dir. A removal failure is only logged, and the copy's
        // original error is still returned.
        stdfs::remove_all(target_dir, ec);
        if (ec)
            log::warn(kConversationsLog, "failed to remove a half-made fork",
                      {{"error", ec.message()}, {"path", target_dir.string()}});
    }
    return result;
}

}  // namespace zel::server
