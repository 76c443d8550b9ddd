// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "plugin/socks5.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>

#include "core/format.hpp"
#include "layer/join.hpp"
#include "core/text.hpp"

namespace orb::plugin {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kAuthVersion = 1;
constexpr std::uint8_t kMethodNone = 0x00, kMethodUserPass = 0x02, kMethodNoAcceptable = 0xFF;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIPv4 = 1, kAtypDomain = 3, kAtypIPv6 = 4;
enum Reply : std::uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddressNotSupported = 8,
};

// Reads exactly n bytes or fails. A zero count returns an empty string at once without touching
// the stream, as happens for NMETHODS=0 or a zero-length domain.
asio::awaitable<Result<std::string>> read_n(StreamPtr s, std::size_t n) {
  std::string buf(n, '\0');
  if (n == 0) co_return buf;
  auto r = co_await read_full(s, asio::buffer(buf));
  if (r.err) co_return r.err;
  co_return buf;
}

// One byte as an unsigned value, so a length byte such as 0xFF yields 255 and not a negative
// number.
asio::awaitable<Result<std::uint8_t>> read_byte(StreamPtr s) {
  auto b = co_await read_n(s, 1);
  if (!b) co_return b.error();
  co_return static_cast<std::uint8_t>((*b)[0]);
}

// Maps a dial failure to the REP code sent to the client. The stream's own error code is checked
// first, and the deadline error is matched by identity. Anything unrecognised becomes general
// failure (1).
Reply reply_for(const Error& e) {
  auto ec = find_code(e);
  if (ec == boost::asio::error::connection_refused) return kConnectionRefused;
  if (ec == boost::asio::error::network_unreachable) return kNetworkUnreachable;
  if (ec == boost::asio::error::host_unreachable || ec == boost::asio::error::host_not_found ||
      ec == boost::asio::error::host_not_found_try_again || ec == boost::asio::error::timed_out ||
      is(e, errs::deadline_exceeded())) {
    return kHostUnreachable;
  }
  return kGeneralFailure;
}

// The reply with the address the target connection is bound to; all zeros
// (IPv4) when it is unknown, as RFC 1928 allows.
std::string make_reply(Reply rep, const Addr& bound) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(rep), 0};
  boost::asio::ip::address ip = boost::asio::ip::address_v4::any();
  std::uint16_t port = 0;
  if (auto hp = split_host_port(bound.address)) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(hp->first, ec);
    if (!ec) {
      ip = a.is_v6() && a.to_v6().is_v4_mapped() ? boost::asio::ip::address(boost::asio::ip::make_address_v4(
                                                       boost::asio::ip::v4_mapped, a.to_v6()))
                                                 : a;
      port = hp->second;
    }
  }
  if (ip.is_v4()) {
    out.push_back(static_cast<char>(kAtypIPv4));
    auto b = ip.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out.push_back(static_cast<char>(kAtypIPv6));
    auto b = ip.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // The port goes out big-endian: 8080 = 0x1F90 is sent as 0x1F then 0x90.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
  return out;
}

// Two bytes as a string. Replies are built into named locals before they
// are awaited on: g++ 12 mishandles some temporaries inside co_await
// expressions (braced strings fail to compile, a braced Addr was destroyed
// twice).
std::string two_bytes(std::uint8_t a, std::uint8_t b) {
  std::string s(2, '\0');
  s[0] = static_cast<char>(a);
  s[1] = static_cast<char>(b);
  return s;
}

asio::awaitable<Error> write_text(StreamPtr s, std::string data) {
  auto r = co_await s->write(asio::buffer(data));
  co_return r.err;
}

// Greeting and (when configured) authentication.
asio::awaitable<Error> negotiate(StreamPtr conn, Socks5Options opts) {
  auto ver = co_await read_byte(conn);
  if (!ver) co_return ver.error();
  if (*ver != kVersion) co_return errorf("socks5: unsupported version %d", int(*ver));
  auto n = co_await read_byte(conn);
  if (!n) co_return n.error();
  auto methods = co_await read_n(conn, *n);
  if (!methods) co_return methods.error();

  // Either field alone being set is enough to require method 0x02. A missing field is then
  // compared as empty.
  const bool need_auth = !opts.username.empty() || !opts.password.empty();
  const std::uint8_t want = need_auth ? kMethodUserPass : kMethodNone;
  // Only the single method this server wants is looked for among those the client offered. A
  // client that offers only 0x00 to a server with credentials gets 0xFF.
  if (methods->find(static_cast<char>(want)) == std::string::npos) {
    auto refusal = two_bytes(kVersion, kMethodNoAcceptable);
    // The write result is not checked here: the session ends with this error whether or not the
    // refusal reached the client.
    co_await write_text(conn, std::move(refusal));
    co_return errorf("socks5: no acceptable authentication method");
  }
  auto choice = two_bytes(kVersion, want);
  if (auto e = co_await write_text(conn, std::move(choice))) co_return e;
  if (!need_auth) co_return Error{};

  auto av = co_await read_byte(conn);
  if (!av) co_return av.error();
  if (*av != kAuthVersion) co_return errorf("socks5: unsupported auth version %d", int(*av));
  auto ulen = co_await read_byte(conn);
  if (!ulen) co_return ulen.error();
  auto user = co_await read_n(conn, *ulen);
  if (!user) co_return user.error();
  auto plen = co_await read_byte(conn);
  if (!plen) co_return plen.error();
  auto pass = co_await read_n(conn, *plen);
  if (!pass) co_return pass.error();
  // Both comparisons always run.
  const bool user_ok = ConstantTimeEqString(*user, opts.username);
  const bool pass_ok = ConstantTimeEqString(*pass, opts.password);
  const bool ok = user_ok && pass_ok;
  auto status = two_bytes(kAuthVersion, ok ? 0 : 1);
  auto e = co_await write_text(conn, std::move(status));
  // The failure status has already been written, so the client learns of the rejection before the
  // connection is closed.
  if (!ok) co_return errorf("socks5: user authentication failed");
  co_return e;
}

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

// The request; on a request this server refuses, the refusal is already sent.
asio::awaitable<Result<Target>> read_request(StreamPtr conn) {
  // VER, CMD, RSV, ATYP; the reserved byte at index 2 is read but not checked.
  auto head = co_await read_n(conn, 4);
  if (!head) co_return head.error();
  auto ver = static_cast<std::uint8_t>((*head)[0]);
  auto cmd = static_cast<std::uint8_t>((*head)[1]);
  auto atyp = static_cast<std::uint8_t>((*head)[3]);
  if (ver != kVersion) co_return errorf("socks5: unsupported version %d", int(ver));
  Target t;
  switch (atyp) {
    case kAtypIPv4: {
      auto a = co_await read_n(conn, 4);
      if (!a) co_return a.error();
      boost::asio::ip::address_v4::bytes_type b;
      // read_n returned exactly 4 bytes, so the copy fills the whole array. The IPv6 case does the
      // same with 16.
      std::copy(a->begin(), a->end(), b.begin());
      t.host = boost::asio::ip::address_v4(b).to_string();
      break;
    }
    case kAtypIPv6: {
      auto a = co_await read_n(conn, 16);
      if (!a) co_return a.error();
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(a->begin(), a->end(), b.begin());
      t.host = boost::asio::ip::address_v6(b).to_string();
      break;
    }
    case kAtypDomain: {
      auto n = co_await read_byte(conn);
      if (!n) co_return n.error();
      auto a = co_await read_n(conn, *n);
      if (!a) co_return a.error();
      // A zero-length name leaves the host empty; it is refused below with host unreachable.
      t.host = *a;
      break;
    }
    default:
      auto refusal = make_reply(kAddressNotSupported, Addr{});
      co_await write_text(conn, std::move(refusal));
      co_return errorf("socks5: unsupported address type %d", int(atyp));
  }
  // The port is read even when the command will be refused, so every refusal follows a fully
  // consumed request.
  auto p = co_await read_n(conn, 2);
  if (!p) co_return p.error();
  // Big-endian: the bytes 0x01 0xBB give 443.
  t.port = static_cast<std::uint16_t>((static_cast<std::uint8_t>((*p)[0]) << 8) | static_cast<std::uint8_t>((*p)[1]));
  if (cmd != kCmdConnect) {
    auto refusal = make_reply(kCommandNotSupported, Addr{});
    co_await write_text(conn, std::move(refusal));
    co_return errorf("socks5: unsupported command %d", int(cmd));
  }
  if (t.host.empty()) {
    auto refusal = make_reply(kHostUnreachable, Addr{});
    co_await write_text(conn, std::move(refusal));
    co_return errorf("socks5: empty target host");
  }
  co_return t;
}

}  // namespace

asio::awaitable<Error> ServeSocks5(Context ctx, StreamPtr conn, Socks5Options opts) {
  // A deadline on the connection bounds a client that stalls mid-handshake;
  // streams without deadlines rely on the remote side closing.
  (void)conn->set_deadline(SteadyClock::now() + opts.handshake_timeout);
  // Every failure before the copy phase closes the connection here, even though the plugin closes
  // it again afterwards.
  if (auto e = co_await negotiate(conn, opts)) {
    conn->close();
    co_return e;
  }
  auto target = co_await read_request(conn);
  if (!target) {
    conn->close();
    co_return target.error();
  }
  auto dial_ctx = ctx.with_timeout(opts.dial_timeout);
  // Initialised only because the Result needs some value. Both branches below overwrite it, with
  // the configured dialer taking precedence over plain TCP.
  Result<StreamPtr> remote = errs::closed();
  if (opts.dial) remote = co_await opts.dial(dial_ctx, target->host, target->port);
  else remote = co_await dial_tcp(dial_ctx, target->host, target->port);
  if (!remote) {
    // The REP code comes from reply_for, e.g. a refused TCP connect becomes 5. The bound address
    // is left at zeros because no connection exists.
    auto refusal = make_reply(reply_for(remote.error()), Addr{});
    co_await write_text(conn, std::move(refusal));
    conn->close();
    co_return errorf("socks5: connect to %s: %w", join_host_port(target->host, target->port), remote.error());
  }
  StreamPtr out = *remote;
  // BND.ADDR/BND.PORT report the local end of the outgoing connection.
  auto success = make_reply(kSucceeded, out->local_addr());
  if (auto e = co_await write_text(conn, std::move(success))) {
    out->close();
    conn->close();
    co_return e;
  }
  (void)conn->set_deadline(std::nullopt);
  // The handshake deadline was cleared just above, so the handshake timeout no longer bounds the
  // copy phase.
  co_await layer::JoinStreams(conn, out);
  co_return Error{};
}

}  // namespace orb::plugin
