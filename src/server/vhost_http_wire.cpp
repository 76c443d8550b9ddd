/*
 * Parses HTTP/1.x message heads into HttpHead, writes them back out, and works out each body's
 * framing from its headers. Bytes come through BufferedReader, which has a fixed-size buffer with
 * a [begin_, end_) window. read_head hands out whole heads, and copy_body then moves the body that
 * follows in its framing, either to another stream or into nothing. Bytes read past a message stay
 * in the window for the next call, and take_buffered empties it. The parser refuses anything two
 * readers could split differently, such as folded lines, mixed lengths or two Host fields.
 */
#include "server/vhost_http_wire.hpp"

#include <algorithm>
#include <cstring>

#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::server {
namespace {

// These are the RFC 9110 token characters. The '\0' test is needed because strchr also matches the
// string's terminator.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Any version other than these two makes the head malformed.
bool valid_version(std::string_view v) { return v == "HTTP/1.1" || v == "HTTP/1.0"; }

// Splits the head into its first line and header fields.
Error parse_fields(std::string_view block, std::string_view& first, HttpHead& h) {
  // Removing the final CRLF leaves every line, the first one included, ending in CRLF. Each find
  // below therefore succeeds, and remove_prefix(eol + 2) never runs past the end.
  if (!block.ends_with("\r\n\r\n")) return make_error("http: head does not end with an empty line");
  block.remove_suffix(2);
  auto eol = block.find("\r\n");
  first = block.substr(0, eol);
  block.remove_prefix(eol + 2);
  while (!block.empty()) {
    eol = block.find("\r\n");
    auto line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    // A line starting with whitespace would be an obsolete folded continuation, and it is refused.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') {
      return make_error("http: folded or empty header line");
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return make_error("http: malformed header line");
    }
    // The value is stored trimmed of spaces and tabs, and the name keeps its original case.
    auto value = trim_ows(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; })) {
      return make_error("http: control byte in a header value");
    }
    h.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Control bytes in the first line are checked only after the header lines have parsed.
  for (char c : first) {
    if (c == '\0' || c == '\r' || c == '\n') return make_error("http: control byte in the first line");
  }
  return {};
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  // Nineteen nines stay just under 10^19, which fits in 64 bits, so the loop cannot overflow.
  // Leading zeros are accepted: "0012" gives 12.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Every Content-Length value (comma lists included) must be the same number.
Result<std::optional<std::uint64_t>> content_length(const HttpHead& h) {
  // "5, 5" or two fields both saying 5 give 5, while "5, 6" or "5," give an error. No field at all
  // gives an empty optional.
  std::optional<std::uint64_t> len;
  for (const auto& [name, value] : h.headers) {
    if (!equal_fold(name, "content-length")) continue;
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      auto n = parse_decimal(trim_ows(rest.substr(0, comma)));
      if (!n || (len && *len != *n)) return make_error("http: invalid or conflicting Content-Length");
      len = n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return len;
}

// All values are joined by commas and lowercased, so fields "gzip" and "Chunked" give
// "gzip,chunked".
std::string transfer_encoding(const HttpHead& h) {
  std::string all;
  for (const auto& [name, value] : h.headers) {
    if (!equal_fold(name, "transfer-encoding")) continue;
    if (!all.empty()) all += ",";
    all += value;
  }
  return to_lower(all);
}

// The largest chunk-size or trailer line accepted, CRLF included.
const std::size_t kMaxChunkLine = 4096;

}  // namespace

std::optional<std::string_view> HttpHead::get(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equal_fold(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void HttpHead::erase(std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return equal_fold(kv.first, name); });
}

// The new value always goes at the end, so setting a field moves it to the end of the head's
// order.
void HttpHead::set(std::string_view name, std::string value) {
  erase(name);
  headers.emplace_back(std::string(name), std::move(value));
}

// "Connection: keep-alive, Upgrade" holds "upgrade". Empty list elements match no token.
bool HttpHead::has_token(std::string_view name, std::string_view token) const {
  for (const auto& [n, v] : headers) {
    if (!equal_fold(n, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (equal_fold(trim_ows(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

Result<HttpHead> parse_request_head(std::string_view block) {
  HttpHead h;
  std::string_view first;
  if (auto e = parse_fields(block, first, h)) return e;
  // sp1 is the first space and sp2 the last one. A target that contains a space is refused below,
  // so exactly two spaces are accepted.
  auto sp1 = first.find(' ');
  auto sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return make_error("http: malformed request line");
  h.method = first.substr(0, sp1);
  h.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  h.version = first.substr(sp2 + 1);
  if (!is_token(h.method) || h.target.empty() || h.target.find(' ') != std::string::npos ||
      !valid_version(h.version)) {
    return make_error("http: malformed request line");
  }
  // Two Host fields could route one way here and another way behind us.
  auto hosts = std::count_if(h.headers.begin(), h.headers.end(),
                             [](const auto& kv) { return equal_fold(kv.first, "host"); });
  if (hosts > 1) return make_error("http: more than one Host field");
  return h;
}

Result<HttpHead> parse_response_head(std::string_view block) {
  HttpHead h;
  std::string_view first;
  if (auto e = parse_fields(block, first, h)) return e;
  auto sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return make_error("http: malformed status line");
  h.version = first.substr(0, sp1);
  auto rest = first.substr(sp1 + 1);
  // The code is the first three bytes after the space. "200" with no reason is accepted, and
  // "200OK" is refused by the rest[3] test.
  auto code = rest.substr(0, 3);
  auto n = parse_decimal(code);
  if (!valid_version(h.version) || code.size() != 3 || !n || *n < 100 || (rest.size() > 3 && rest[3] != ' ')) {
    return make_error("http: malformed status line");
  }
  h.status = static_cast<int>(*n);
  // An absent reason stays empty, and serializing then writes the status line with a trailing
  // space.
  if (rest.size() > 4) h.reason = rest.substr(4);
  return h;
}

// Fields are written in their stored order, so the ones set by the router come last.
std::string serialize_request_head(const HttpHead& h) {
  std::string out = h.method + " " + h.target + " " + h.version + "\r\n";
  for (const auto& [n, v] : h.headers) out += n + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

std::string serialize_response_head(const HttpHead& h) {
  std::string out = h.version + " " + std::to_string(h.status) + " " + h.reason + "\r\n";
  for (const auto& [n, v] : h.headers) out += n + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

Result<Body> request_body(const HttpHead& req) {
  auto len = content_length(req);
  if (!len) return len.error();
  auto te = transfer_encoding(req);
  if (!te.empty()) {
    // Only a single "chunked" is accepted in a request. "gzip, chunked" and "chunked, chunked" are
    // both refused.
    if (trim_ows(te) != "chunked") return make_error("http: unsupported Transfer-Encoding");
    if (*len) return make_error("http: both Transfer-Encoding and Content-Length");
    return Body{BodyFraming::Chunked, 0};
  }
  // A Content-Length of 0 means no body at all.
  if (*len && **len > 0) return Body{BodyFraming::Length, **len};
  return Body{};
}

Body response_body(const HttpHead& resp, std::string_view request_method) {
  // These answers never have a body, whatever their length fields say.
  if (request_method == "HEAD" || resp.status < 200 || resp.status == 204 || resp.status == 304) return {};
  if (request_method == "CONNECT" && resp.status < 300) return {};
  auto te = transfer_encoding(resp);
  if (!te.empty()) {
    // Only the last coding decides. "gzip, chunked" is chunked, while "chunked, gzip" runs until
    // close.
    auto last = te.substr(te.rfind(',') == std::string::npos ? 0 : te.rfind(',') + 1);
    if (trim_ows(last) == "chunked") return {BodyFraming::Chunked, 0};
    return {BodyFraming::UntilClose, 0};
  }
  auto len = content_length(resp);
  // A response cannot be refused here, so an invalid length falls back to reading until close.
  if (!len) return {BodyFraming::UntilClose, 0};
  if (*len) return *len == 0 ? Body{} : Body{BodyFraming::Length, **len};
  return {BodyFraming::UntilClose, 0};
}

const Error& head_too_large() {
  static const Error e = make_error("http: message head too large");
  return e;
}

BufferedReader::BufferedReader(StreamPtr s, std::size_t capacity) : s_(std::move(s)), buf_(capacity) {}

// Compaction happens only when there is no room left at the end. Example: with capacity 8, begin_
// 5 and end_ 8, three bytes move to the front and end_ becomes 3.
asio::awaitable<Error> BufferedReader::fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buf_.size() && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The window fills the whole buffer, so there is nothing left to read into.
  if (end_ == buf_.size()) co_return head_too_large();
  auto r = co_await s_->read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_));
  end_ += r.n;
  // Bytes that arrive together with an error still count. The error is returned only when nothing
  // arrived.
  if (r.n == 0 && r.err) co_return r.err;
  co_return Error{};
}

asio::awaitable<Result<std::string>> BufferedReader::read_head() {
  std::size_t scanned = 0;
  for (;;) {
    // Empty lines before a request are tolerated, as between pipelined ones.
    while (end_ - begin_ >= 2 && buf_[begin_] == '\r' && buf_[begin_ + 1] == '\n') {
      begin_ += 2;
      scanned = 0;
    }
    std::string_view view(buf_.data() + begin_, end_ - begin_);
    // The search restarts three bytes before the previous end. Example: after 10 bytes were
    // scanned, it starts at 7, so a terminator split across two reads is still found.
    auto at = view.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (at != std::string_view::npos) {
      std::string head(view.substr(0, at + 4));
      begin_ += at + 4;
      co_return head;
    }
    scanned = view.size();
    if (view.size() >= buf_.size()) co_return head_too_large();
    // Compaction moves the bytes but keeps `scanned`, which counts from begin_.
    if (auto e = co_await fill()) {
      // End of stream in the middle of a head is unexpected_eof. End of stream with nothing
      // buffered passes through as a clean end.
      if (is(e, errs::eof()) && end_ > begin_) co_return unexpected_eof();
      co_return e;
    }
  }
}

// The returned line includes its CRLF. max bounds how many unterminated bytes may pile up.
asio::awaitable<Result<std::string>> BufferedReader::read_line(std::size_t max) {
  for (;;) {
    std::string_view view(buf_.data() + begin_, end_ - begin_);
    auto at = view.find("\r\n");
    if (at != std::string_view::npos) {
      std::string line(view.substr(0, at + 2));
      begin_ += at + 2;
      co_return line;
    }
    if (view.size() >= max) co_return make_error("http: chunk line too long");
    if (auto e = co_await fill()) co_return is(e, errs::eof()) ? unexpected_eof() : e;
  }
}

// A null dst reads and drops the bytes. The head is merged with up to n bytes that are already
// buffered.
asio::awaitable<Error> BufferedReader::copy_n(StreamPtr dst, std::uint64_t n, std::string head) {
  if (!head.empty() && dst) {
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
    head.append(buf_.data() + begin_, take);
    auto w = co_await dst->write(asio::buffer(head));
    if (w.err) co_return w.err;
    begin_ += take;
    n -= take;
  }
  while (n > 0) {
    if (begin_ == end_) {
      if (auto e = co_await fill()) co_return is(e, errs::eof()) ? unexpected_eof() : e;
    }
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
    if (dst) {
      auto w = co_await dst->write(asio::buffer(buf_.data() + begin_, take));
      if (w.err) co_return w.err;
    }
    begin_ += take;
    n -= take;
  }
  co_return Error{};
}

asio::awaitable<Error> BufferedReader::copy_body(StreamPtr dst, Body body, std::string head) {
  // Length bodies go through copy_n, so the head joins the first body bytes in one write.
  if (body.framing == BodyFraming::Length) co_return co_await copy_n(dst, body.length, std::move(head));
  if (!head.empty() && dst) {
    auto w = co_await dst->write(asio::buffer(head));
    if (w.err) co_return w.err;
  }
  switch (body.framing) {
    case BodyFraming::None:
    case BodyFraming::Length:
      co_return Error{};
    case BodyFraming::UntilClose:
      // For a body that runs until close, end of stream is its normal end, not an error.
      for (;;) {
        if (begin_ == end_) {
          auto e = co_await fill();
          if (is(e, errs::eof())) co_return Error{};
          if (e) co_return e;
        }
        if (auto e = co_await copy_n(dst, end_ - begin_)) co_return e;
      }
    case BodyFraming::Chunked:
      for (;;) {
        auto line = co_await read_line(kMaxChunkLine);
        if (!line) co_return line.error();
        std::string_view size_text(*line);
        // The chunk extension after ';' and the line's CRLF are cut off. Example: "1a;x=y\r\n"
        // gives "1a", which is 26.
        size_text = trim_ows(size_text.substr(0, std::min(size_text.find(';'), size_text.size() - 2)));
        // Fifteen hex digits make at most 60 bits, so the size cannot overflow.
        if (size_text.empty() || size_text.size() > 15) co_return make_error("http: malformed chunk size");
        std::uint64_t size = 0;
        for (char c : size_text) {
          int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
          if (d < 0) co_return make_error("http: malformed chunk size");
          size = size * 16 + static_cast<std::uint64_t>(d);
        }
        // The size line is forwarded as read, extension included.
        if (dst) {
          auto w = co_await dst->write(asio::buffer(*line));
          if (w.err) co_return w.err;
        }
        if (size == 0) {
          // Trailer fields, then the final empty line.
          for (;;) {
            auto t = co_await read_line(kMaxChunkLine);
            if (!t) co_return t.error();
            if (dst) {
              auto w = co_await dst->write(asio::buffer(*t));
              if (w.err) co_return w.err;
            }
            if (*t == "\r\n") co_return Error{};
          }
        }
        if (auto e = co_await copy_n(dst, size)) co_return e;
        // With a bound of 3, anything but an immediate CRLF after the chunk data fails.
        auto crlf = co_await read_line(2 + 1);
        if (!crlf) co_return crlf.error();
        if (*crlf != "\r\n") co_return make_error("http: chunk not followed by CRLF");
        if (dst) {
          auto w = co_await dst->write(asio::buffer(*crlf));
          if (w.err) co_return w.err;
        }
      }
  }
  co_return Error{};
}

// Leaves the reader empty, so the returned bytes are handed over exactly once.
std::string BufferedReader::take_buffered() {
  std::string out(buf_.data() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  return out;
}

}  // namespace orb::server
