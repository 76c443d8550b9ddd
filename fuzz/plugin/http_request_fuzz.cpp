// What a remote user sends to the HTTP plugins' serving core: HTTP/1.1
// requests on a kept-alive connection (heads, bodies in both framings,
// 100-continue, pipelining) and, after an "h2" choice, HTTP/2 frames.
//
// Input: byte 0 picks the read size (see chunk_of), byte 1's low bit the
// protocol, the rest is what the user sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/http_core.hpp"
#include "support/fuzz_stream.hpp"

namespace {

using namespace orb;

asio::awaitable<plugin::HttpResponse> answer(plugin::HttpRequest req) {
  // Touch what handlers read: the head, and the body piece by piece (all of
  // it, or only its first piece, so the core has to skip the rest before
  // the next request). Then answer through both body forms.
  std::uint64_t got = 0;
  if (req.body) {
    const bool whole = !req.header("X-Partial");
    for (;;) {
      auto piece = co_await req.body();
      if (!piece || piece->empty()) break;
      got += piece->size();
      if (!whole) break;
    }
  }
  auto resp = plugin::HttpResponse::text(200, req.method + " " + req.path() + " " + req.host() + " " + std::to_string(got));
  if (req.header("X-Stream")) {
    auto left = std::make_shared<int>(3);
    resp.source = [left]() -> asio::awaitable<Result<std::string>> {
      if (*left == 0) co_return std::string();
      --*left;
      co_return std::string(100, 'x');
    };
    resp.content_length.reset();
  }
  co_return resp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool h2 = data[1] & 1;
  std::string sent(reinterpret_cast<const char*>(data) + 2, size - 2);
  asio::io_context io;
  auto in = std::make_shared<fuzz::BytesStream>(io.get_executor(), sent, fuzz::chunk_of(data, size));
  plugin::ServeOptions opts;
  opts.max_header = 8 * 1024;
  opts.max_body = 64 * 1024;
  if (h2) {
    fuzz::run_to_end(io, plugin::serve_h2(in, answer, opts, "example.test"));
  } else {
    fuzz::run_to_end(io, plugin::serve_http1(in, answer, opts, false, ""));
  }
  return 0;
}
