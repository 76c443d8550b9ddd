// The KCP engine and the FEC decoder on datagrams from a peer. The input is
// a sequence of datagrams, each prefixed by a 2-byte little-endian length
// and a 1-byte clock step.
#include <vector>

#include "transport/kcp/engine.hpp"
#include "transport/kcp/fec.hpp"

using namespace orb::transport::kcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  Engine engine(1, [&](std::uint8_t*, std::size_t n) { sent += n; });
  engine.set_stream(size % 2 == 0);
  FecDecoder fec(10, 3);
  std::uint32_t now = 0;
  std::vector<std::uint8_t> out(256 * 1024);
  const std::uint8_t hello[] = "hello";
  engine.send(hello, sizeof hello);
  for (std::size_t i = 0; i + 3 <= size;) {
    const std::size_t len = std::size_t{data[i]} | std::size_t{data[i + 1]} << 8;
    now += data[i + 2] * 16u;
    i += 3;
    const std::size_t n = std::min(len, size - i);
    const std::uint8_t* p = data + i;
    i += n;
    if (n >= 6 && (p[4] | p[5] << 8) >= kFecTypeData) {
      fec.decode(p, n, now, [&](const std::uint8_t* seg, std::size_t m) { engine.input(seg, m, false, false, now); });
      if (n >= kFecHeaderSizePlus2) engine.input(p + kFecHeaderSizePlus2, n - kFecHeaderSizePlus2, true, false, now);
    } else {
      engine.input(p, n, true, false, now);
    }
    engine.flush(false, now);
    while (engine.peek_size() > 0)
      if (engine.recv(out.data(), out.size()) < 0) break;
  }
  return 0;
}
