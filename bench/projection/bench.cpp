// Live projection benchmark: live adapter events reduced into the turn
// projection and decorated, beside the floor any reducer pays (copying each
// event and appending its delta to a string), with peak and grown memory;
// then the card size policy on large events and on ordinary small ones.
//
// Usage: projection_bench [events] [conversations]   (1000000 4)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/conversations/json_text.hpp"
#include "server/projection/card_size_policy.hpp"
#include "server/projection/turn_projection.hpp"

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using zel::server::TurnProjectionStore;

namespace {

// Wall time since t0 on the steady clock, in seconds.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ru_maxrss is the process's peak over its whole life, so it includes the event pool and all
// earlier work.
double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;  // KiB on Linux
}

// Reads the kB figure after the six-character VmRSS: prefix. stod skips the padding and stops at "
// kB". The result is 0 if the line is absent.
double current_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// An event paired with the conversation key it is reduced under.
struct LiveEvent {
    std::string conversation;
    Json event;
};

// A stream of live events as an agent produces them: assistant and reasoning
// text in small deltas, commands with output (now and then carrying a shell
// output record), tool calls, a steady trickle of new cards that runs into
// the item cap, status rows and, now and then, a new turn.
std::vector<LiveEvent> make_events(size_t count, size_t conversations) {
    // A fixed seed makes the stream the same on every run.
    std::mt19937_64 rng(7);
    // Each word is followed by a space. The modulus 12 must match the table's length.
    auto text = [&](size_t words) {
        static const char* w[] = {"the", "agent", "reads", "src/main.cpp", "and", "runs", "tests", "caf\xc3\xa9",
                                  "because", "value", "returns", "\"quoted\""};
        std::string s;
        for (size_t i = 0; i < words; ++i) {
            s += w[rng() % 12];
            s += ' ';
        }
        return s;
    };
    // Per-conversation counters keep ids stable until a counter advances, so consecutive deltas
    // share a message, command or tool id.
    struct Conversation {
        uint64_t turn = 0, message = 0, command = 0, tool = 0, card = 0;
    };
    std::vector<Conversation> state(conversations);
    std::vector<LiveEvent> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        size_t c = rng() % conversations;
        auto& s = state[c];
        // Counters advance at fixed odds: a new turn 1 in 20,000, a message 1 in 400, a command 1
        // in 300, a tool 1 in 100.
        if (rng() % 20000 == 0) ++s.turn;
        if (rng() % 400 == 0) ++s.message;
        if (rng() % 300 == 0) ++s.command;
        if (rng() % 100 == 0) ++s.tool;
        Json e;
        // pick splits the stream: 35% assistant deltas, 15% reasoning, 15% shell deltas, 5% shell
        // begin or end, 15% tool events, 10% cards, 5% status.
        uint64_t pick = rng() % 100;
        if (pick < 35) {
            e = {{"type", "assistant_delta"}, {"id", "msg-" + std::to_string(s.message)}, {"delta", text(8 + rng() % 8)}};
        } else if (pick < 50) {
            e = {{"type", "reasoning_delta"}, {"delta", text(8 + rng() % 8)}};
        } else if (pick < 65) {
            e = {{"type", "shell_delta"}, {"id", "cmd-" + std::to_string(s.command)}, {"delta", text(10)}};
            // For pick in 50..64, pick % 3 == 0 holds for 51, 54, 57, 60 and 63, so a third of
            // shell deltas carry an output record.
            if (pick % 3 == 0) e["shell_output"] = {{"id", "out-" + std::to_string(s.command)}, {"bytes", i}};
        } else if (pick < 70) {
            e = {{"type", pick % 2 ? "shell_begin" : "shell_end"}, {"id", "cmd-" + std::to_string(s.command)},
                 {"command", "cargo test"}};
        } else if (pick < 85) {
            // pick % 5 indexes the table, and tool_delta appears twice, so it is twice as common
            // as each other tool type.
            static const char* tool_types[] = {"tool_begin", "tool_delta", "tool_delta", "tool_end", "tool_interaction"};
            e = {{"type", tool_types[pick % 5]}, {"id", "tool-" + std::to_string(s.tool)}, {"delta", text(6)},
                 {"name", "read_file"}};
        } else if (pick < 95) {
            // The card counter advances on every card, so each card has a new id.
            static const char* card_types[] = {"plan", "diff", "view", "search", "warning"};
            e = {{"type", card_types[pick % 5]}, {"id", "card-" + std::to_string(s.card++)}, {"content", text(12)}};
        } else {
            // A turn rarely completes: the cards pile up to the item cap first.
            bool completed = pick == 99 && rng() % 40 == 0;
            e = {{"type", "status"}, {"status", completed ? "completed" : "running"}};
        }
        // About half the events carry a turn_id and the rest carry none.
        if (rng() % 2) e["turn_id"] = "turn-" + std::to_string(s.turn);
        out.push_back({"conversation-" + std::to_string(c), std::move(e)});
    }
    return out;
}

void bench_reducer(size_t count, size_t conversations) {
    // A pool of distinct events, cycled to the count asked for.
    size_t pool_size = std::min<size_t>(count, 1 << 16);
    auto pool = make_events(pool_size, conversations);
    uint64_t delta_bytes = 0;
    // get_ref throws unless delta is a string; every delta made above is one.
    for (const auto& e : pool)
        if (auto d = e.event.find("delta"); d != e.event.end()) delta_bytes += d->get_ref<const std::string&>().size();
    std::printf("live events: %zu over %zu conversations (a pool of %zu distinct, %.1f KB of delta text)\n", count,
                conversations, pool_size, delta_bytes / 1024.0);

    // The floor: each event copied, its delta appended to a string.
    std::string sink;
    uint64_t kept = 0;
    auto t0 = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        Json copy = pool[i % pool_size].event;
        if (auto d = copy.find("delta"); d != copy.end() && d->is_string()) sink += d->get_ref<const std::string&>();
        // Flushing past kMaxProjectedDeltaBytes keeps the reference string bounded. kept records
        // the flushed bytes so the work stays observable.
        if (sink.size() > zel::server::kMaxProjectedDeltaBytes) {
            kept += sink.size();
            sink.clear();
        }
    }
    double floor_s = seconds_since(t0);
    double floor_rate = count / floor_s;
    std::printf("  reference (copy + append delta): %.0f events/s (%.2f s)\n", floor_rate, floor_s);

    // Each half alone, on a store of its own (decoration finds the items the
    // reduction left).
    {
        // Reduction is timed first. Decoration then runs on the same store, so it finds the items
        // the reduction built.
        TurnProjectionStore alone;
        t0 = Clock::now();
        for (size_t i = 0; i < count; ++i) (void)alone.reduce_live(pool[i % pool_size].conversation, pool[i % pool_size].event);
        double reduce_s = seconds_since(t0);
        t0 = Clock::now();
        for (size_t i = 0; i < count; ++i) {
            // decorate_live_event changes its argument, so each event is copied first, as in the
            // combined loop.
            Json outgoing = pool[i % pool_size].event;
            alone.decorate_live_event(pool[i % pool_size].conversation, outgoing);
        }
        double decorate_s = seconds_since(t0);
        std::printf("  reduce_live alone: %.2f us/event; copy + decorate_live_event alone: %.2f us/event\n",
                    reduce_s / count * 1e6, decorate_s / count * 1e6);
    }

    // Taken before the store exists, so the growth covers only the combined reduction.
    double rss_before = current_rss_mb();
    TurnProjectionStore store;
    uint64_t changes = 0;
    t0 = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        const auto& [conversation, event] = pool[i % pool_size];
        // changes counts the events for which reduce_live returned true.
        if (store.reduce_live(conversation, event)) ++changes;
        Json outgoing = event;
        store.decorate_live_event(conversation, outgoing);
    }
    double s = seconds_since(t0);
    double rate = count / s;
    size_t items = 0, stored_events = 0, truncated = 0;
    uint64_t stored_bytes = 0;
    for (size_t c = 0; c < conversations; ++c) {
        // The keys match those make_events builds: "conversation-" followed by the index.
        auto snap = store.snapshot("conversation-" + std::to_string(c));
        items += snap.items.size();
        truncated += snap.truncated;
        for (const auto& item : snap.items) {
            stored_events += item.events.size();
            // Sizing stored events as JSON happens after timing stops.
            for (const auto& e : item.events) stored_bytes += e.dump().size();
        }
    }
    std::printf("  reduce_live + decorate_live_event: %.0f events/s (%.2f s, %.2f us/event, %llu changes), "
                "%.2fx the reference's time\n",
                rate, s, s / count * 1e6, (unsigned long long)changes, floor_rate / rate);
    std::printf("  live turns at the end: %zu items, %zu stored events (%.1f KB as JSON), %zu of %zu at the item cap\n",
                items, stored_events, stored_bytes / 1024.0, truncated, conversations);
    std::printf("  memory: peak RSS %.1f MB, RSS grew %.1f MB over the reduction (%llu bytes of reference text)\n",
                peak_rss_mb(), current_rss_mb() - rss_before, (unsigned long long)(kept + sink.size()));

    // The size policy on the same ordinary events (every live event passes it).
    t0 = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        Json copy = pool[i % pool_size].event;
        // sanitize_live_card_event edits its argument, so each event is a fresh copy, and the
        // timing includes that copy.
        zel::server::sanitize_live_card_event(copy);
    }
    double policy_s = seconds_since(t0);
    std::printf("  size policy on these small events (with the copy): %.0f events/s, %.2fx the reference's time\n",
                count / policy_s, policy_s / floor_s);
}

// The policy's rate on copies of one event, beside writing the event once
// as compact JSON (what measuring it whole would cost).
void bench_policy_on(const char* what, const Json& event, int copies) {
    auto t0 = Clock::now();
    size_t bytes = 0;
    // bytes is the compact size of one copy, and the loop times writing it copies times.
    for (int i = 0; i < copies; ++i) bytes = zel::server::compact_json_text(event)->size();
    double write_s = seconds_since(t0);
    // Copies are made before timing, so the next loop measures only the policy. work[0] is sized
    // after it has been sanitized.
    std::vector<Json> work(copies, event);
    t0 = Clock::now();
    for (auto& e : work) zel::server::sanitize_live_card_event(e);
    double s = seconds_since(t0);
    // Throughput is the input size times copies over the policy's time.
    std::printf("  %-40s %5.1f MB in, %8.1f MB/s (%5.1f ms each; one JSON write %5.1f ms), %.1f KB out\n", what,
                bytes / 1048576.0, bytes * copies / 1048576.0 / s, s / copies * 1e3, write_s / copies * 1e3,
                work[0].dump().size() / 1024.0);
}

void bench_policy() {
    std::printf("card size policy on large events:\n");
    // A fixed seed makes the large events the same on each run.
    std::mt19937_64 rng(11);
    // A string of n random lowercase letters.
    auto line = [&](size_t n) {
        std::string s(n, 'x');
        for (auto& ch : s) ch = static_cast<char>('a' + rng() % 26);
        return s;
    };
    {
        // 4 MiB of output and 1 MiB of stderr in one event.
        Json e = {{"type", "shell_end"}, {"output", line(4 << 20)}, {"stderr", line(1 << 20)}};
        bench_policy_on("command output (4 MB + 1 MB stderr)", e, 16);
    }
    {
        Json files = Json::array();
        // 2,000 objects of 10 lines of 200 bytes: about 4 MB of line text.
        for (int i = 0; i < 2000; ++i) {
            Json lines = Json::array();
            for (int k = 0; k < 10; ++k) lines.push_back(line(200));
            files.push_back({{"name", "src/file" + std::to_string(i) + ".rs"}, {"size", i * 37}, {"lines", lines}});
        }
        Json e = {{"type", "tool_end"}, {"result", {{"files", files}, {"count", 2000}}}};
        bench_policy_on("tool result (2000 objects of 10 lines)", e, 8);
    }
    {
        std::string content;
        // 20,000 rows; every 50th row (i % 50 == 0, so 400 rows) carries 2,000 letters instead of
        // 100.
        for (int i = 0; i < 20000; ++i)
            content += "src/module" + std::to_string(i % 300) + "/file.rs:" + std::to_string(i) + ":7:" +
                       line(i % 50 == 0 ? 2000 : 100) + "\n";
        Json e = {{"type", "search"}, {"content", content}};
        bench_policy_on("search (20000 rows, every 50th of 2 KB)", e, 16);
    }
    {
        Json lines = Json::array();
        // 50,000 numbered lines of 80 bytes: about 4 MB of content.
        for (int i = 0; i < 50000; ++i) lines.push_back({{"number", i + 1}, {"content", line(80)}});
        Json e = {{"type", "view"}, {"path", "big.txt"}, {"lines", lines}};
        bench_policy_on("view (50000 lines of 80 bytes)", e, 8);
    }
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::stoull(argv[1]) : 1000000;
    size_t conversations = argc > 2 ? std::stoull(argv[2]) : 4;
    // Zero is rejected because the event loops take i % conversations and divide by count.
    if (count == 0 || conversations == 0) {
        std::fprintf(stderr, "usage: %s [events] [conversations]\n", argv[0]);
        return 2;
    }
    bench_reducer(count, conversations);
    bench_policy();
    return 0;
}
