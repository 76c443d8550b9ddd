/*
 * Unit tests for the stream layers over in-memory pipes: the encrypting stream and its one-shot
 * byte form, the snappy-framed compression stream with its CRC-32C, and the token-bucket limiter.
 * Most tests make a pipe pair with make_pipe, write through a layer on one end and read raw or
 * decoded bytes from the other end inside run(rt, ...), which drives the coroutine to completion.
 * The helpers chunk, le32, uncompressed and split_chunks build and take apart framing chunks by
 * hand. That way the reader and writer are checked against the wire format itself, not only
 * against each other. CountingClose wrappers check that closing a layer twice reaches the stream
 * below once.
 */
#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdio>

#include "support/streams.hpp"
#include "layer/adapters.hpp"
#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"
#include "layer/limiter.hpp"

namespace orb::layer {
namespace {

using test::CountingClose;
using test::read_all;
using test::run;

// ---------------------------------------------------------------- encryption

TEST(Encryption, WireIsIvThenCipherAndMatchesOneShotForm) {
  Runtime rt(1);
  auto [a, b] = make_pipe(rt.executor());
  // The pipe ends are captured by value into the coroutine.
  run(rt, [&, a = a, b = b]() -> asio::awaitable<void> {
    auto enc = NewCryptoReadWriter(a, "token-1");
    EXPECT_TRUE(enc.ok());
    if (!enc) co_return;
    auto w = co_await (*enc)->write(asio::buffer("hello", 5));
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, 5u);
    (*enc)->close();
    auto [wire, err] = co_await read_all(b);
    EXPECT_FALSE(err);
    // 16 bytes of IV plus 5 bytes of cipher text: the cipher adds no padding, so output length
    // tracks input length.
    EXPECT_EQ(wire.size(), 16u + 5u);
    // A stream carrying one write is exactly the one-shot format.
    auto plain = DecryptBytes(wire, "token-1");
    EXPECT_TRUE(plain.ok());
    if (plain) {
      EXPECT_EQ(*plain, "hello");
    }
    auto wrong = DecryptBytes(wire, "token-2");
    // Nothing authenticates the data. Decrypting with another token succeeds and only yields
    // different bytes.
    EXPECT_TRUE(wrong.ok()) << "a wrong key is not detectable";
    if (wrong) {
      EXPECT_NE(*wrong, "hello");
    }
  });
}

TEST(Encryption, ReaderDecryptsOneShotOutputAcrossManyWrites) {
  Runtime rt(1);
  auto [a, b] = make_pipe(rt.executor(), 1024);
  auto payload = test::pseudo_random_bytes(100000, 7);
  auto sealed = EncryptBytes(payload, "tok");
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed->size(), payload.size() + 16);
  run(rt, [&, a = a, b = b]() -> asio::awaitable<void> {
    auto writer = spawn(rt.executor(), Context::background(), [](StreamPtr s, std::string data) -> asio::awaitable<void> {
      // Dribble the bytes in odd-sized pieces, splitting the IV too.
      for (std::size_t i = 0, n = 7; i < data.size(); i += n) {
        // The first 100 bytes go in 7-byte pieces, so the 16-byte IV arrives split over three
        // writes (7, 7, then the first 2 of the third). The rest goes in 1000-byte pieces, and the
        // last is shortened by the min.
        n = std::min<std::size_t>(i < 100 ? 7 : 1000, data.size() - i);
        co_await s->write(asio::buffer(data.data() + i, n));
      }
      s->close();
    }(a, *sealed));
    auto dec = NewCryptoReadWriter(b, "tok");
    EXPECT_TRUE(dec.ok());
    auto [got, err] = co_await read_all(*dec);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got, payload);
    // Joins the writer task before run returns.
    co_await writer.wait();
  });
}

TEST(Encryption, ShortIvThenEofAndStoredErrors) {
  Runtime rt(1);
  auto [a, b] = make_pipe(rt.executor());
  auto under = std::make_shared<CountingClose>(b);
  run(rt, [&, a = a]() -> asio::awaitable<void> {
    // 10 bytes, then end of stream: fewer than the 16 bytes an IV needs.
    co_await a->write(asio::buffer("0123456789", 10));
    a->close();
    auto dec = NewCryptoReadWriter(under, "tok");
    EXPECT_TRUE(dec.ok());
    char buf[8];
    auto r1 = co_await (*dec)->read_some(asio::buffer(buf));
    // A stream that ends inside the IV is reported as an unexpected EOF. The following read then
    // gives ordinary EOF.
    EXPECT_TRUE(is(r1.err, unexpected_eof())) << r1.err.message();
    auto r2 = co_await (*dec)->read_some(asio::buffer(buf));
    EXPECT_TRUE(is(r2.err, errs::eof())) << r2.err.message();
    // A failed write is remembered and returned without touching the stream.
    (*dec)->close();
    (*dec)->close();
    // Two closes on the layer reach the underlying stream only once.
    EXPECT_EQ(under->closes.load(), 1);
    // Writing after close fails. The second write must return an error equal to the first.
    auto w1 = co_await (*dec)->write(asio::buffer("x", 1));
    EXPECT_TRUE(w1.err);
    auto w2 = co_await (*dec)->write(asio::buffer("x", 1));
    EXPECT_EQ(w2.err, w1.err);
  });
}

TEST(Encryption, OneShotLengthsAndShortInput) {
  struct Case {
    std::size_t len;
  } cases[] = {{0}, {1}, {15}, {16}, {17}, {1500}};
  for (auto c : cases) {
    auto in = test::pseudo_random_bytes(c.len, static_cast<std::uint32_t>(c.len));
    auto out = EncryptBytes(in, "k");
    ASSERT_TRUE(out.ok());
    // For every length the sealed form is exactly the input plus the 16-byte IV.
    EXPECT_EQ(out->size(), c.len + 16);
    auto back = DecryptBytes(*out, "k");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, in);
  }
  // Two encryptions of the same input differ: the IV is random.
  EXPECT_NE(*EncryptBytes("same", "k"), *EncryptBytes("same", "k"));
  // Inputs shorter than 16 bytes cannot hold an IV and are rejected with this message. Exactly 16
  // bytes decrypts to an empty result, as the zero-length case above shows.
  for (std::size_t n : {0, 1, 15}) {
    auto r = DecryptBytes(std::string(n, 'a'), "k");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "ciphertext too short");
  }
}

TEST(Encryption, KeyDerivationVector) {
  // PBKDF2-HMAC-SHA1, salt "zqv", 64 rounds, 16 bytes, computed independently
  // with Python's hashlib.pbkdf2_hmac.
  auto k = DeriveCipherKey("abc");
  std::string hex;
  // Hex-encodes each of the derived key bytes, two lowercase digits per byte, for comparison with
  // the vector.
  for (auto byte : k) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", unsigned(byte));
    hex += h;
  }
  EXPECT_EQ(hex, "117c96cccd70762a880c8318b9346724");
}

// ---------------------------------------------------------------- compression

struct Chunk {
  // Chunk type byte from the framing header.
  std::uint8_t type;
  // Everything after the 4-byte header, including the leading 4-byte checksum of data chunks.
  std::string body;
};

// Each chunk is a type byte followed by a 3-byte little-endian length. For example, the header ff
// 06 00 00 gives len 6, the body "sNaPpY", and the next chunk starting 10 bytes later.
std::vector<Chunk> split_chunks(const std::string& wire) {
  std::vector<Chunk> out;
  std::size_t i = 0;
  while (i + 4 <= wire.size()) {
    auto u = [&](std::size_t k) { return std::size_t(static_cast<std::uint8_t>(wire[i + k])); };
    std::size_t len = u(1) | u(2) << 8 | u(3) << 16;
    out.push_back({static_cast<std::uint8_t>(wire[i]), wire.substr(i + 4, len)});
    i += 4 + len;
  }
  // Bytes left over at the end mean the last header was incomplete or a length ran past the end of
  // the wire.
  EXPECT_EQ(i, wire.size());
  return out;
}

std::size_t chunk_data_len(const Chunk& c) {
  // Type 0x01 holds raw data after its 4-byte checksum. Other data chunks hold snappy-compressed
  // data, whose uncompressed length is read from the compressed block after the checksum.
  if (c.type == 0x01) return c.body.size() - 4;
  std::size_t n = 0;
  EXPECT_TRUE(snappy::GetUncompressedLength(c.body.data() + 4, c.body.size() - 4, &n));
  return n;
}

asio::awaitable<std::string> compress_to_wire(Runtime& rt, const std::string& data) {
  // A single write followed by close, so the returned wire is the whole framed stream for data.
  auto [a, b] = make_pipe(rt.executor(), 4 << 20);
  auto s = CompressStream(a);
  auto w = co_await s->write(asio::buffer(data));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, data.size());
  s->close();
  auto [wire, err] = co_await read_all(b);
  EXPECT_FALSE(err);
  co_return wire;
}

TEST(Compression, OneLargeWriteBecomesStreamIdAndTwoChunks) {
  Runtime rt(1);
  run(rt, [&]() -> asio::awaitable<void> {
    auto wire = co_await compress_to_wire(rt, test::text_bytes(100000));
    auto chunks = split_chunks(wire);
    // Stream identifier, then a first chunk of 65536 bytes of data and a second of the remaining
    // 34464.
    EXPECT_EQ(chunks.size(), 3u);
    if (chunks.size() != 3) co_return;
    EXPECT_EQ(chunks[0].type, 0xff);
    EXPECT_EQ(chunks[0].body, "sNaPpY");
    EXPECT_EQ(chunks[1].type, 0x00);
    EXPECT_EQ(chunk_data_len(chunks[1]), 65536u);
    EXPECT_EQ(chunk_data_len(chunks[2]), 100000u - 65536u);
    // Random data is sent in uncompressed chunks.
    auto rnd = split_chunks(co_await compress_to_wire(rt, test::pseudo_random_bytes(1000, 3)));
    EXPECT_EQ(rnd.size(), 2u);
    if (rnd.size() == 2) {
      EXPECT_EQ(rnd[1].type, 0x01);
    }
  });
}

TEST(Compression, RoundTripsThroughPipe) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"one byte", "x"},
      {"text over several chunks", test::text_bytes(300000)},
      {"incompressible", test::pseudo_random_bytes(200000, 11)},
      {"exactly one chunk", test::text_bytes(65536)},
  };
  Runtime rt(1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = make_pipe(rt.executor(), 8192);
    run(rt, [&, a = a, b = b]() -> asio::awaitable<void> {
      auto w = CompressStream(a);
      auto r = CompressStream(b);
      auto writer = spawn(rt.executor(), Context::background(), [](StreamPtr s, const std::string& d) -> asio::awaitable<void> {
        // Several writes of uneven size, as a copy loop would issue them.
        for (std::size_t i = 0; i < d.size();) {
          // Write sizes run from 1 up to 90000 bytes: 1 + (i*7919 mod 90000). The first write is 1
          // byte, the second, at i = 1, is 7920 bytes, and the last is cut to what remains.
          std::size_t n = std::min<std::size_t>(d.size() - i, 1 + (i * 7919) % 90000);
          auto res = co_await s->write(asio::buffer(d.data() + i, n));
          EXPECT_FALSE(res.err);
          i += n;
        }
        s->close();
      }(w, c.data));
      auto [got, err] = co_await read_all(r);
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(got.size(), c.data.size());
      EXPECT_TRUE(got == c.data);
      co_await writer.wait();
    });
  }
}

// Framing header: the type byte, then the body length as three little-endian bytes.
std::string chunk(std::uint8_t type, const std::string& body) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(type);
  h[1] = static_cast<char>(body.size() & 0xff);
  h[2] = static_cast<char>((body.size() >> 8) & 0xff);
  h[3] = static_cast<char>((body.size() >> 16) & 0xff);
  return h + body;
}

// Encodes v in 4 bytes, least significant byte first.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Uncompressed data chunk: the masked CRC-32C of the data, then the data itself.
std::string uncompressed(const std::string& data) {
  return chunk(0x01, le32(MaskCrc(Crc32c({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}))) + data);
}

TEST(Compression, ReaderHandlesHandMadeStreams) {
  const std::string id = chunk(0xff, "sNaPpY");
  std::string bad_crc = uncompressed("hello");
  // Byte 5 is the second byte of the checksum (after the 4-byte header), so flipping one bit there
  // corrupts only the checksum.
  bad_crc[5] ^= 1;
  // "oversized" carries 65537 data bytes after its checksum, one more than a chunk may hold. "cut
  // inside a chunk" keeps 8 of the 13 bytes of the hello chunk.
  struct Case {
    const char* name;
    std::string wire;
    std::string want;
    const char* err;  // nullptr: clean end of stream
  } cases[] = {
      {"plain", id + uncompressed("hello"), "hello", nullptr},
      {"padding and skippable chunks are ignored",
       id + chunk(0xfe, std::string(10, '\0')) + uncompressed("ab") + chunk(0x80, "zz") + uncompressed("cd"), "abcd",
       nullptr},
      {"repeated stream id", id + uncompressed("a") + id + uncompressed("b"), "ab", nullptr},
      {"empty stream", "", "", nullptr},
      {"data before the stream id", uncompressed("hello"), "", "snappy: corrupt input"},
      {"bad checksum", id + bad_crc, "", "snappy: corrupt input"},
      {"wrong stream id", chunk(0xff, "sNaPpX"), "", "snappy: corrupt input"},
      {"reserved unskippable chunk", id + chunk(0x02, "zz"), "", "snappy: unsupported input"},
      {"oversized uncompressed chunk", id + chunk(0x01, std::string(65536 + 5, 'a')), "", "snappy: corrupt input"},
      {"garbage compressed body", id + chunk(0x00, le32(0) + "\xff\xff\xff\xff\x0f"), "", "snappy: corrupt input"},
      {"cut inside a chunk", id + uncompressed("hello").substr(0, 8), "", "unexpected EOF"},
  };
  Runtime rt(1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = make_pipe(rt.executor(), 1 << 20);
    run(rt, [&, a = a, b = b]() -> asio::awaitable<void> {
      // The whole wire is written and the writer closed before reading starts, so the reader meets
      // end of stream right after the last chunk.
      co_await a->write(asio::buffer(c.wire));
      a->close();
      auto r = CompressStream(b);
      auto [got, err] = co_await read_all(r);
      if (c.err) {
        EXPECT_EQ(err.message(), c.err);
      } else {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(got, c.want);
      }
    });
  }
}

TEST(Compression, Crc32cKnownValuesAndCloseOnce) {
  auto crc = [](std::string_view s) {
    return Crc32c({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(crc("123456789"), 0xe3069283u);
  EXPECT_EQ(crc(""), 0u);
  EXPECT_EQ(crc(std::string(32, '\0')), 0x8a9136aau);
  // The fast paths (parallel lanes, carry-less folding) against the plain
  // bit-at-a-time definition, at lengths around their block boundaries and
  // at unaligned starts.
  auto reference = [](std::string_view s) {
    // Reflected CRC processed least significant bit first, inverted at the start and at the end.
    std::uint32_t c = ~0u;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    }
    return ~c;
  };
  const std::string data = test::pseudo_random_bytes(140000, 9);
  // Lengths on both sides of the fast paths' block boundaries. Offsets 1 and 3 misalign the start,
  // and the 140000-byte buffer covers 139990 bytes starting at offset 3.
  for (std::size_t len : {1u, 7u, 8u, 16u, 255u, 256u, 511u, 512u, 513u, 767u, 1024u, 3071u, 3072u, 3073u, 9216u,
                          65536u, 100003u, 139990u}) {
    for (std::size_t off : {0u, 1u, 3u}) {
      std::string_view v(data.data() + off, len);
      EXPECT_EQ(crc(v), reference(v)) << "length " << len << " offset " << off;
    }
  }

  Runtime rt(1);
  auto [a, b] = make_pipe(rt.executor());
  auto under = std::make_shared<CountingClose>(a);
  auto s = CompressStream(under);
  s->close();
  s->close();
  EXPECT_EQ(under->closes.load(), 1);
}

// ---------------------------------------------------------------- rate limiting

TEST(Limiter, BucketStartsFullThenChargesDebt) {
  // Both arguments are 1000: 1000 bytes per second with a 1000-byte bucket.
  Limiter lim(1000, 1000);
  auto t0 = SteadyClock::now();
  // The bucket starts full, so 1000 bytes pass without waiting.
  EXPECT_EQ(lim.reserve(1000, t0), Duration::zero());
  // Empty bucket: 500 bytes cost half a second.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(lim.reserve(500, t0)).count(), 500);
  // The next caller queues behind the debt.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(lim.reserve(500, t0)).count(), 1000);
  // Refill never exceeds the burst, however long the pause.
  auto later = t0 + std::chrono::hours(1);
  // Refill is capped at the burst size, so after an hour the bucket again holds 1000 bytes, and
  // the next byte has to wait.
  EXPECT_EQ(lim.reserve(1000, later), Duration::zero());
  EXPECT_GT(lim.reserve(1, later), Duration::zero());
  // A zero rate is rejected.
  EXPECT_FALSE(NewLimiter(0).ok());
}

TEST(Limiter, SharedBucketPacesWritesAndReads) {
  Runtime rt(2);
  auto lim = NewLimiter(4096);
  ASSERT_TRUE(lim.ok());
  auto [a, b] = make_pipe(rt.executor(), 1 << 20);
  auto [c, d] = make_pipe(rt.executor(), 1 << 20);
  auto w1 = NewLimitedStream(a, *lim);
  auto r2 = NewLimitedStream(d, *lim);
  auto start = SteadyClock::now();
  run(rt, [&, b = b, c = c]() -> asio::awaitable<void> {
    // 8 KiB written on one connection and 4 KiB read on another share one
    // 4 KiB/s bucket: the first 4 KiB pass at once, the rest takes ~2 s.
    co_await c->write(asio::buffer(std::string(4096, 'r')));
    c->close();
    auto wr = co_await w1->write(asio::buffer(std::string(8192, 'w')));
    EXPECT_FALSE(wr.err);
    EXPECT_EQ(wr.n, 8192u);
    auto [got, err] = co_await read_all(r2);
    EXPECT_EQ(got.size(), 4096u);
    std::string sink(8192, 0);
    // b is not rate-limited, so this read only drains what the limited writer already delivered.
    auto rr = co_await read_full(b, asio::buffer(sink));
    EXPECT_EQ(rr.n, 8192u);
  });
  auto took = SteadyClock::now() - start;
  // 12288 bytes against a 4096-byte burst leave 8192 bytes of debt, which takes 2 s at 4096 per
  // second. The lower bound leaves some margin below that, and the upper bound catches pacing that
  // is far too slow.
  EXPECT_GE(took, 1800ms);
  EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace orb::layer
