// The compression layer's reader (snappy framing) on bytes from a peer.
#include "layer/compress_stream.hpp"
#include "support/fuzz_stream.hpp"

namespace {

using namespace orb;

// Reads until the first error, end of stream included, so every byte the inner stream hands out
// passes through the compression reader.
asio::awaitable<void> drain(StreamPtr s) {
  char buf[4096];
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    if (r.err) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // The whole input, its first byte included, is the peer's data, and that byte also sets the read
  // size, so frames arrive split at varying points.
  auto inner = std::make_shared<fuzz::BytesStream>(io.get_executor(), std::move(bytes), fuzz::chunk_of(data, size));
  auto s = layer::CompressStream(inner);
  fuzz::run_to_end(io, drain(s));
  return 0;
}
