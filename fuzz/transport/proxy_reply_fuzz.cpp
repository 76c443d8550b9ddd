// What an outbound proxy (or a client of ours) sends during a handshake:
// SOCKS5 replies, HTTP CONNECT and NTLM replies, and the HTTP head reader
// under them. Besides not crashing, a reader must never swallow or invent
// a byte of the stream that follows the reply.
//
// Input: byte 0 picks the read size (see chunk_of), byte 1 the reader, the
// rest is what the peer sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/fuzz_stream.hpp"
#include "transport/http_head.hpp"
#include "transport/proxy_dial.hpp"

namespace {

using namespace orb;
using namespace orb::transport;

enum Mode : std::uint8_t { kSocks5, kSocks5Auth, kHttpConnect, kNtlm, kRequestHead, kResponseHead, kModes };

// Length of a complete SOCKS5 answer at the start of `in`, worked out
// independently of the reader; 0 when `in` holds none.
std::size_t socks5_answer_length(const std::string& in, bool auth) {
  std::size_t off = 2;
  if (in.size() < off) return 0;
  if (auth && static_cast<std::uint8_t>(in[1]) == 2) off += 2;
  if (in.size() < off + 4) return 0;
  switch (in[off + 3]) {
    case 1: return off + 4 + 4 + 2;
    case 4: return off + 4 + 16 + 2;
    case 3: return in.size() < off + 5 ? 0 : off + 5 + static_cast<std::uint8_t>(in[off + 4]) + 2;
    default: return 0;
  }
}

asio::awaitable<std::string> drain(StreamPtr s) {
  std::string out;
  char buf[512];
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    out.append(buf, r.n);
    if (r.err) co_return out;
  }
}

asio::awaitable<void> dial(std::shared_ptr<fuzz::BytesStream> in, std::string peer, Mode mode) {
  ProxyURL proxy{.type = "http", .addr = "127.0.0.1:3128"};
  if (mode == kSocks5Auth || mode == kNtlm || (mode == kHttpConnect && peer.size() % 2)) {
    proxy.has_auth = true;
    proxy.user = mode == kNtlm ? "CORP\\alice" : "alice";
    proxy.password = "Secret-1";
  }
  const std::string target = "example.test:7000";
  Result<StreamPtr> r = make_error("unset");
  switch (mode) {
    case kSocks5:
    case kSocks5Auth: r = co_await socks5_connect(Context::background(), in, target, proxy); break;
    case kHttpConnect: r = co_await http_connect(Context::background(), in, target, proxy); break;
    default: r = co_await ntlm_connect(Context::background(), in, target, proxy); break;
  }
  if (!r) co_return;
  auto tail = co_await drain(*r);
  if (!peer.ends_with(tail)) __builtin_trap();
  std::size_t answer = 0;
  if (mode == kSocks5 || mode == kSocks5Auth) {
    answer = socks5_answer_length(peer, proxy.has_auth);
  } else if (mode == kHttpConnect) {
    auto end = peer.find("\r\n\r\n");
    answer = end == std::string::npos ? 0 : end + 4;
  } else {
    co_return;  // two rounds and a body: the suffix check above must do
  }
  if (answer == 0 || tail.size() != peer.size() - answer) __builtin_trap();
}

asio::awaitable<void> read_head(std::shared_ptr<fuzz::BytesStream> in, std::string peer, bool request) {
  auto r = request ? co_await read_request_head(in) : co_await read_response_head(in);
  if (!r) co_return;
  // The head, then exactly the bytes read past it.
  if (r->rest.size() > in->consumed()) __builtin_trap();
  const std::size_t head = in->consumed() - r->rest.size();
  if (head > kMaxHttpHead || peer.compare(head, r->rest.size(), r->rest) != 0) __builtin_trap();
  if (request) co_return;
  auto after = co_await skip_body(in, r->head.content_length.value_or(0), r->rest);
  if (!after) co_return;
  if (!peer.substr(0, in->consumed()).ends_with(*after)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto mode = static_cast<Mode>(data[1] % kModes);
  std::string peer(reinterpret_cast<const char*>(data) + 2, size - 2);
  asio::io_context io;
  auto in = std::make_shared<fuzz::BytesStream>(io.get_executor(), peer, fuzz::chunk_of(data, size));
  if (mode == kRequestHead || mode == kResponseHead) {
    fuzz::run_to_end(io, read_head(in, peer, mode == kRequestHead));
  } else {
    fuzz::run_to_end(io, dial(in, peer, mode));
  }
  return 0;
}
