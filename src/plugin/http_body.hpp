// Reading an HTTP/1.1 message body piece by piece with Beast's parser fed
// by hand: used for request bodies by the serving core and for response
// bodies by the reverse proxies.
//
// The caller owns the connection, the read-ahead buffer and the parser
// (a `buffer_body` parser whose head is already parsed) and calls
// `pull_body` again and again: each call reads from the connection only as
// much as it needs for one piece, so the sender is held back by the pace of
// the caller. What is read past the body's end stays in the buffer for the
// next message on the connection.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/stream.hpp"

namespace orb::plugin {

// The size of one piece at most.
inline constexpr std::size_t kBodyPiece = 32 * 1024;

// The next piece of the body; an empty string once it is complete; an
// error when the connection breaks off or the body is malformed (the
// connection is then of no further use). `buf` and `p` belong to the
// caller, which keeps them alive across the await.
template <bool isRequest>
asio::awaitable<Result<std::string>> pull_body(
    StreamPtr conn, std::string* buf,
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>* p) {
  namespace bhttp = boost::beast::http;
  if (p->is_done()) co_return std::string();
  // A short body known in advance gets a buffer of its own size.
  std::size_t want = kBodyPiece;
  if (auto left = p->content_length_remaining(); left && *left > 0 && *left < want) want = *left;
  std::string chunk(want, '\0');
  auto& body = p->get().body();
  body.data = chunk.data();
  body.size = chunk.size();
  auto detach = [&] {
    body.data = nullptr;
    body.size = 0;
  };
  char tmp[16 * 1024];
  for (;;) {
    bool need_read = buf->empty();
    if (!need_read) {
      boost::system::error_code ec;
      auto n = p->put(asio::buffer(*buf), ec);
      buf->erase(0, n);
      if (ec == bhttp::error::need_more) {
        need_read = true;
      } else if (ec && ec != bhttp::error::need_buffer) {
        detach();
        co_return errorf("malformed body: %s", ec.message());
      }
    }
    std::size_t produced = chunk.size() - body.size;
    if (produced > 0 || p->is_done()) {
      detach();
      chunk.resize(produced);
      co_return chunk;  // empty exactly when the body is complete
    }
    if (!need_read) continue;
    auto r = co_await conn->read_some(asio::buffer(tmp));
    buf->append(tmp, r.n);
    if (r.n == 0 && r.err) {
      // A body that runs to the end of the connection ends cleanly there.
      boost::system::error_code ec;
      if (is(r.err, errs::eof())) p->put_eof(ec);
      detach();
      if (is(r.err, errs::eof()) && !ec && p->is_done()) co_return std::string();
      if (is(r.err, errs::eof())) co_return unexpected_eof();
      co_return r.err;
    }
  }
}

}  // namespace orb::plugin
