// The one unit that holds the checkout's absolute path, so that it alone is
// compiled again for a clone in another folder.
#include "tests/support/source_dir.hpp"

namespace zel::test {

std::filesystem::path source_dir() { return ZEL_SOURCE_DIR; }

}  // namespace zel::test
