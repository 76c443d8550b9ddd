// What a remote user sends to the socks5 plugin: greeting, credentials and
// request. Besides not crashing, the session must never reach its target
// unless the configured user name and password were both sent.
//
// Input: byte 0 picks the read size (see chunk_of), byte 1's low bit
// whether credentials are configured, the rest is what the user sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/format.hpp"
#include "plugin/socks5.hpp"
#include "support/fuzz_stream.hpp"

namespace {

using namespace orb;

asio::awaitable<void> serve(std::shared_ptr<fuzz::BytesStream> in, std::string sent, bool auth) {
  plugin::Socks5Options opts;
  if (auth) {
    opts.username = "alice";
    opts.password = "Secret-1";
  }
  bool dialled = false;
  // The target answers with a short text and ends, so the copy phase ends
  // as soon as the user's bytes run out.
  opts.dial = [&dialled](Context, std::string host, std::uint16_t port) -> asio::awaitable<Result<StreamPtr>> {
    dialled = true;
    if (host.empty()) __builtin_trap();  // refused before dialling
    if (port % 3 == 0) co_return errorf("connection refused");
    co_return std::make_shared<fuzz::BytesStream>(co_await asio::this_coro::executor, "target", 4);
  };
  co_await plugin::ServeSocks5(Context::background(), in, opts);
  if (dialled && auth &&
      (sent.find("\x05" "alice" "\x08" "Secret-1") == std::string::npos)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool auth = data[1] & 1;
  std::string sent(reinterpret_cast<const char*>(data) + 2, size - 2);
  asio::io_context io;
  auto in = std::make_shared<fuzz::BytesStream>(io.get_executor(), sent, fuzz::chunk_of(data, size));
  fuzz::run_to_end(io, serve(in, sent, auth));
  return 0;
}
