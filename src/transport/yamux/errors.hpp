// Errors a yamux session and its streams report; recognise them with `is`.
#pragma once

#include "core/error.hpp"

namespace orb::transport::yamux::errors {

// The peer broke the protocol (the session ended): "yamux protocol error".
const Error& protocol();
// The peer reset the stream: "stream reset".
const Error& stream_reset();
// The session was closed: "session shutdown".
const Error& session_shutdown();
// An opened stream was not acknowledged in time: "stream open timed out".
const Error& open_timeout();
// The peer sent go-away, so no new streams: "remote end is not accepting connections".
const Error& remote_go_away();
// All stream ids of this side were used: "streams exhausted".
const Error& streams_exhausted();
// The peer did not answer a keep-alive ping in time: "keepalive timeout".
const Error& keepalive_timeout();
// A write to the connection took too long: "connection write timeout".
const Error& write_timeout();

}  // namespace orb::transport::yamux::errors
