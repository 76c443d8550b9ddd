// Control messages: one message body decoded for every type letter, and a
// stream of frames read as a peer would send them.
#include <cstdlib>
#include <string>

#include "msg/codec.hpp"
#include "msg/frame_reader.hpp"
#include "support/fuzz_stream.hpp"

namespace {

using namespace orb;

asio::awaitable<void> read_frames(StreamPtr s) {
  // A frame can be up to the length limit; a handful is enough to walk
  // the reader's states.
  for (int i = 0; i < 64; ++i) {
    auto m = co_await msg::ReadMsg(s);
    if (!m) co_return;
  }
}

// The batching reader must hand out exactly the frames, and fail exactly
// where, the frame-at-a-time reader does on the same bytes.
asio::awaitable<void> compare_readers(StreamPtr one, StreamPtr batched) {
  msg::FrameReader reader(batched);
  for (int i = 0; i < 64; ++i) {
    auto a = co_await msg::ReadFrame(one);
    auto b = co_await reader.next();
    if (a.ok() != b.ok()) __builtin_trap();
    if (!a) co_return;
    if (a->letter != b->letter || a->body != b->body) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto m = msg::DecodeMsg(static_cast<char>(data[0]), body);
  if (m) {
    // What decodes must encode again.
    std::string out;
    if (msg::AppendFrame(out, *m)) std::abort();
  }
  asio::io_context io;
  auto s = std::make_shared<fuzz::BytesStream>(io.get_executor(), std::string(body), fuzz::chunk_of(data, size));
  fuzz::run_to_end(io, read_frames(s));
  asio::io_context io2;
  auto one = std::make_shared<fuzz::BytesStream>(io2.get_executor(), std::string(body), fuzz::chunk_of(data, size));
  auto batched = std::make_shared<fuzz::BytesStream>(io2.get_executor(), std::string(body), fuzz::chunk_of(data, size));
  fuzz::run_to_end(io2, compare_readers(one, batched));
  return 0;
}
