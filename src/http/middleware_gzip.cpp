// Kept apart from the rest of the module: only programs that compress
// responses need zlib at link time.
#include <zlib.h>

#include "core/format.hpp"
#include "http/middleware.hpp"

namespace orb::http {

Result<std::string> GzipBytes(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: write a gzip header and trailer.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return make_error("gzip: initialisation failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return errorf("gzip: compression failed (%d)", rc);
  out.resize(n);
  return out;
}

}  // namespace orb::http
