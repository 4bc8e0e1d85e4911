// Conversation list: what a list update after a send costs, with 10, 1,000
// and 10,000 conversations. One row is appended, then the list is built as
// "conversation.list" builds it (the store's summaries written as JSON), and
// encoded. The first listing, which reads every meta.json, is shown apart.
//
//   conversation_list_bench SCRATCH
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "server/conversations/conversation_store.hpp"
#include "bench/support/timing.hpp"

namespace {

namespace stdfs = std::filesystem;
using zel::bench::Clock;
using zel::bench::ms_since;
using zel::server::ConversationStore;

// Summaries written as the list's "items" and encoded; the item count.
size_t build_list(const ConversationStore& store) {
    auto list = store.list();
    if (!list) std::abort();
    nlohmann::json items = nlohmann::json::array();
    for (const auto& summary : *list) items.push_back(zel::server::summary_to_json(summary));
    volatile size_t bytes = items.dump().size();
    (void)bytes;
    return items.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: conversation_list_bench SCRATCH\n");
        return 2;
    }
    stdfs::path scratch = argv[1];
    std::printf("%8s %14s %16s %16s %14s\n", "convs", "first list ms", "update+list ms", "per item us", "store only ms");
    for (int count : {10, 1000, 10000}) {
        stdfs::path dir = scratch / ("n" + std::to_string(count));
        stdfs::remove_all(dir);
        ConversationStore store(dir);
        for (int i = 0; i < count; ++i) {
            zel::server::CreateConversationRequest req;
            req.conversation_id = "c" + std::to_string(i);
            req.title = "conversation " + std::to_string(i);
            req.pinned = i % 50 == 0;
            if (!store.create(req)) return 1;
        }
        auto first = Clock::now();
        build_list(store);
        double first_ms = ms_since(first);
        constexpr int rounds = 20;
        double total = 0, store_only = 0;
        for (int r = 0; r < rounds; ++r) {
            if (!store.append_transcript("c" + std::to_string(r % count), {{"role", "user"}, {"text", "hi"}}))
                return 1;
            auto t = Clock::now();
            build_list(store);
            total += ms_since(t);
            auto s = Clock::now();
            if (!store.list()) return 1;
            store_only += ms_since(s);
        }
        double per = total / rounds;
        std::printf("%8d %14.2f %16.3f %16.3f %14.3f\n", count, first_ms, per, per * 1000.0 / count,
                    store_only / rounds);
    }
    return 0;
}
