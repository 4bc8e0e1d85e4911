// Agent edit ledgers: what one operation costs with 10, 1,000 and 10,000
// tracked edits, side by side. The live forwarding publishes every recorded
// diff inline and reads the document's state; the UI reads, removes and
// decides single diffs. None of these should grow with the number of edits
// the ledgers hold (each edit on a file of its own, in one conversation).
//
//   edits_bench SCRATCH
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/conversations/conversation_store.hpp"
#include "server/edits/agent_diff_payloads.hpp"
#include "server/edits/agent_edit_ledger.hpp"
#include "server/edits/inline_edit_ledger.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace zel::server;
using namespace zel::server::edits;

constexpr int kRounds = 2000;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "edits_bench: %s\n", what);
    std::exit(1);
}

// A diff of one hunk on file `i`, as the agent reports it.
Json diff_event(int i) {
    std::string file = "src/f" + std::to_string(i) + ".rs";
    return Json{{"id", "d" + std::to_string(i)},
                {"path", file},
                {"text", "--- a/" + file + "\n+++ b/" + file + "\n@@ -10,3 +10,3 @@ fn f() {\n ctx\n-old line\n+new line\n ctx"}};
}

constexpr int kRepeats = 3;

// Microseconds per call of `op(i)` over kRounds calls; the best of a few
// runs, since other work on the machine only ever adds time.
double per_call_us(const std::function<void(int)>& op) {
    double best = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) op(i);
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds);
    }
    return best;
}

struct Figures {
    double record, get, remove, publish_new, publish_again, document_state, decide, clear;
};

Figures measure(const stdfs::path& scratch, int count) {
    stdfs::path dir = scratch / ("n" + std::to_string(count));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir / "repo");
    if (std::system(("git init -q '" + (dir / "repo").string() + "'").c_str()) != 0) die("git init failed");
    ConversationStore store(dir / "data");
    CreateConversationRequest req;
    req.conversation_id = "c";
    req.settings = {{"trackEdits", true}, {"cwd", (dir / "repo").string()}};
    if (!store.create(req)) die("cannot create the conversation");

    AgentEditLedger ledger;
    InlineAgentEditLedger inline_edits;
    std::vector<TrackedAgentDiff> diffs;
    for (int i = 0; i < count; ++i) {
        auto d = ledger.record_live_diff(store, "c", diff_event(i));
        if (!d || !*d) die("a diff was not recorded");
        if (!inline_edits.publish(*inline_publish_payload(**d))) die("publish failed");
        diffs.push_back(**d);
    }

    Figures f{};
    // Ids spread over the ledger, so no figure rides on the newest entry.
    auto pick = [count](int i) { return (i * 7919) % count; };
    f.get = per_call_us([&](int i) {
        if (!ledger.get("c", diffs[pick(i)].id)) die("get missed");
    });
    // Remove, then put back (untimed) to keep the count.
    f.remove = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        double removing = 0;
        for (int i = 0; i < kRounds; ++i) {
            const auto& d = diffs[pick(i)];
            auto t = Clock::now();
            if (!ledger.remove("c", d.id)) die("remove missed");
            removing += std::chrono::duration<double, std::micro>(Clock::now() - t).count();
            if (!ledger.record_live_diff(store, "c", diff_event(pick(i)))) die("re-record failed");
        }
        f.remove = std::min(f.remove, removing / kRounds);
    }
    // Recording includes reading meta.json and discovering the repository;
    // the new diffs are removed again after each run.
    f.record = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        auto t = Clock::now();
        for (int i = 0; i < kRounds; ++i)
            if (!ledger.record_live_diff(store, "c", diff_event(count + i))) die("record failed");
        f.record = std::min(f.record, std::chrono::duration<double, std::micro>(Clock::now() - t).count() / kRounds);
        for (int i = 0; i < kRounds; ++i) ledger.remove("c", "d" + std::to_string(count + i));
    }

    // A new diff's publish, as the live forwarding makes it, and the clear
    // that takes it out again.
    std::vector<Json> fresh;
    for (int i = 0; i < kRounds; ++i) {
        auto e = diff_event(count + i);
        TrackedAgentDiff d = diffs[0];
        d.id = e["id"];
        d.abs = *d.repo_root + e["path"].get<std::string>();
        fresh.push_back(*inline_publish_payload(d));
    }
    f.publish_new = f.clear = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        auto t = Clock::now();
        for (int i = 0; i < kRounds; ++i)
            if (!inline_edits.publish(fresh[i])) die("publish failed");
        f.publish_new =
            std::min(f.publish_new, std::chrono::duration<double, std::micro>(Clock::now() - t).count() / kRounds);
        t = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            Json params = {{"uri", fresh[i]["uri"]}, {"editId", fresh[i]["edits"][0]["editId"]}, {"conversationId", "c"}};
            if (!inline_edits.clear(params)) die("clear failed");
        }
        f.clear = std::min(f.clear, std::chrono::duration<double, std::micro>(Clock::now() - t).count() / kRounds);
    }
    f.publish_again = per_call_us([&](int i) {
        if (!inline_edits.publish(*inline_publish_payload(diffs[pick(i)]))) die("publish failed");
    });
    f.document_state = per_call_us([&](int i) {
        if (!inline_edits.document_state(*inline_document_state_params(diffs[pick(i)]))) die("state failed");
    });
    f.decide = per_call_us([&](int i) {
        const auto& d = diffs[pick(i)];
        Json params = {{"decision", "accept"}, {"editId", d.id}, {"uri", *file_uri(d)}, {"conversationId", "c"}};
        if (!inline_edits.decide(params)) die("decide failed");
    });
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: edits_bench SCRATCH\n");
        return 2;
    }
    stdfs::path scratch = argv[1];
    const std::vector<int> counts = {10, 1000, 10000};
    std::vector<Figures> figures;
    for (int count : counts) figures.push_back(measure(scratch, count));
    std::printf("%-34s %10s %12s %14s %8s\n", "operation (us per call, best of 3)", "10 edits", "1,000 edits",
                "10,000 edits", "10k/10");
    auto row = [&](const char* name, double Figures::*field) {
        std::printf("%-34s %10.2f %12.2f %14.2f %8.2f\n", name, figures[0].*field, figures[1].*field,
                    figures[2].*field, figures[2].*field / figures[0].*field);
    };
    row("diff record (meta.json + git)", &Figures::record);
    row("diff get", &Figures::get);
    row("diff remove", &Figures::remove);
    row("inline publish, new edit", &Figures::publish_new);
    row("inline publish, same edit again", &Figures::publish_again);
    row("inline documentState", &Figures::document_state);
    row("inline decide", &Figures::decide);
    row("inline clear, one edit", &Figures::clear);
    return 0;
}
