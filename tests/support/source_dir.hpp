#pragma once
// Where the tests find the checkout they were built from: the fake adapter,
// the npm peers. Not __FILE__: the compiler cache compiles sources by paths
// relative to the build folder, so __FILE__ names no place a test can open.
#include <filesystem>

namespace zel::test {

std::filesystem::path source_dir();

}  // namespace zel::test
