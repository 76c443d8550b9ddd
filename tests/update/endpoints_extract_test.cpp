// URL templates, endpoint candidates, the HTTPS rule and package extraction.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update/fixtures.hpp"
#include "update/files.hpp"
#include "update/internal.hpp"

namespace orb::update {
namespace {

using testing::TempDir;

// An empty OS with arch "universal" ends up as "macos"; every {os} placeholder is replaced,
// including the trailing one.
TEST(Endpoints, TemplateAndQuery) {
  UpdateOptions opts;
  opts.OS = "";
  opts.Arch = "universal";
  applyDefaults(opts);
  auto url = manifestURLForPlatform("https://r.test/x/releases/latest/download/desktop-update-{os}-{arch}.json{os}",
                                    opts.OS, opts.Arch);
  EXPECT_EQ(url, "https://r.test/x/releases/latest/download/desktop-update-macos-universal.jsonmacos");
  // With no existing query, arch and os are added in key order.
  EXPECT_EQ(*withPlatformQuery("https://r.test/desktop-update-macos-universal.json", opts.OS, opts.Arch),
            "https://r.test/desktop-update-macos-universal.json?arch=universal&os=macos");
  // Existing parameters stay, in key order; os/arch are replaced, not added.
  EXPECT_EQ(*withPlatformQuery("https://r.test/m.json?z=1&os=linux&a=b+c&k=%26#frag", "macos", "arm64"),
            "https://r.test/m.json?a=b+c&arch=arm64&k=%26&os=macos&z=1");
  // "darwin" is normalised to "macos"; an empty Arch becomes "amd64" and an empty version "0.0.0".
  UpdateOptions darwin;
  darwin.OS = "darwin";
  applyDefaults(darwin);
  EXPECT_EQ(darwin.OS, "macos");
  EXPECT_EQ(darwin.Arch, "amd64");
  EXPECT_EQ(darwin.CurrentVersion, "0.0.0");
}

// Trailing slashes on a mirror prefix are trimmed to one ("gh//" becomes "gh/"), the full URL is
// appended unchanged, and the direct URL comes last; the host match ignores case and port.
TEST(Endpoints, Candidates) {
  const std::vector<std::string> mirrors = {"https://m1.test/", "https://m2.test/gh//", "https://m3.test"};
  EXPECT_EQ(githubEndpointCandidates("https://Releases.Test:8443/o/r/a.json?q=1", "releases.test", mirrors),
            (std::vector<std::string>{"https://m1.test/https://Releases.Test:8443/o/r/a.json?q=1",
                                      "https://m2.test/gh/https://Releases.Test:8443/o/r/a.json?q=1",
                                      "https://m3.test/https://Releases.Test:8443/o/r/a.json?q=1",
                                      "https://Releases.Test:8443/o/r/a.json?q=1"}));
  // Another host, a host that merely begins with the release host, and an unparsable string each
  // yield only themselves.
  for (const char* other : {"https://elsewhere.test/a.json", "https://releases.test.evil/a.json", "not a url"})
    EXPECT_EQ(githubEndpointCandidates(other, "releases.test", mirrors), std::vector<std::string>{other});
  // Gives host:port; a URL without a host falls back to the generic label.
  EXPECT_EQ(endpointHost("https://m1.test:444/https://r/x"), "m1.test:444");
  EXPECT_EQ(endpointHost("file:///etc/passwd"), "update endpoint");
}

TEST(Endpoints, HttpsRule) {
  // The scheme is matched case-insensitively; a host is required and a space anywhere is rejected.
  for (const char* ok : {"https://h/x", "HTTPS://h:1/x?y", "https://127.0.0.1:8443/https://r.test/x"})
    EXPECT_FALSE(validateHTTPS(ok)) << ok;
  for (const char* bad : {"http://h/x", "https:///x", "https:x", "ftp://h/x", "", "//h/x", "https://h/ x"})
    EXPECT_EQ(validateHTTPS(bad).message(), "update endpoint must use HTTPS") << bad;
}

TEST(Extract, PlainFileIsThePackage) {
  TempDir dir;
  // An empty file, a lone 0x1f byte and a zip header are not treated as archives, so the download
  // path itself is returned.
  for (std::string data : {std::string(), std::string("\x1f"), std::string("PK\x03\x04zip")}) {
    auto p = dir / "pkg";
    testing::write_file(p, data);
    auto r = extractReleasePackage(p, 100);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, p);
  }
}

TEST(Extract, Archives) {
  struct Case {
    const char* name;
    std::vector<testing::TarEntry> entries;
    std::int64_t limit;
    // An empty string means the case must succeed; a null want_data (the at-limit case) skips the
    // content check.
    const char* want_err;   // empty: success
    const char* want_data;  // extracted content on success
  } cases[] = {
      {"one executable in a subdirectory beside a text file",
       {{"pkg/", "", true}, {"pkg/README.txt", "read me"}, {"pkg/bin/rizu", "#!exe"}}, 100, "", "#!exe"},
      {"windows name", {{"rizu.exe", "MZ"}}, 100, "", "MZ"},
      {"two executables", {{"a/rizu", "1"}, {"b/rizu.exe", "2"}}, 100,
       "update package must contain one valid executable", ""},
      {"none", {{"README", "x"}, {"rizu.sh", "y"}, {"rizu/", "", true}}, 100,
       "update package does not contain qrxc executable", ""},
      {"symlink named like the executable does not count", {{"rizu", "/bin/sh", false, true}}, 100,
       "update package does not contain qrxc executable", ""},
      {"empty executable", {{"rizu", ""}}, 100, "update package must contain one valid executable", ""},
      {"executable over the limit", {{"rizu", std::string(101, 'x')}}, 100,
       "update package must contain one valid executable", ""},
      {"executable at the limit", {{"rizu", std::string(100, 'x')}}, 100, "", nullptr},
  };
  // Each case gets its own directory, so the leftover-file check sees only that case's output.
  for (const auto& c : cases) {
    TempDir dir;
    auto pkg = dir / "download";
    testing::write_tar_gz(pkg, c.entries);
    auto r = extractReleasePackage(pkg, c.limit);
    // Failures must leave nothing but the package behind.
    if (*c.want_err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want_err) << c.name;
      EXPECT_EQ(dir.list(), std::vector<std::string>{"download"}) << c.name << ": extracted file left behind";
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // The extracted executable sits beside the package, with the fixed prefix and owner-only mode
    // 0700.
    EXPECT_EQ(dirName(*r), dir.path()) << c.name;
    EXPECT_TRUE(r->substr(dir.path().size() + 1).starts_with(".orbelund-qrxc-update-extracted-")) << *r;
    if (c.want_data) {
      EXPECT_EQ(testing::read_file(*r), c.want_data) << c.name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(r->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
}

TEST(Extract, BrokenArchives) {
  TempDir dir;
  auto pkg = dir / "download";
  // Gzip magic followed by garbage must fail while opening or reading, not succeed or crash.
  testing::write_file(pkg, std::string("\x1f\x8b\x00garbage", 10));
  auto r = extractReleasePackage(pkg, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("open update package: ") ||
              r.error().message().starts_with("read update package: "))
      << r.error().message();

  // A valid archive cut short inside the executable's data (incompressible
  // data, so the cut lands inside it).
  std::string noise(200000, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& ch : noise) {
    // Shift-xor steps fill the buffer with bytes gzip cannot shrink.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    ch = static_cast<char>(x);
  }
  testing::write_tar_gz(pkg, {{"rizu", noise}, {"tail", "y"}});
  auto whole = testing::read_file(pkg);
  // Keeps the first third of the archive.
  testing::write_file(pkg, whole.substr(0, whole.size() / 3));
  // The 1 MiB limit admits the 200000-byte executable, so the error can only come from the
  // truncation.
  r = extractReleasePackage(pkg, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("read update package: ")) << r.error().message();
  EXPECT_EQ(dir.list(), std::vector<std::string>{"download"});
}

}  // namespace
}  // namespace orb::update

namespace orb::update {
namespace {

// The download's hashing and writing run on the pipe's thread: bytes must
// come out whole and in order whatever the sizes of the pieces put in, and
// a consumer failure must stop the transfer instead of being lost.
TEST(BlockPipe, DeliversEveryByteInOrder) {
  struct Case {
    std::size_t total, piece, block;
  };
  // Covers empty input, a short partial block, exactly one block, many odd pieces, and a large run
  // with uneven block sizes.
  for (auto c : {Case{0, 1, 16}, Case{15, 4, 16}, Case{16, 16, 16}, Case{1000, 7, 16}, Case{100000, 4096, 1000}}) {
    std::string in(c.total, '\0');
    // A position-dependent pattern makes reordered or duplicated bytes show up in the comparison.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i * 131 + i / 7);
    // Two consumers, as a download has (hash and write): each sees it all.
    std::string out, out2;
    {
      BlockPipe pipe({[&](std::string_view b) {
                        // Every block handed to a consumer is at most the configured block size.
                        EXPECT_LE(b.size(), c.block);
                        out.append(b);
                        return Error{};
                      },
                      [&](std::string_view b) {
                        out2.append(b);
                        return Error{};
                      }},
                     c.block, 3);
      // The last piece may be short because substr clamps at the end.
      for (std::size_t off = 0; off < in.size(); off += c.piece) {
        ASSERT_FALSE(pipe.put(std::string_view(in).substr(off, c.piece)));
      }
      ASSERT_FALSE(pipe.finish());
      EXPECT_EQ(out.size(), in.size()) << c.total;  // finish() waited for the last block
    }
    // Checked after the pipe's scope ends, so nothing arriving during destruction is missed.
    EXPECT_EQ(out, in) << c.total;
    EXPECT_EQ(out2, in) << c.total;
  }
}

TEST(BlockPipe, ConsumerFailureStopsTheProducer) {
  int calls = 0;
  BlockPipe pipe({[&](std::string_view) {
                   ++calls;
                   return calls == 2 ? make_error("disk full") : Error{};
                 }},
                 8, 2);
  Error seen;
  std::string piece(8, 'x');
  // Puts continue until one returns the consumer's error, with at most 100 tries.
  for (int i = 0; i < 100 && !seen; ++i) seen = pipe.put(piece);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen.message(), "disk full");
  EXPECT_EQ(pipe.finish().message(), "disk full");
  EXPECT_EQ(calls, 2);  // nothing is consumed after the failure
}

TEST(BlockPipe, DroppedWithoutFinishDoesNotHang) {
  BlockPipe pipe({[](std::string_view) { return Error{}; }, [](std::string_view) { return Error{}; }}, 4, 2);
  // Ten bytes leave a partial 4-byte block pending; destroying the pipe without finish must still
  // return.
  EXPECT_FALSE(pipe.put("0123456789"));
}

}  // namespace
}  // namespace orb::update

namespace orb::update {
namespace {

// Downloads write whole aligned blocks past the page cache and the last,
// partial block through it; an unaligned write must fall back, never fail
// or corrupt what is on disk (also on file systems without direct I/O).
TEST(TempFile, DirectWritesWithUnalignedTail) {
  struct Case {
    std::size_t total;
    std::size_t piece;
    bool aligned_buffer;
  };
  // Covers empty, exactly one aligned block, three blocks plus one byte, 1 MiB plus 17 in 1 MiB
  // pieces, and an unaligned buffer.
  for (auto c : {Case{0, 4096, true}, Case{4096, 4096, true}, Case{3 * 4096 + 1, 4096, true},
                 Case{(1 << 20) + 17, 1 << 20, true}, Case{10000, 4096, false}}) {
    std::string in(c.total, '\0');
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i * 7 + i / 4096);
    // The extra 4096 bytes let the pointer shifted by one still hold a full 1 MiB piece.
    auto* block = static_cast<char*>(std::aligned_alloc(4096, (1 << 20) + 4096));
    TempDir dir;
    TempFile f;
    ASSERT_FALSE(f.create(dir.path(), "direct-")) << c.total;
    f.use_direct_io();
    for (std::size_t off = 0; off < in.size(); off += c.piece) {
      std::size_t n = std::min(c.piece, in.size() - off);
      char* p = block + (c.aligned_buffer ? 0 : 1);
      std::memcpy(p, in.data() + off, n);
      ASSERT_FALSE(f.write(p, n)) << c.total;
    }
    std::free(block);
    ASSERT_FALSE(f.sync_and_close());
    // release hands back the path; the whole file must equal the input byte for byte.
    auto path = f.release();
    EXPECT_EQ(testing::read_file(path), in) << c.total;
  }
}

}  // namespace
}  // namespace orb::update
