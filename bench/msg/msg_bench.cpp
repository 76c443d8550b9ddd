// Frame encode and decode of control messages. The baseline is a bare
// Boost.JSON parse of the same body, the least any decoder has to do.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "msg/codec.hpp"

namespace {

using namespace orb::msg;

// Every benchmark here uses this one fixed message, so their times can be compared directly.
NewWorkConn sample() { return NewWorkConn{"a1b2c3d4e5f60718", "0123456789abcdef0123456789abcdef", 1734567890}; }

void BM_NewWorkConnEncodeDecode(benchmark::State& st) {
  const NewWorkConn m = sample();
  std::string frame;
  for (auto _ : st) {
    // AppendFrame appends, so clearing keeps exactly one frame in the buffer per iteration.
    frame.clear();
    if (AppendFrame(frame, m)) st.SkipWithError("encode");
    // The frame's first byte goes to DecodeMsg as a separate argument, and the body starts after
    // kFrameHeaderSize bytes of header.
    auto got = DecodeMsg(frame[0], std::string_view(frame).substr(kFrameHeaderSize));
    if (!got) st.SkipWithError("decode");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_NewWorkConnEncodeDecode);

void BM_NewWorkConnEncode(benchmark::State& st) {
  const NewWorkConn m = sample();
  std::string frame;
  for (auto _ : st) {
    frame.clear();
    benchmark::DoNotOptimize(AppendFrame(frame, m));
  }
}
BENCHMARK(BM_NewWorkConnEncode);

// The frame is built once outside the loop, so only the decode is timed.
void BM_NewWorkConnDecodeInto(benchmark::State& st) {
  std::string frame;
  (void)AppendFrame(frame, sample());
  const std::string_view body = std::string_view(frame).substr(kFrameHeaderSize);
  for (auto _ : st) {
    // A fresh message each iteration keeps one decode from filling fields for the next.
    NewWorkConn m;
    benchmark::DoNotOptimize(DecodeMsgInto(body, m));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_NewWorkConnDecodeInto);

// Parses the same body to a generic JSON value with no typed fields, the floor the typed decoders
// are measured against.
void BM_Baseline_JsonParseOnly(benchmark::State& st) {
  std::string frame;
  (void)AppendFrame(frame, sample());
  const std::string_view body = std::string_view(frame).substr(kFrameHeaderSize);
  for (auto _ : st) {
    auto v = boost::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Baseline_JsonParseOnly);

}  // namespace

BENCHMARK_MAIN();
