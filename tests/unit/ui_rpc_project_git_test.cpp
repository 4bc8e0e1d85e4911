// The cap on remote git actions running at once: places are counted exactly,
// and whoever holds one last (after any moves) gives it back once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "server/ui_rpc/project_git_methods.hpp"

namespace zel::server::ui_rpc {
namespace {

TEST(UiRpcRemoteGitSlot, HoldsAtMostTheLimitAndGivesEachPlaceBackOnce) {
    auto running = std::make_shared<std::atomic<unsigned>>(0);
    auto first = RemoteGitSlot::try_claim(running, 2);
    auto second = RemoteGitSlot::try_claim(running, 2);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(RemoteGitSlot::try_claim(running, 2));
    EXPECT_EQ(running->load(), 2u);

    {
        // A place moved to a new holder goes back once, with that holder:
        // the moved-from one must not give it back a second time.
        RemoteGitSlot carried = std::move(*first);
        first.reset();
        EXPECT_EQ(running->load(), 2u);
    }
    EXPECT_EQ(running->load(), 1u);
    auto third = RemoteGitSlot::try_claim(running, 2);
    ASSERT_TRUE(third);
    EXPECT_FALSE(RemoteGitSlot::try_claim(running, 2));

    // Assigning over a held place gives that one back.
    *second = std::move(*third);
    EXPECT_EQ(running->load(), 1u);
    third.reset();
    second.reset();
    EXPECT_EQ(running->load(), 0u);
}

TEST(UiRpcRemoteGitSlot, ConcurrentClaimsNeverPassTheLimit) {
    auto running = std::make_shared<std::atomic<unsigned>>(0);
    std::atomic<unsigned> peak{0};
    std::atomic<unsigned> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto slot = RemoteGitSlot::try_claim(running, 2);
                if (!slot) continue;
                ++granted;
                unsigned now = running->load();
                unsigned seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(peak.load(), 2u);
    EXPECT_GT(granted.load(), 0u);
    EXPECT_EQ(running->load(), 0u);
}

}  // namespace
}  // namespace zel::server::ui_rpc
