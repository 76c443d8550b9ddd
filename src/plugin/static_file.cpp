// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// static_file: serves a local directory over the tunnel, GET only, below an
// optional path prefix. A request never reaches a file outside the
// directory, however its path is spelled.
#include <openssl/rand.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/middleware.hpp"
#include "layer/adapters.hpp"
#include "plugin/http_plugins.hpp"
#include "plugin/plugin.hpp"
#include "plugin/stream_plugins.hpp"

namespace orb::plugin {

namespace fs = std::filesystem;

namespace {

constexpr Duration kHeaderTimeout = std::chrono::seconds(60);
constexpr Duration kAuthFailDelay = std::chrono::milliseconds(200);
constexpr std::size_t kFileChunk = 64 * 1024;

// Percent-encodes every byte except letters, digits and the characters listed, keeping '/' so
// whole paths stay readable: "a b.txt" becomes "a%20b.txt". std::isalnum gets an unsigned char, as
// it requires.
std::string path_escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '!' || c == '$' ||
        c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
        c == ':' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Escapes the five characters that matter in HTML text and attribute values, so file names can
// appear inside `<a href="...">` and in link text.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// HTTP date in UTC via gmtime_r, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; the 64-byte buffer is
// larger than any such string.
std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Accepts only that one date format and converts with timegm, so the result is UTC seconds like
// st_mtime.
std::optional<std::time_t> parse_http_date(const std::string& s) {
  std::tm tm{};
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return std::nullopt;
  return timegm(&tm);
}

std::string content_type_for(const fs::path& p, std::string_view head) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},   {".md", "text/markdown; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".svg", "image/svg+xml"},             {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},  {".pdf", "application/pdf"},
      {".zip", "application/zip"},           {".gz", "application/gzip"},
      {".tar", "application/x-tar"},         {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},                 {".mp3", "audio/mpeg"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
  };
  // The extension is lower-cased first, so "photo.JPG" still matches ".jpg".
  auto ext = to_lower(p.extension().string());
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  // No known extension: text when the first bytes look like text.
  for (unsigned char c : head)
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') || c == 0x7f) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// A body source reading [off, off+len) of a file.
BodySource file_source(fs::path file, std::uint64_t off, std::uint64_t len) {
  // The stream and the remaining count live in shared_ptrs, so every copy of the returned callable
  // advances the same position. Each call yields at most 64 KiB; an empty string signals the end
  // of the body.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  in->seekg(static_cast<std::streamoff>(off));
  auto left = std::make_shared<std::uint64_t>(len);
  return [in, left]() -> asio::awaitable<Result<std::string>> {
    if (*left == 0) co_return std::string();
    std::string chunk(std::min<std::uint64_t>(*left, kFileChunk), '\0');
    in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // A file that shrank after being measured ends the body with an error, not with a shorter body
    // than its Content-Length.
    if (static_cast<std::size_t>(in->gcount()) != chunk.size()) co_return errorf("read file: short read");
    *left -= chunk.size();
    co_return chunk;
  };
}

// The compressor of one response, shared by the pieces of its body.
struct GzipState {
  z_stream z{};
  bool ended = false;
  std::string first;
  BodySource inner;
  // deflateEnd runs even when deflateInit2 failed or the stream never finished; the z_stream
  // starts zeroed.
  ~GzipState() { deflateEnd(&z); }
};

// Compresses the response body (its text and its source) into a gzip
// stream, piece by piece.
void gzip_response(HttpResponse& resp) {
  auto st = std::make_shared<GzipState>();
  // Window bits 15 + 16 make zlib write a gzip header and trailer rather than a zlib wrapper. If
  // initialisation fails the response is left untouched and goes out uncompressed.
  if (deflateInit2(&st->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  st->first = std::move(resp.body);
  st->inner = std::move(resp.source);
  resp.body.clear();
  // The compressed length is unknown in advance, so any declared length is dropped along with the
  // header.
  resp.content_length.reset();
  resp.remove("Content-Length");
  resp.set("Content-Encoding", "gzip");
  resp.headers.push_back({"Vary", "Accept-Encoding"});
  resp.source = [st]() -> asio::awaitable<Result<std::string>> {
    while (!st->ended) {
      std::string in;
      bool last = false;
      if (!st->first.empty()) {
        in = std::exchange(st->first, {});
        // The stored body text comes first; it is the final input only when there is no source
        // after it.
        last = !st->inner;
      } else if (st->inner) {
        auto p = co_await st->inner();
        if (!p) co_return p.error();
        in = std::move(*p);
        // An empty piece from the source is its end-of-body signal, which triggers Z_FINISH.
        last = in.empty();
      } else {
        last = true;
      }
      std::string out;
      st->z.next_in = reinterpret_cast<Bytef*>(in.data());
      st->z.avail_in = static_cast<uInt>(in.size());
      int flush = last ? Z_FINISH : Z_NO_FLUSH;
      for (;;) {
        char buf[16 * 1024];
        st->z.next_out = reinterpret_cast<Bytef*>(buf);
        st->z.avail_out = sizeof buf;
        int rc = deflate(&st->z, flush);
        // Whatever deflate produced is kept even on error codes, before the return code is
        // examined.
        out.append(buf, sizeof buf - st->z.avail_out);
        if (rc == Z_STREAM_END) {
          st->ended = true;
          break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) co_return errorf("gzip: deflate failed");
        // Input consumed and room to spare means deflate needs more input. A full buffer loops
        // again to drain pending output; Z_BUF_ERROR only means no progress was possible.
        if (st->z.avail_in == 0 && st->z.avail_out != 0) break;
      }
      // deflate may buffer a whole small piece and emit nothing. The outer loop then feeds the
      // next piece rather than returning an empty string, which would end the body early.
      if (!out.empty()) co_return out;
    }
    co_return std::string();
  };
}

HttpResponse redirect(std::string location, const HttpRequest& req) {
  // The query string is carried over, so "/docs?x=1" redirects to "docs/?x=1".
  if (auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
  HttpResponse r;
  r.status = 301;
  r.headers.push_back({"Location", location});
  return r;
}

HttpResponse not_found() { return HttpResponse::text(404, "404 page not found\n"); }

HttpResponse dir_listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Iterates with an error_code so an unreadable directory yields a 500 rather than an exception.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    std::error_code sec;
    // Directories get a trailing '/' so their links lead straight to the slash form and skip a
    // redirect.
    if (it->is_directory(sec)) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) return HttpResponse::text(500, "Error reading directory\n");
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) body += format("<a href=\"%s\">%s</a>\n", path_escape(n), html_escape(n));
  body += "</pre>\n";
  HttpResponse r;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

// `n` random bytes as lower-case hexadecimal (a multipart boundary that no
// file can be made to contain on purpose).
std::string random_hex(std::size_t n) {
  // 30 random bytes become 60 hex characters: each byte's high nibble, then its low one.
  std::string raw(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// One byte range of a file, resolved against its size.
struct ByteRange {
  std::uint64_t off = 0, len = 0;
};

// The ranges of a "bytes=" Range value, in order. Ranges that start past
// the end are dropped (an empty result: nothing overlaps); malformed
// syntax is an error.
std::optional<std::vector<ByteRange>> parse_ranges(std::string_view spec, std::uint64_t size) {
  auto num = [](std::string_view v) -> std::optional<std::uint64_t> {
    // At most 19 digits, whose largest value (just under 10^19) still fits in 64 bits, so the loop
    // cannot overflow.
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  std::vector<ByteRange> out;
  bool any = false;
  for (auto part : split(spec, ',')) {
    auto ra = trim_space(part);
    if (ra.empty()) continue;
    any = true;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = trim_space(ra.substr(0, dash)), second = trim_space(ra.substr(dash + 1));
    if (first.empty()) {
      // The last n bytes.
      auto n = num(second);
      if (!n) return std::nullopt;
      if (*n == 0 || size == 0) continue;
      // Suffix range: "-500" on a 1000-byte file gives off 500, len 500. "-5000" is clamped to the
      // whole file.
      auto take = std::min(*n, size);
      out.push_back({size - take, take});
      continue;
    }
    auto a = num(first);
    if (!a) return std::nullopt;
    std::optional<std::uint64_t> b;
    if (!second.empty()) {
      b = num(second);
      // An end before the start, as in "10-5", is malformed and rejects the whole header.
      if (!b || *b < *a) return std::nullopt;
    }
    if (*a >= size) continue;
    // The end is clamped to the last byte: "0-99" on a 50-byte file gives off 0, len 50; "10-"
    // takes from 10 to the end.
    auto last = b ? std::min(*b, size - 1) : size - 1;
    out.push_back({*a, last - *a + 1});
  }
  // A value with no non-blank ranges, such as "bytes=" or "bytes= , ", is a syntax error, not an
  // empty result.
  if (!any) return std::nullopt;
  return out;
}

// A body made of several sources one after the other.
BodySource concat_sources(std::vector<BodySource> parts) {
  // The pair holds the parts and the index of the current one. The index moves on only when a part
  // returns its empty end marker, and errors pass through unchanged.
  auto st = std::make_shared<std::pair<std::vector<BodySource>, std::size_t>>(std::move(parts), 0);
  return [st]() -> asio::awaitable<Result<std::string>> {
    while (st->second < st->first.size()) {
      auto piece = co_await st->first[st->second]();
      if (!piece) co_return piece;
      if (!piece->empty()) co_return piece;
      ++st->second;
    }
    co_return std::string();
  };
}

BodySource text_source(std::string text) {
  auto st = std::make_shared<std::string>(std::move(text));
  // Yields the text once; the next call gets the empty end marker.
  return [st]() -> asio::awaitable<Result<std::string>> { co_return std::exchange(*st, std::string()); };
}

// Several ranges in one answer: a multipart/byteranges body, each part with
// its own Content-Range and the file's type, read from the file as it is
// sent.
HttpResponse multipart_ranges(const fs::path& file, HttpResponse r, const std::vector<ByteRange>& ranges,
                              std::uint64_t size) {
  auto type = r.header("Content-Type").value_or("application/octet-stream");
  std::string boundary = random_hex(30);
  std::vector<BodySource> parts;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& rg = ranges[i];
    // Every part after the first is preceded by CRLF, which belongs to the boundary line. The head
    // lists the inclusive last byte, e.g. "bytes 0-99/1000".
    std::string head = format("%s--%s\r\nContent-Range: bytes %d-%d/%d\r\nContent-Type: %s\r\n\r\n",
                              i == 0 ? "" : "\r\n", boundary, rg.off, rg.off + rg.len - 1, size, type);
    // The total length is summed from the exact bytes to be sent, so Content-Length is known
    // before any file data is read.
    length += head.size() + rg.len;
    parts.push_back(text_source(std::move(head)));
    parts.push_back(file_source(file, rg.off, rg.len));
  }
  std::string tail = format("\r\n--%s--\r\n", boundary);
  length += tail.size();
  parts.push_back(text_source(std::move(tail)));
  r.status = 206;
  r.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  r.content_length = length;
  r.source = concat_sources(std::move(parts));
  return r;
}

HttpResponse serve_file(const fs::path& file, const HttpRequest& req) {
  struct stat sb{};
  // stat gives the size and mtime; a missing file is a 404.
  if (::stat(file.c_str(), &sb) != 0) return not_found();
  std::uint64_t size = static_cast<std::uint64_t>(sb.st_size);
  // Up to the first 512 bytes are sniffed for the content type when the extension is unknown.
  std::string head(std::min<std::uint64_t>(size, 512), '\0');
  {
    std::ifstream in(file, std::ios::binary);
    // A file that exists but cannot be opened is a 403.
    if (!in) return HttpResponse::text(403, "403 Forbidden\n");
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
  }
  HttpResponse r;
  r.headers.push_back({"Accept-Ranges", "bytes"});
  r.headers.push_back({"Content-Type", content_type_for(file, head)});
  r.headers.push_back({"Last-Modified", http_date(sb.st_mtime)});
  if (auto ims = req.header("If-Modified-Since")) {
    // Second resolution: a file modified at or before the given date is answered 304, with no body
    // and no range handling.
    if (auto t = parse_http_date(*ims); t && sb.st_mtime <= *t) {
      HttpResponse nm;
      nm.status = 304;
      nm.headers.push_back({"Last-Modified", http_date(sb.st_mtime)});
      return nm;
    }
  }
  std::uint64_t off = 0, len = size;
  if (auto range = req.header("Range"); range && range->starts_with("bytes=")) {
    auto ranges = parse_ranges(std::string_view(*range).substr(6), size);
    if (!ranges || ranges->empty()) {
      auto bad = HttpResponse::text(416, ranges ? "invalid range: failed to overlap\n" : "invalid range\n");
      bad.headers.push_back({"Content-Range", format("bytes */%d", size)});
      return bad;
    }
    std::uint64_t sum = 0;
    for (const auto& rg : *ranges) sum += rg.len;
    // Ranges that add up to more than the file (overlapping ones, many
    // tiny ones) cost more than the file itself: the whole file it is.
    if (sum <= size && ranges->size() == 1) {
      off = (*ranges)[0].off;
      len = (*ranges)[0].len;
      r.status = 206;
      r.headers.push_back({"Content-Range", format("bytes %d-%d/%d", off, off + len - 1, size)});
    } else if (sum <= size) {
      return multipart_ranges(file, std::move(r), *ranges, size);
    }
  }
  // With no Range header, a non-"bytes=" unit or ranges summing past the size, this sends the
  // whole file with the default status.
  r.content_length = len;
  r.source = file_source(file, off, len);
  return r;
}

}  // namespace

ResolvedPath resolve_under_root(const fs::path& root, std::string_view url_path) {
  ResolvedPath out;
  // Checks run on the decoded path, so "%2e%2e" is caught as ".." and "%5c" as a backslash. Early
  // returns leave `out` with its default verdict.
  auto decoded = percent_decode(url_path);
  if (!decoded || decoded->empty() || (*decoded)[0] != '/') return out;
  const std::string& p = *decoded;
  if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) return out;
  if (p.size() > 1 && p[1] == '/') return out;  // "//etc/passwd": an absolute path
  // Any ".." segment is rejected outright, before the filesystem is consulted.
  for (auto seg : split(std::string_view(p).substr(1), '/'))
    if (seg == "..") return out;
  std::error_code ec;
  // The root itself is canonicalised so the comparison below is between resolved paths. A root
  // that cannot be resolved rejects every request.
  auto real_root = fs::canonical(root, ec);
  if (ec) {
    out.verdict = PathVerdict::Outside;
    return out;
  }
  fs::path full = real_root / fs::path(p.substr(1));
  // Symbolic links are followed, and wherever they lead must still be
  // inside the root.
  auto real = fs::weakly_canonical(full, ec);
  if (ec) {
    out.verdict = PathVerdict::Outside;
    return out;
  }
  auto rel = real.lexically_relative(real_root);
  // A relative path starting with ".." means the resolved file lies outside the root. An empty one
  // means the two paths could not be related.
  if (rel.empty() || *rel.begin() == "..") {
    out.verdict = PathVerdict::Outside;
    return out;
  }
  out.verdict = PathVerdict::Ok;
  out.file = real;
  return out;
}

namespace {

class StaticFilePlugin final : public proxy::Plugin, public std::enable_shared_from_this<StaticFilePlugin> {
 public:
  // stripPrefix "files" gives "/files/", so "/files/a.txt" is served as "/a.txt". "/files" without
  // the slash does not match and is a 404.
  explicit StaticFilePlugin(config::StaticFilePluginOptions opts)
      : opts_(std::move(opts)),
        prefix_(opts_.stripPrefix.empty() ? "/" : "/" + opts_.stripPrefix + "/"),
        auth_(opts_.httpUser, opts_.httpPassword),
        l_(NewProxyListener()) {}

  // The server's handler holds the plugin weakly: a request still running
  // when the proxy drops the plugin finds it gone rather than freed.
  void init() {
    ServeOptions so;
    so.header_timeout = kHeaderTimeout;
    so.max_body = 1024 * 1024;  // GET only: a body has no use here
    // weak_from_this works only once a shared_ptr owns the object, so init must run after
    // make_shared, as NewStaticFilePlugin does; the constructor could not do this.
    server_ = std::make_shared<HttpServer>(
        l_, [w = weak_from_this()](HttpRequest req) { return serve(w.lock(), std::move(req)); }, so);
  }
  ~StaticFilePlugin() override { Close(); }

  // Also run by the destructor, so server and listener are closed however the plugin goes away.
  Error Close() override {
    server_->close();
    l_->close();
    return {};
  }
  std::string Name() const override { return config::PluginStaticFile; }

  asio::awaitable<void> Handle(Context ctx, proxy::ConnectionInfo info) override {
    StreamPtr conn = layer::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
    // The server is started on the connection's executor, then the connection is handed to the
    // listener the server reads from.
    server_->start(conn->get_executor());
    co_await l_->PutConn(ctx, conn);
  }

 private:
  static asio::awaitable<HttpResponse> serve(std::shared_ptr<StaticFilePlugin> self, HttpRequest req) {
    // The plugin was dropped while this request was in flight.
    if (!self) co_return HttpResponse::text(503, "Service Unavailable\n");
    co_return co_await self->serve_request(std::move(req));
  }

  asio::awaitable<HttpResponse> serve_request(HttpRequest req) {
    std::string path = req.path();
    // The prefix check runs before the method and auth checks, so paths outside it get 404
    // whatever the method.
    if (!path.starts_with(prefix_)) co_return not_found();
    if (req.method != "GET" && req.method != "HEAD") {
      auto r = HttpResponse::text(405, "Method Not Allowed\n");
      r.headers.push_back({"Allow", "GET, HEAD"});
      co_return r;
    }
    if (!auth_.Authorized(req.header("Authorization"))) {
      // Each failed authorisation costs 200 ms before the 401 is sent.
      co_await sleep_for(Context::background(), kAuthFailDelay);
      auto r = HttpResponse::text(401, "Unauthorized\n");
      r.headers.push_back({"WWW-Authenticate", "Basic realm=\"Restricted\""});
      co_return r;
    }
    auto resp = serve_path("/" + path.substr(prefix_.size()), req);
    // Only 200 and 206 bodies not already encoded are gzipped; redirects, 304 and error texts go
    // out as they are.
    bool compressible = (resp.status == 200 || resp.status == 206) && !resp.header("Content-Encoding");
    if (compressible && http::AcceptsGzip(req.header("Accept-Encoding"))) gzip_response(resp);
    co_return resp;
  }

  HttpResponse serve_path(const std::string& url_path, const HttpRequest& req) {
    auto rp = resolve_under_root(opts_.localPath, url_path);
    if (rp.verdict == PathVerdict::Invalid) return HttpResponse::text(400, "invalid URL path\n");
    if (rp.verdict == PathVerdict::Outside) return not_found();
    std::error_code ec;
    auto st = fs::status(rp.file, ec);
    if (ec || !fs::exists(st)) return not_found();
    if (fs::is_directory(st)) {
      if (!url_path.ends_with("/")) {
        // A directory without a trailing slash redirects relative to its own name: "/a/docs" →
        // "docs/", which resolves to "/a/docs/".
        auto name = url_path.substr(url_path.rfind('/') + 1);
        return redirect(name + "/", req);
      }
      // A directory's index.html is served in place of a listing.
      if (fs::is_regular_file(rp.file / "index.html", ec)) return serve_file(rp.file / "index.html", req);
      return dir_listing(rp.file);
    }
    // "/a/index.html" redirects to "./", i.e. "/a/", which then serves the same file through the
    // directory branch.
    if (url_path.ends_with("/index.html")) return redirect("./", req);
    if (url_path.ends_with("/")) {
      auto trimmed = url_path.substr(0, url_path.size() - 1);
      // A file requested with a trailing slash loses it: "/a/b.txt/" → "../b.txt", which resolves
      // to "/a/b.txt".
      return redirect("../" + trimmed.substr(trimmed.rfind('/') + 1), req);
    }
    return serve_file(rp.file, req);
  }

  config::StaticFilePluginOptions opts_;
  std::string prefix_;
  http::HTTPAuthMiddleware auth_;
  std::shared_ptr<ProxyListener> l_;
  std::shared_ptr<HttpServer> server_;
};

}  // namespace

Result<proxy::PluginPtr> NewStaticFilePlugin(proxy::PluginContext, const config::TypedClientPluginOptions& opts) {
  auto o = plugin_options<config::StaticFilePluginOptions>(opts);
  if (!o) return o.error();
  // Construction and init must both complete before the plugin is handed out.
  auto p = std::make_shared<StaticFilePlugin>(**o);
  p->init();
  return proxy::PluginPtr(p);
}

}  // namespace orb::plugin
