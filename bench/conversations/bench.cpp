// Conversation store benchmark: index rebuild throughput beside the JSON
// parser's own speed, tail and card windows on a built index, append latency
// with small and large meta.json, and listing many conversations.
//
// Usage: conversations_bench <work dir> [transcript MB ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/conversations/conversation_store.hpp"

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using zel::server::ConversationStore;

namespace {

// Wall time since t0 on the steady clock, in seconds as a double; the callers scale it to
// microseconds or milliseconds.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A transcript that looks like an agent session: user turns, assistant
// messages, tool calls and results, spindle blocks, subagents, status rows.
uint64_t generate_transcript(const stdfs::path& path, uint64_t target_bytes) {
    // The parent folder is created so the stream can open under a fresh conversations/big path,
    // and trunc replaces any file left by an earlier size.
    stdfs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A fixed seed gives the same transcript for the same target size on every run.
    std::mt19937_64 rng(42);
    // Picks n words from the 15-entry table; the modulus must stay equal to the table's length.
    // The quote, the embedded newline and the non-ASCII bytes make the encoder escape, as real
    // text would.
    auto words = [&](size_t n) {
        static const char* w[] = {"the", "agent", "reads", "file", "src/main.cpp", "and", "runs", "tests", "\xc3\xa9",
                                  "because", "\"quoted\"", "line\nbreak", "function", "returns", "value"};
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += w[rng() % 15];
        }
        return s;
    };
    // bytes counts each written line with its newline. The loop only checks it between turns, so
    // the file ends up to one turn past the target.
    uint64_t bytes = 0, order = 0, turn = 0;
    while (bytes < target_bytes) {
        std::vector<Json> rows;
        ++turn;
        rows.push_back({{"role", "user"}, {"text", words(20 + rng() % 80)}, {"id", "u" + std::to_string(turn)}});
        rows.push_back({{"role", "status"}, {"status", "running"}});
        // Each turn gets 1 to 6 tool calls, each as a call row and a result row sharing one id.
        for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k) {
            std::string call = "call_" + std::to_string(turn) + "_" + std::to_string(k);
            rows.push_back({{"role", "tool"}, {"id", call}, {"name", "shell"}, {"arguments", {{"cmd", words(8)}}}});
            rows.push_back({{"role", "tool"}, {"id", call}, {"output", words(50 + rng() % 400)}, {"exit_code", 0}});
            // About one call in four adds three spindle delta rows that share the turn's block id.
            if (rng() % 4 == 0)
                for (int s = 0; s < 3; ++s)
                    rows.push_back({{"role", "spindle"}, {"block_id", "b" + std::to_string(turn)}, {"event", "delta"},
                                    {"text", words(30)}});
            // About one call in eight adds a subagent message; turn * 10 + k keeps its id distinct
            // for k below 10.
            if (rng() % 8 == 0)
                rows.push_back({{"role", "assistant"}, {"subagent_id", "sa" + std::to_string(turn)},
                                {"id", "sm" + std::to_string(turn * 10 + k)}, {"text", words(60)}});
        }
        rows.push_back({{"role", "assistant"}, {"id", "a" + std::to_string(turn)}, {"text", words(100 + rng() % 300)}});
        rows.push_back({{"role", "token_usage"}, {"input", rng() % 100000}, {"output", rng() % 5000}});
        // Every row gets the conversation id, an order_id that counts up across the whole file,
        // and the same ts.
        for (auto& r : rows) {
            r["conversation_id"] = "big";
            r["order_id"] = order++;
            r["ts"] = "unix_ms:1700000000000";
            // dump() writes compact JSON and escapes the newline inside strings, so each row stays
            // on one line of the jsonl file.
            std::string line = r.dump() + "\n";
            out << line;
            bytes += line.size();
        }
    }
    return bytes;
}

// Runs fn 50 times and sorts the microsecond timings: us[25] is reported as p50, and us[49], the
// slowest of the 50, stands as p99.
template <class F>
void timed(const char* what, F fn) {
    std::vector<double> us;
    for (int i = 0; i < 50; ++i) {
        auto t = Clock::now();
        fn();
        us.push_back(seconds_since(t) * 1e6);
    }
    std::sort(us.begin(), us.end());
    std::printf("  %s: p50 %.0f us, p99 %.0f us\n", what, us[25], us[49]);
}

void bench_transcript(const stdfs::path& data, uint64_t mb) {
    stdfs::path path = data / "conversations" / "big" / "transcript.jsonl";
    auto t0 = Clock::now();
    // mb << 20 turns MiB into bytes: 100 gives 104,857,600.
    uint64_t bytes = generate_transcript(path, mb << 20);
    std::printf("transcript of %.1f MB (generated in %.1f s)\n", bytes / 1048576.0, seconds_since(t0));

    // The parser alone: every line into a DOM.
    double parse_rate = 0;
    {
        // The baseline parses the same file line by line. Summing each row's key count keeps the
        // parse result in use.
        std::ifstream in(path, std::ios::binary);
        std::string line;
        size_t n = 0;
        t0 = Clock::now();
        while (std::getline(in, line)) n += Json::parse(line).size();
        double s = seconds_since(t0);
        parse_rate = bytes / 1048576.0 / s;
        std::printf("  nlohmann DOM parse of every row: %.1f MB/s (%.2f s, %zu keys)\n", parse_rate, s, n);
    }
    // The store is opened after the file is written, so the timed with_transcript_index call is
    // what the printout reports as the index rebuild.
    ConversationStore store(data);
    t0 = Clock::now();
    uint64_t rows = 0, cards = 0;
    // rows and cards are captured for the printout, and cards also places the middle window below.
    auto r = store.with_transcript_index("big", [&](const zel::server::TranscriptLineIndex* e) {
        rows = e->row_count();
        cards = e->transcript_cards.card_count();
    });
    double s = seconds_since(t0);
    // On failure, rows and cards stay 0 and the rate is still printed.
    if (!r) std::printf("  index failed: %s\n", r.error().full().c_str());
    double rate = bytes / 1048576.0 / s;
    std::printf("  index rebuild: %.1f MB/s (%.2f s, %llu rows, %llu cards), %.2fx the DOM parser\n", rate, s,
                (unsigned long long)rows, (unsigned long long)cards, rate / parse_rate);

    // The result is discarded because only latency is measured; the label gives the row and byte
    // limits passed.
    timed("tail window (100 rows, 1 MiB)", [&] { (void)store.read_transcript_range("big", true, 0, 100, 1 << 20); });
    timed("card window (tail, 50 cards)", [&] {
        // A tail window of 50 cards that shifts by 10, capped at 16 MiB.
        zel::server::TranscriptCardWindowRequest req{.client_id = "bench", .conversation_id = "big",
                                                     .action = zel::server::TranscriptWindowMode::tail,
                                                     .window_cards = 50, .shift_cards = 10, .max_bytes = 16 << 20};
        auto w = store.read_card_window(req);
        if (!w) std::printf("  card window failed: %s\n", w.error().full().c_str());
    });
    timed("card window (middle, 50 cards)", [&] {
        // A different client_id and known_start_card = cards / 2 put this window in the middle of
        // the transcript. If indexing failed, cards is 0 and the window starts at card 0.
        zel::server::TranscriptCardWindowRequest req{.client_id = "mid", .conversation_id = "big",
                                                     .action = zel::server::TranscriptWindowMode::current,
                                                     .window_cards = 50, .shift_cards = 10, .max_bytes = 16 << 20,
                                                     .known_start_card = cards / 2};
        (void)store.read_card_window(req);
    });
    // The conversation is removed so the next size starts from an empty store folder.
    stdfs::remove_all(data / "conversations" / "big");
}

void bench_appends(const stdfs::path& data, size_t meta_bytes) {
    ConversationStore store(data);
    std::string id = "append_" + std::to_string(meta_bytes);
    zel::server::ConversationMetaUpdate up;
    // A settings string of meta_bytes 'p' characters makes meta.json about that large. Both setup
    // results are ignored.
    up.settings = Json{{"padding", std::string(meta_bytes, 'p')}};
    (void)store.update_meta(id, up);
    (void)store.append_transcript(id, Json{{"role", "user"}, {"text", "warm"}});
    std::vector<double> us;
    for (int i = 0; i < 400; ++i) {
        // Roles alternate, each text is 300 bytes and each id is unique.
        Json row = {{"role", i % 2 ? "assistant" : "user"}, {"text", std::string(300, 'x')}, {"id", std::to_string(i)}};
        auto t = Clock::now();
        auto r = store.append_transcript(id, std::move(row));
        us.push_back(seconds_since(t) * 1e6);
        if (!r) std::printf("append failed: %s\n", r.error().full().c_str());
    }
    // With 400 samples, us[200] is the median and us[396] is p99.
    std::sort(us.begin(), us.end());
    std::printf("append with a %zu KB meta.json: p50 %.0f us, p99 %.0f us\n", meta_bytes / 1024, us[us.size() / 2],
                us[us.size() * 99 / 100]);
}

void bench_list(const stdfs::path& data) {
    ConversationStore store(data);
    size_t made = 0;
    // made carries over between targets, so each step only adds conversations: 100, then 900 more,
    // then 9,000 more.
    for (size_t target : {100, 1000, 10000}) {
        for (; made < target; ++made) {
            zel::server::CreateConversationRequest req;
            req.conversation_id = "list_" + std::to_string(made);
            req.title = "conversation " + std::to_string(made);
            // Every 50th conversation is pinned: 2 of 100, 200 of 10,000.
            req.pinned = made % 50 == 0;
            (void)store.create(req);
        }
        std::vector<double> ms;
        for (int i = 0; i < 5; ++i) {
            auto t = Clock::now();
            auto l = store.list();
            ms.push_back(seconds_since(t) * 1e3);
        }
        // Five runs, so ms[2] after sorting is the median.
        std::sort(ms.begin(), ms.end());
        std::printf("list of %zu conversations: median %.1f ms\n", target, ms[2]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <work dir> [transcript MB ...]\n", argv[0]);
        return 2;
    }
    stdfs::path work = argv[1];
    stdfs::create_directories(work);
    std::vector<uint64_t> sizes;
    // std::stoull throws on an argument that is not a number.
    for (int i = 2; i < argc; ++i) sizes.push_back(std::stoull(argv[i]));
    // With no sizes given, transcripts of 100 MiB and 1 GiB are benchmarked.
    if (sizes.empty()) sizes = {100, 1024};
    for (uint64_t mb : sizes) bench_transcript(work / "t", mb);
    // Both append runs share work/a but use different conversation ids, because the id includes
    // meta_bytes.
    bench_appends(work / "a", 1024);
    bench_appends(work / "a", 100 * 1024);
    bench_list(work / "l");
    stdfs::remove_all(work);
    return 0;
}
