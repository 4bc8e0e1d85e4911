// Extension registry: reload (discovery of every manifest) and the
// default-extension lookup that every send makes, with 10 and with 1,000
// extensions whose manifests are about 50 KB each.
//
//   extensions_bench SCRATCH [manifest KB] (50)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/extensions/extension_registry.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zel::server::ExtensionRegistry;

// One extension folder with a manifest of about `kb` KB; the first few are
// disabled so the default is not simply the first entry.
void make_root(const stdfs::path& root, int count, int kb) {
    // Each filler entry is about 50 bytes (40 x's plus the key and quotes), so 50 KB takes about a
    // thousand entries. pop_back drops the trailing comma so the blob object stays valid JSON.
    stdfs::create_directories(root);
    std::string filler;
    for (int i = 0; filler.size() < static_cast<size_t>(kb) * 1024; ++i)
        filler += "\"k" + std::to_string(i) + "\":\"" + std::string(40, 'x') + "\",";
    filler.pop_back();
    for (int i = 0; i < count; ++i) {
        char name[32];
        // ext%05d gives names of exactly 8 characters. The lookup check in measure relies on this.
        std::snprintf(name, sizeof name, "ext%05d", i);
        stdfs::create_directories(root / name);
        // The first three manifests are written with enabled false.
        std::ofstream(root / name / "manifest.json")
            << "{\"id\":\"" << name << "\",\"version\":\"1\",\"enabled\":" << (i < 3 ? "false" : "true")
            << ",\"ui\":{\"requestCards\":[]},\"blob\":{" << filler << "}}";
    }
}

// Runs f once and returns the elapsed seconds.
template <class F>
double seconds(F&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Figures {
    double reload_ms = 0;
    double list_ms = 0;
    double default_ns = 0;
};

Figures measure(const stdfs::path& scratch, int count, int kb) {
    auto root = scratch / ("root" + std::to_string(count));
    make_root(root, count, kb);
    auto registry = ExtensionRegistry::load({root}, scratch / "config", root);
    Figures f;
    // 1,000 extensions get fewer reloads to limit run time. Only the fastest reload is kept.
    const int reloads = count >= 1000 ? 5 : 50;
    double best = 1e9;
    for (int i = 0; i < reloads; ++i)
        best = std::min(best, seconds([&] {
                            if (!registry.reload()) std::abort();
                        }));
    f.reload_ms = best * 1e3;
    // The average of 10 list() calls. It aborts if the count ever differs from the number of
    // folders made.
    f.list_ms = seconds([&] {
                    for (int i = 0; i < 10; ++i)
                        if (registry.list().size() != static_cast<size_t>(count)) std::abort();
                }) /
                10 * 1e3;
    const long lookups = 5'000'000;
    size_t sink = 0;
    double t = seconds([&] {
        // Summing each id's length keeps the loop's work in use.
        for (long i = 0; i < lookups; ++i) sink += registry.default_extension_id()->size();
    });
    // Every lookup must have returned an 8-character id, so a failed or different answer aborts
    // the run.
    if (sink != static_cast<size_t>(lookups) * 8) std::abort();
    f.default_ns = t / lookups * 1e9;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: extensions_bench SCRATCH [manifest KB]\n");
        return 2;
    }
    const stdfs::path scratch = argv[1];
    const int kb = argc > 2 ? std::atoi(argv[2]) : 50;
    std::printf("extension registry, manifests of %d KB\n", kb);
    std::printf("%12s %14s %14s %18s\n", "extensions", "reload ms", "list() ms", "default id ns/op");
    Figures small = measure(scratch, 10, kb);
    std::printf("%12d %14.2f %14.3f %18.1f\n", 10, small.reload_ms, small.list_ms, small.default_ns);
    Figures large = measure(scratch, 1000, kb);
    std::printf("%12d %14.2f %14.3f %18.1f\n", 1000, large.reload_ms, large.list_ms, large.default_ns);
    // The run passes when the 1,000-extension lookup costs at most twice the 10-extension one.
    const double ratio = large.default_ns / small.default_ns;
    std::printf("default lookup 1000 vs 10: %.2fx (%s, target within 2x)\n", ratio, ratio <= 2.0 ? "PASS" : "FAIL");
    return 0;
}
