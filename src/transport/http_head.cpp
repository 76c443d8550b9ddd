/*
 * Reads HTTP request and response heads with Beast without consuming any body, and returns the
 * bytes read past the head. Passing those bytes to prepend lets a later reader see every byte of
 * the stream. Around this sit case-insensitive field access and body skipping. There is also a
 * runner that ties a stream-producing step to a context, and base64 through OpenSSL.
 */
#include "transport/http_head.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>

#include "core/format.hpp"

namespace orb::transport {
namespace http = boost::beast::http;

namespace {

// Byte-wise comparison using the current C locale's tolower.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Trims only spaces and tabs, as header field values use.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <bool IsRequest>
asio::awaitable<Result<HttpHeadRead>> read_head(StreamPtr s, std::string buf) {
  http::parser<IsRequest, http::empty_body> p;
  p.header_limit(kMaxHttpHead);
  // Only the head: a body (if any) is the caller's to read or skip.
  p.skip(true);
  // With eager off, put stops at the end of the head, so `used` counts head bytes only and `rest`
  // below is exact.
  p.eager(false);
  char chunk[4096];
  for (;;) {
    if (!buf.empty()) {
      boost::system::error_code ec;
      auto used = p.put(asio::buffer(buf), ec);
      // The bytes put consumed are erased below, so the next put sees only unparsed input.
      if (!ec || p.is_header_done()) {
        if (p.is_header_done()) {
          HttpHeadRead out;
          auto& m = p.get();
          if constexpr (IsRequest) {
            out.head.method = std::string(m.method_string());
            out.head.target = std::string(m.target());
          } else {
            out.head.status = static_cast<int>(m.result_int());
          }
          for (auto& f : m) out.head.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
          if (auto cl = p.content_length()) out.head.content_length = *cl;
          out.head.chunked = p.chunked();
          // Body bytes or a pipelined message that arrived with the head, for the caller to
          // replay.
          out.rest = buf.substr(used);
          co_return out;
        }
        buf.erase(0, used);
      } else if (ec != http::error::need_more) {
        co_return errorf("malformed HTTP %s: %s", IsRequest ? "request" : "response", ec.message());
      }
    }
    // Checked before each read, so buf stays below kMaxHttpHead plus one 4096-byte chunk.
    if (buf.size() > kMaxHttpHead) co_return make_error("HTTP head too long");
    auto r = co_await s->read_some(asio::buffer(chunk));
    buf.append(chunk, r.n);
    if (r.err) {
      // If the bytes that came with the error do not finish the head, the loop reads again.
      if (r.n > 0) continue;  // parse what came before the error first
      if (is(r.err, errs::eof())) co_return errorf("unexpected EOF reading HTTP %s", IsRequest ? "request" : "response");
      co_return r.err;
    }
  }
}

// Serves a saved prefix before any read reaches the inner stream; writes go straight through.
class PrefixStream final : public LayerStream {
 public:
  PrefixStream(StreamPtr inner, std::string prefix) : LayerStream(std::move(inner)), prefix_(std::move(prefix)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (pos_ < prefix_.size()) {
      auto n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      // Once drained, the prefix memory is released and the condition above stays false from then
      // on.
      if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
      co_return IoResult{n, {}};
    }
    co_return co_await inner_->read_some(buf);
  }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override { return inner_->write(buf); }

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
};

}  // namespace

// Returns the first matching field; fields_named returns all of them.
std::optional<std::string_view> HttpHead::field(std::string_view name) const {
  for (auto& [k, v] : fields) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHead::fields_named(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto& [k, v] : fields) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

// For example, "Connection: keep-alive, Upgrade" with token "upgrade" is true. Repeated fields are
// all searched.
bool HttpHead::field_has_token(std::string_view name, std::string_view token) const {
  for (auto v : fields_named(name)) {
    while (!v.empty()) {
      auto comma = v.find(',');
      auto part = trim(v.substr(0, comma));
      if (iequals(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

asio::awaitable<Result<HttpHeadRead>> read_response_head(StreamPtr s, std::string initial) {
  return read_head<false>(s, std::move(initial));
}

asio::awaitable<Result<HttpHeadRead>> read_request_head(StreamPtr s, std::string initial) {
  return read_head<true>(s, std::move(initial));
}

// Returns what follows the body. For length 10 and 15 buffered bytes, that is the last 5;
// otherwise the remainder is read and "" is returned. Bodies over 1 MiB are refused.
asio::awaitable<Result<std::string>> skip_body(StreamPtr s, std::uint64_t length, std::string rest) {
  if (length > 1024 * 1024) co_return make_error("HTTP body too long");
  if (rest.size() >= length) co_return rest.substr(length);
  auto left = length - rest.size();
  char chunk[4096];
  while (left > 0) {
    auto r = co_await s->read_some(asio::buffer(chunk, std::min<std::uint64_t>(sizeof chunk, left)));
    left -= r.n;
    // Bytes that came with an error still count, and an error after the last byte is ignored.
    if (left > 0 && r.err) co_return is(r.err, errs::eof()) ? unexpected_eof() : r.err;
  }
  co_return std::string();
}

StreamPtr prepend(StreamPtr inner, std::string prefix) {
  // An empty prefix needs no wrapper.
  if (prefix.empty()) return inner;
  return std::make_shared<PrefixStream>(std::move(inner), std::move(prefix));
}

}  // namespace orb::transport

#include <openssl/evp.h>

namespace orb::transport {

namespace {
// Stores op's result in the caller's optional, which stays empty if op never completes.
asio::awaitable<void> fill(std::optional<Result<StreamPtr>>* out, asio::awaitable<Result<StreamPtr>> op) {
  out->emplace(co_await std::move(op));
}
}  // namespace

// The context is checked before and after, so a result that arrives after the context ends gives
// way to its error.
asio::awaitable<Result<StreamPtr>> run_step(Context ctx, asio::awaitable<Result<StreamPtr>> op) {
  if (auto e = ctx.err()) co_return e;
  std::optional<Result<StreamPtr>> out;
  co_await run_with_context(ctx, fill(&out, std::move(op)));
  if (auto e = ctx.err()) co_return e;
  // The step ended without a result.
  if (!out) co_return errs::canceled();
  co_return std::move(*out);
}

std::string base64_encode(std::string_view data) {
  // Four characters for every three input bytes, rounded up; for example, 5 bytes give 8
  // characters.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                           reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // Unpadded input, whose length is not a multiple of 4, is rejected.
  if (text.size() % 4 != 0) return make_error("illegal base64 data");
  std::string out(3 * (text.size() / 4), '\0');
  auto n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                           reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return make_error("illegal base64 data");
  // EVP_DecodeBlock keeps the zero bytes that padding stands for.
  std::size_t pad = 0;
  // For example, a 4-character text ending in "==" decodes to 3 bytes here, and 3 - 2 leaves 1.
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace orb::transport
