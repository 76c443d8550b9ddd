// Frames from a yamux peer: any byte sequence, in any split, must end in a
// protocol error or a consistent session, never a crash or unbounded growth.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/yamux/engine.hpp"

namespace {

using namespace orb::transport::yamux;

struct Quiet final : Engine::Observer {
  void on_stream(std::uint32_t) override {}
  void on_accept() override {}
  void on_ping_reply(std::uint32_t) override {}
  void on_log(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Quiet quiet;
  Engine::Options opts;
  opts.role = (data[0] & 1) ? Role::server : Role::client;
  opts.accept_backlog = 8;
  Engine engine(opts, quiet);
  auto now = Engine::Clock::time_point{};
  engine.open(now);
  // The first byte also picks how the input is split, so frames that cross
  // read boundaries are explored too.
  std::size_t step = 1 + data[0] % 37;
  std::vector<std::uint8_t> out, buf(4096);
  for (std::size_t off = 1; off < size; off += step) {
    engine.input(data + off, std::min(step, size - off));
    while (std::uint32_t id = engine.accept()) {
      std::size_t n = 0;
      engine.read(id, buf.data(), buf.size(), n);
    }
    engine.take_output(out);
    out.clear();
    now += std::chrono::seconds(1);
    engine.tick(now);
  }
  return 0;
}
