/*
 * Wraps zlib for whole-buffer gzip. Compression makes one deflate call into room sized by
 * deflateBound. Decompression inflates in 64 KiB chunks until the stream ends. Each zlib failure
 * code becomes a message.
 */
#include "base/gzip.hpp"

#include <zlib.h>

#include <limits>

namespace zel::gzip {
namespace {

// windowBits 15 with 16 added: a gzip wrapper instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
// Memory level 8 is zlib's default, trading deflate's working memory against speed.
constexpr int kMemLevel = 8;

// Prefers the stream's own message, which zlib sets for some failures, and otherwise falls back to
// the generic text for the return code.
std::string zlib_error(const char* what, int code, const z_stream& zs) {
    std::string out = what;
    out += ": ";
    out += zs.msg ? zs.msg : zError(code);
    return out;
}

// zlib's input pointer is not const, but deflate and inflate only read through it, so the view's
// bytes are not changed.
Bytef* bytes_of(std::string_view s) { return reinterpret_cast<Bytef*>(const_cast<char*>(s.data())); }

}  // namespace

Result<> append_compressed(std::string& out, std::string_view data, int level) {
    // One deflate call over the whole input; zlib counts in 32 bits.
    if (data.size() > std::numeric_limits<uInt>::max()) return fail("gzip input is too large");
    z_stream zs{};
    int rc = deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return fail(zlib_error("gzip init failed", rc, zs));
    const size_t before = out.size();
    // deflateBound covers the whole stream, header and trailer included, so
    // the one call below ends it.
    const uLong bound = deflateBound(&zs, static_cast<uLong>(data.size()));
    // `out` grows to the worst case first, and the excess is cut back to total_out once deflate
    // ends.
    out.resize(before + bound);
    zs.next_in = bytes_of(data);
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(bound);
    rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) {
        // Z_OK after Z_FINISH means the output room ran out, so it is reported as a buffer error.
        std::string message = zlib_error("gzip compression failed", rc == Z_OK ? Z_BUF_ERROR : rc, zs);
        deflateEnd(&zs);
        out.resize(before);
        return fail(std::move(message));
    }
    out.resize(before + zs.total_out);
    deflateEnd(&zs);
    return {};
}

Result<std::string> decompress(std::string_view stream) {
    z_stream zs{};
    int rc = inflateInit2(&zs, kGzipWindowBits);
    if (rc != Z_OK) return fail(zlib_error("gzip init failed", rc, zs));
    zs.next_in = bytes_of(stream);
    zs.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    char buffer[65536];
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            std::string message = zlib_error("gzip stream is broken", rc, zs);
            inflateEnd(&zs);
            return fail(std::move(message));
        }
        out.append(buffer, sizeof buffer - zs.avail_out);
        // The input is used up and the output still has room, yet the stream has not ended, so the
        // gzip data was cut short.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            return fail("gzip stream ends early");
        }
    } while (rc != Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

}  // namespace zel::gzip
