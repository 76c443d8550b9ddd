// Stream-layer throughput against the bare libraries in one run:
// - BM_RawCfb vs BM_EncryptStream: AES-128-CFB on 1 MiB buffers directly
//   through OpenSSL, and the same writes through the encryption layer.
// - BM_RawSnappy vs BM_CompressStream: compressing and uncompressing 1 MiB
//   in 64 KiB blocks with libsnappy, and the same data written and read back
//   through the framed compression layer.
// Compare bytes_per_second of each pair.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <snappy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"

namespace {

using namespace orb;
constexpr std::size_t kMiB = 1 << 20;

std::string text_data(std::size_t n) {
  static const std::string words =
      "GET /api/v1/items?page=3 HTTP/1.1\r\nHost: service.internal\r\nAccept: application/json\r\n\r\n"
      "{\"id\":12345,\"name\":\"tunnel\",\"state\":\"running\",\"bytes\":987654321}\n";
  std::string s;
  std::uint32_t x = 1;
  while (s.size() < n) {
    s += words;
    x = x * 1103515245 + 12345;
    s += std::to_string(x);
  }
  s.resize(n);
  return s;
}

// Accepts writes and drops them, or keeps them in a buffer reserved up front.
class SinkStream final : public Stream {
 public:
  SinkStream(asio::any_io_executor ex, bool keep) : ex_(std::move(ex)), keep_(keep) { data.reserve(4 * kMiB); }
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    std::size_t n = std::min(buf.size(), data.size() - pos);
    if (n == 0) co_return IoResult{0, errs::eof()};
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    co_return IoResult{n, {}};
  }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    if (keep_) data.append(static_cast<const char*>(buf.data()), buf.size());
    co_return IoResult{buf.size(), {}};
  }
  void close() override {}
  std::string data;
  std::size_t pos = 0;

 private:
  asio::any_io_executor ex_;
  bool keep_;
};

template <class F>
void run_coro(asio::io_context& io, F&& f) {
  asio::co_spawn(io, std::forward<F>(f)(), asio::detached);
  io.run();
  io.restart();
}

void BM_RawCfb(benchmark::State& st) {
  std::string in = text_data(kMiB), out(kMiB, '\0');
  unsigned char key[16] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_cfb128(), nullptr, key, iv);
  for (auto _ : st) {
    int outl = 0;
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &outl,
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kMiB));
}
BENCHMARK(BM_RawCfb);

void BM_EncryptStream(benchmark::State& st) {
  asio::io_context io;
  auto sink = std::make_shared<SinkStream>(io.get_executor(), false);
  auto s = *layer::NewCryptoReadWriter(sink, "benchmark-token");
  std::string in = text_data(kMiB);
  for (auto _ : st) {
    run_coro(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 16; ++i) co_await s->write(asio::buffer(in));
    });
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 16 * kMiB));
}
BENCHMARK(BM_EncryptStream);

void BM_RawSnappy(benchmark::State& st) {
  std::string in = text_data(kMiB);
  std::string comp(snappy::MaxCompressedLength(layer::kSnappyMaxBlock), '\0');
  std::string back(layer::kSnappyMaxBlock, '\0');
  for (auto _ : st) {
    for (std::size_t off = 0; off < in.size(); off += layer::kSnappyMaxBlock) {
      std::size_t clen = 0;
      snappy::RawCompress(in.data() + off, layer::kSnappyMaxBlock, comp.data(), &clen);
      snappy::RawUncompress(comp.data(), clen, back.data());
      benchmark::DoNotOptimize(back.data());
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kMiB));
}
BENCHMARK(BM_RawSnappy);

void BM_CompressStream(benchmark::State& st) {
  asio::io_context io;
  std::string in = text_data(kMiB), out(kMiB, '\0'), block(layer::kSnappyMaxBlock, '\0');
  auto sink = std::make_shared<SinkStream>(io.get_executor(), true);
  // Writes 1 MiB through the layer and reads it back through a 64 KiB
  // buffer, as a copy loop would (the baseline also decodes into one 64 KiB
  // block); `keep` also collects what was read.
  auto round = [&](bool keep) {
    sink->data.clear();
    sink->pos = 0;
    auto w = layer::CompressStream(sink);
    auto r = layer::CompressStream(sink);
    run_coro(io, [&, w = w, r = r]() -> asio::awaitable<void> {
      co_await w->write(asio::buffer(in));
      for (std::size_t got = 0; got < kMiB;) {
        auto res = co_await r->read_some(asio::buffer(block));
        if (res.err) std::abort();
        if (keep) std::memcpy(out.data() + got, block.data(), res.n);
        got += res.n;
      }
    });
  };
  for (auto _ : st) round(false);
  // One more round outside the timing, keeping the output to compare.
  round(true);
  if (out != in) std::abort();
  st.counters["ratio"] = static_cast<double>(sink->data.size()) / static_cast<double>(kMiB);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kMiB));
}
BENCHMARK(BM_CompressStream);

// The checksum alone (it runs on both sides of the compression layer).
void BM_Crc32c(benchmark::State& st) {
  std::string in = text_data(kMiB);
  for (auto _ : st) {
    benchmark::DoNotOptimize(layer::Crc32c({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kMiB));
}
BENCHMARK(BM_Crc32c);

}  // namespace

BENCHMARK_MAIN();
