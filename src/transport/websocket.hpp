// WebSocket connections that carry a byte stream: the client handshake on
// an existing stream (a TCP connection, or TLS over one) and the server
// side that accepts the upgrade, both yielding an orb::Stream.
//
// Model
// - The client asks for "ws://" + host + "/~!qrx" with Origin "http://" +
//   host; the server accepts only that path. After the handshake, writes go
//   out as binary frames (at most 64 KiB of payload each, up to four of them
//   in one write of the inner stream); reads return the
//   payload of every data frame in order, whatever its type. A text frame is
//   just bytes here: peers send arbitrary binary data in text frames, which
//   is not valid UTF-8.
// - That is why framing is our own (websocket_frame.hpp) rather than
//   Beast's websocket::stream: Beast fails the connection on a text frame
//   that is not valid UTF-8 and has no option to turn that off. Beast still
//   parses the HTTP of the handshake (http_head.hpp), and keeping the frames
//   out of Beast's templates keeps this a cheap compile unit.
// - Pings are answered with pongs from the reading task; a close frame from
//   the peer is answered and ends reads with errs::eof().
// - close() is idempotent and returns at once: it sends a close frame and
//   waits for the peer's, in the background, for at most `close_timeout`,
//   then closes the inner stream. Without that bound a peer that never
//   answers would keep the connection forever.
// - One reading task and any number of writing tasks may use the stream at
//   once (writes are serialised, so frames never interleave). Deadlines go
//   to the inner stream.
#pragma once

#include <string>

#include "core/stream.hpp"

namespace orb::transport {

inline constexpr const char* kWebSocketPath = "/~!qrx";

struct WebSocketOptions {
  Duration close_timeout = 5s;
};

// Upgrades `inner` as a client; `host` is the URL's host ("host:port").
// On failure `inner` is left to the caller to close. Honours `ctx`.
asio::awaitable<Result<StreamPtr>> websocket_client(Context ctx, StreamPtr inner, std::string host,
                                                    WebSocketOptions opts = {});

// Accepts an upgrade on `inner` for the path "/~!qrx"; a request for another
// path is answered 404, a request that is not a valid upgrade 400, and
// fails. Honours `ctx`.
asio::awaitable<Result<StreamPtr>> websocket_server(Context ctx, StreamPtr inner, WebSocketOptions opts = {});

// The Sec-WebSocket-Accept value for a key.
std::string websocket_accept_key(const std::string& key);

}  // namespace orb::transport
