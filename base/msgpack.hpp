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

// The header of an array or a map of `n` entries, in its most compact form
// (the form every MessagePack writer we use picks): the entries follow it,
// written by the caller, for values spliced together from parts encoded
// apart.
void append_array_header(std::string& out, size_t n);
void append_map_header(std::string& out, size_t n);

}  // namespace zel::msgpack
