// Temporary folders, files and git repositories for the edits tests.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/process.hpp"
#include "tests/unit/temp_dir.hpp"

namespace zel::edits_test {

namespace stdfs = std::filesystem;

using zel::test::TempDir;

inline void write(const stdfs::path& p, std::string_view bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read(const stdfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a shell script in `dir`; fails the test when it does not exit with 0.
inline std::string sh(const stdfs::path& dir, const std::string& script) {
    process::Command c{.program = "/bin/sh", .args = {"-c", script}, .cwd = dir};
    auto r = process::run_captured(std::move(c), std::chrono::seconds(60));
    if (!r) {
        ADD_FAILURE() << script << ": " << r.error().full();
        return {};
    }
    if (!r->status || !r->status->success()) ADD_FAILURE() << script << ": " << r->err;
    return r->out;
}

// A repository with an identity of its own, so commits never depend on the
// machine's configuration.
inline void init_repo(const stdfs::path& dir) {
    stdfs::create_directories(dir);
    sh(dir, "git init -q -b main . && git config user.name Tester && git config user.email t@example.com && "
            "git config commit.gpgsign false");
}

}  // namespace zel::edits_test
