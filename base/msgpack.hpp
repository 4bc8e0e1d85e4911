// The MessagePack writer for values that leave this server: integers in their
// most compact form, every floating-point number as a 64-bit float (nlohmann's
// own writer narrows a float that fits 32 bits, so the same number would
// leave in two forms), strings and containers with their lengths, and object
// keys in the value's own order (ascending for nlohmann::json).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "base/result.hpp"

namespace zel::msgpack {

// Appends the encoding of `value` to `out`. Fails, leaving part of the
// encoding in `out`, when the value holds a binary value (no JSON does).
Result<> append(std::string& out, const nlohmann::json& value);

}  // namespace zel::msgpack
