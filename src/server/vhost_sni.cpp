/*
 * Extracts the requested host name from raw TLS bytes in two stages. parse_client_hello_sni joins
 * the handshake fragments of consecutive records until the ClientHello's declared length is
 * covered, and parse_hello_body then walks that body with a bounds-checked Reader. Short input
 * yields NeedMore (the default SniResult), so the caller reads more and calls again with all the
 * bytes. Structural violations yield Invalid.
 */
#include "server/vhost_sni.hpp"

#include <optional>
#include <vector>

namespace orb::server {
namespace {

constexpr std::uint8_t kRecordHandshake = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::size_t kMaxRecord = 16 * 1024 + 2048;  // a ciphertext bound; plaintext hellos are smaller

// A cursor over a byte range that fails instead of reading past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool skip(std::size_t n) {
    // Comparing against the remaining size avoids overflow in pos_ + n, and pos_ never passes the
    // end.
    if (n > b_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::optional<std::uint32_t> uint(std::size_t width) {
    if (width > b_.size() - pos_) return std::nullopt;
    std::uint32_t v = 0;
    // Big-endian accumulation. Only widths 1 and 2 are used, which fit easily.
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b_[pos_ + i];
    pos_ += width;
    return v;
  }
  // A sub-range prefixed by its length of `width` bytes.
  std::optional<Reader> vec(std::size_t width) {
    auto n = uint(width);
    if (!n || *n > b_.size() - pos_) return std::nullopt;
    Reader r(b_.subspan(pos_, *n));
    pos_ += *n;
    return r;
  }
  bool done() const { return pos_ == b_.size(); }
  std::span<const std::uint8_t> rest() const { return b_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Any other byte, non-ASCII included, makes the whole hello Invalid.
bool valid_host_char(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

SniResult parse_hello_body(std::span<const std::uint8_t> body) {
  const SniResult invalid{SniStatus::Invalid, {}};
  Reader r(body);
  if (!r.skip(2 + 32)) return invalid;  // legacy version, random
  auto session = r.vec(1);
  if (!session || session->rest().size() > 32) return invalid;
  auto suites = r.vec(2);
  if (!suites || suites->rest().empty() || suites->rest().size() % 2 != 0) return invalid;
  auto compression = r.vec(1);
  if (!compression || compression->rest().empty()) return invalid;
  // A hello may legally end without an extensions block.
  if (r.done()) return {SniStatus::NoName, {}};
  auto exts = r.vec(2);
  // The extensions block must end the body exactly; trailing bytes are Invalid.
  if (!exts || !r.done()) return invalid;
  while (!exts->done()) {
    auto type = exts->uint(2);
    auto data = exts->vec(2);
    if (!type || !data) return invalid;
    // vec has already consumed this extension's data, so skipping it needs no further step.
    if (*type != 0) continue;
    auto list = data->vec(2);
    if (!list || !data->done()) return invalid;
    while (!list->done()) {
      auto name_type = list->uint(1);
      auto name = list->vec(2);
      if (!name_type || !name) return invalid;
      if (*name_type != 0) continue;
      auto bytes = name->rest();
      // A host name of more than 255 bytes is Invalid.
      if (bytes.empty() || bytes.size() > 255) return invalid;
      std::string host;
      host.reserve(bytes.size());
      for (auto c : bytes) {
        if (!valid_host_char(c)) return invalid;
        host.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      }
      return {SniStatus::Found, std::move(host)};
    }
    // A server_name list with no host_name entry ends the search, and later extensions are not
    // examined.
    return {SniStatus::NoName, {}};
  }
  return {SniStatus::NoName, {}};
}

}  // namespace

SniResult parse_client_hello_sni(std::span<const std::uint8_t> bytes, std::size_t max_hello) {
  // Gather the handshake bytes from as many records as the ClientHello
  // spans; only its header decides how many that is.
  std::vector<std::uint8_t> hs;
  std::size_t pos = 0;
  std::optional<std::size_t> want;  // 4 + the ClientHello length, once known
  while (!want || hs.size() < *want) {
    // Returning {} means NeedMore.
    if (bytes.size() - pos < 5) return {};
    const auto* h = bytes.data() + pos;
    // Only the major version byte is checked; any minor version passes.
    if (h[0] != kRecordHandshake || h[1] != 3) return {SniStatus::Invalid, {}};
    std::size_t len = (std::size_t{h[3]} << 8) | h[4];
    if (len == 0 || len > kMaxRecord) return {SniStatus::Invalid, {}};
    if (bytes.size() - pos - 5 < len) return {};
    hs.insert(hs.end(), h + 5, h + 5 + len);
    pos += 5 + len;
    // The 4-byte handshake header may itself be split. For example, records of 2 and then 300
    // bytes set want only after the second.
    if (!want && hs.size() >= 4) {
      if (hs[0] != kClientHello) return {SniStatus::Invalid, {}};
      std::size_t body = (std::size_t{hs[1]} << 16) | (std::size_t{hs[2]} << 8) | hs[3];
      // max_hello bounds how many bytes the loop will gather.
      if (body > max_hello) return {SniStatus::Invalid, {}};
      want = 4 + body;
    }
  }
  // The last record may carry bytes past the hello; *want trims them. For example, body 508 gives
  // want 512 and the subspan (4, 508).
  return parse_hello_body(std::span(hs).subspan(4, *want - 4));
}

}  // namespace orb::server
