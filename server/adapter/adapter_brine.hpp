// The adapter as a pipe shell of the native process framework: the shell
// shellspec it is started from, and the pieces of its start that can be
// checked without a child. `AdapterClient::spawn_brine` puts them together.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_protocol/adapter_codec.hpp"
#include "base/result.hpp"
#include "brine_framework/native_manager.hpp"

namespace zel::server {

// The entry of the shellspec that runs the adapter.
inline constexpr std::string_view adapter_shellspec_id = "extension_adapter";

// Where the adapter's own shellspec lives, below the preferred root.
std::filesystem::path adapter_shellspec_file(const std::filesystem::path& preferred_root);

// The document used when there is no file: one pipe entry that runs
// `command` as it is.
nlohmann::json builtin_adapter_shellspec(const std::vector<std::string>& command);

// What placeholders of the document are filled from: the interpreter and the
// working directory as context, the child's variables as environment.
brine::ShellspecRenderInput adapter_render_input(const std::string& python, const std::filesystem::path& cwd,
                                                 const std::map<std::string, std::string>& overrides);

// The rendered entry made fit for the adapter: log codecs from the adapter's
// codec, a pipe backend required, the child's variables under the entry's own,
// and the working directory and subgroups when the entry names none.
Result<> adjust_adapter_shellspec(brine::RenderedShellSpec& spec, adapter_protocol::Codec codec,
                                  const std::map<std::string, std::string>& overrides,
                                  const std::filesystem::path& cwd);

// Spawns the entry on the blocking pool with the framework's default log
// directory; the framework's error, or the record of the new shell.
boost::asio::awaitable<Result<brine::BrineNativeShellRecord>> spawn_brine_shellspec_pipe(
    const brine::BrineNativeManager& manager, brine::RenderedShellSpec spec);

}  // namespace zel::server
