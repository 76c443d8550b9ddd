/*
 * Shared helpers for the routers. An accept loop starts one handler task per connection and backs
 * off on accept errors. Other helpers give a user connection's source and destination addresses,
 * set a read deadline without reporting failure, and build the text of a small complete HTTP
 * response.
 */
#include "server/vhost_common.hpp"

#include "core/format.hpp"
#include "core/log.hpp"

namespace orb::server {

asio::awaitable<Error> serve_listener(Context ctx, ListenerPtr listener, ConnHandler handle) {
  Duration pause = std::chrono::milliseconds(5);
  while (!ctx.done()) {
    auto conn = co_await listener->accept();
    if (!conn) {
      // A closed listener or a cancel ends the loop quietly; any other error pauses before the
      // next accept.
      if (ctx.done() || is(conn.error(), errs::closed()) || is_canceled(conn.error())) break;
      // Out of descriptors and the like: back off instead of spinning.
      log::warnf("accept on [%s] error: %v", listener->addr().address, conn.error());
      if (auto e = co_await sleep_for(ctx, pause)) break;
      // The pause doubles from 5 ms (10, 20, 40 ms, and so on) up to 1 s, and returns to 5 ms
      // after the next successful accept.
      pause = std::min<Duration>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    auto stream = *conn;
    spawn(stream->get_executor(), ctx, handle(ctx, stream));
  }
  co_return ctx.err();
}

UserConnInfo user_conn_info(const Stream& user) {
  UserConnInfo info;
  // An address that split_host_port cannot split leaves those fields at their defaults.
  if (auto src = split_host_port(user.remote_addr().address)) {
    info.src_addr = src->first;
    info.src_port = src->second;
  }
  if (auto dst = split_host_port(user.local_addr().address)) {
    info.dst_addr = dst->first;
    info.dst_port = dst->second;
  }
  return info;
}

void set_read_deadline(Stream& s, std::optional<TimePoint> t) { (void)s.set_read_deadline(t); }

std::string simple_response(int status, std::string_view reason, std::string_view body, bool close,
                            std::string_view extra_headers) {
  std::string out = format("HTTP/1.1 %d %s\r\n", status, reason);
  out += "Content-Type: text/html; charset=utf-8\r\n";
  // The length counts body bytes, so an empty body gives "Content-Length: 0".
  out += format("Content-Length: %d\r\n", body.size());
  if (close) out += "Connection: close\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace orb::server
