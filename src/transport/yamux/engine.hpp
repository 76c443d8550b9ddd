// The yamux stream-multiplexing engine: many ordered byte streams over one
// connection, with per-stream flow control.
//
// Pure state machine: no clock, no sockets. The owner feeds the bytes read
// from the connection to input(), passes the time to tick(), and writes
// what take_output() hands out. Stream reads and writes go through the
// engine too, so every byte and every window is accounted in one place.
// Not thread-safe: the owner serialises all calls (the session holds one
// lock around it).
//
// Frame (big-endian, 12-byte header):
//   version u8 (0) | type u8 | flags u16 | stream id u32 | length u32 | data
// type: 0 data (length = payload size), 1 window update (length = window
// increment), 2 ping (length = opaque value, stream 0), 3 go-away (length =
// code: 0 normal, 1 protocol error, 2 internal error, stream 0).
// flags: 1 SYN (opens a stream / ping request), 2 ACK (accepts it / ping
// reply), 4 FIN (half-close), 8 RST (reset).
// Clients open odd stream ids, servers even ones. Each direction of a stream
// starts with a 256 KiB window; the receiver grants more with window
// updates, up to the configured maximum, once half the window is consumed.
//
// The connection is read straight into the engine's input chunks
// (input_space/input_commit); received data waits there, or in 16 KiB
// blocks for small pieces, until a stream reads it, so bytes are copied
// once on their way to the reader. Bounds: a peer may only make us buffer
// what we granted it (per stream window; the chunks holding it take at
// most about four times that) and at most `accept_backlog` streams nobody accepted yet; data
// beyond a window, a frame longer than the window or an unknown frame type
// end the session with a protocol error. Output is bounded by the owner:
// it stops feeding input while output_size() is above its limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

namespace orb::transport::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum FrameType : std::uint8_t { kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3 };
enum FrameFlags : std::uint16_t { kFlagSyn = 1, kFlagAck = 2, kFlagFin = 4, kFlagRst = 8 };
enum GoAwayCode : std::uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };

struct Header {
  std::uint8_t version = kVersion;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  bool operator==(const Header&) const = default;
};
void encode_header(std::uint8_t* out, const Header& h);
Header decode_header(const std::uint8_t* in);

enum class Role { client, server };

// Why a stream operation could not proceed.
enum class StreamStatus {
  ok,           // bytes were moved
  would_block,  // nothing to read yet / no send window: wait for on_stream
  eof,          // the peer half-closed and everything was read
  closed,       // this side closed the stream (or wrote after close_write)
  reset,        // the peer or a timeout reset the stream
  session_ended,
};

class Engine {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    Role role = Role::client;
    std::uint32_t max_stream_window = kInitialWindow;  // at least 256 KiB
    std::size_t accept_backlog = 256;
    Clock::duration open_timeout = std::chrono::seconds(75);  // zero: none
    Clock::duration close_timeout = std::chrono::minutes(5);  // zero: none
    std::size_t max_frame_payload = 64 * 1024;               // data frames we send
  };

  // What changed; called inside the engine's calls, so the owner's lock is
  // held. Handlers must not call back into the engine.
  class Observer {
   public:
    virtual ~Observer() = default;
    // Data, window, state of the stream changed: wake its readers and writers.
    virtual void on_stream(std::uint32_t id) = 0;
    // A stream waits in the accept queue.
    virtual void on_accept() = 0;
    // A reply to our ping `value` arrived.
    virtual void on_ping_reply(std::uint32_t value) = 0;
    // A diagnostic line.
    virtual void on_log(std::string_view line) = 0;
  };

  Engine(const Options& opts, Observer& observer);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- connection side
  // Consumes bytes read from the connection (any split). After a protocol
  // violation the session ends (error() says why) and a go-away frame is
  // queued; later input is ignored.
  void input(const std::uint8_t* data, std::size_t size);
  // The same without a copy: read up to space.size() bytes from the
  // connection into input_space(), then input_commit() what arrived. The
  // space stays valid and untouched by the engine until the commit (other
  // calls may come between); commit before asking for space again.
  std::span<std::uint8_t> input_space();
  void input_commit(std::size_t n);
  // Appends the pending output to `out` (swapped when `out` is empty, so
  // the two buffers trade places and keep their capacity).
  void take_output(std::vector<std::uint8_t>& out);
  std::size_t output_size() const { return out_.size(); }
  // Expires stream opens and closes that waited too long.
  void tick(Clock::time_point now);
  // Ends the session (connection lost or closed locally); every stream
  // reports session_ended.
  void end(Error why);
  bool ended() const { return static_cast<bool>(error_); }
  Error error() const { return error_; }

  // ---- session side
  // A new stream with a SYN queued; 0 when the session ended, the peer sent
  // go-away, or the stream ids ran out (error() / the reason in `why`).
  std::uint32_t open(Clock::time_point now, Error* why = nullptr);
  // Streams opened and not yet acknowledged by the peer.
  std::size_t unacknowledged() const { return unacked_; }
  // Takes the next stream from the accept queue (0 when empty) and queues
  // its acknowledgement.
  std::uint32_t accept();
  std::size_t accept_queue_size() const { return accept_q_.size(); }
  void ping(std::uint32_t value);
  // Refuses new streams from now on and tells the peer so.
  void go_away();
  bool remote_went_away() const { return remote_go_away_; }

  // ---- stream side (ids from open/accept)
  StreamStatus read(std::uint32_t id, std::uint8_t* buf, std::size_t size, std::size_t& n);
  // Queues up to `size` bytes as data frames, as far as the send window
  // allows; n is what was taken.
  StreamStatus write(std::uint32_t id, const std::uint8_t* data, std::size_t size, std::size_t& n);
  // Half-close: sends FIN; reading goes on.
  StreamStatus close_write(std::uint32_t id);
  // Full close by the user: FIN (unless sent), later reads and writes fail,
  // incoming data is dropped; the stream is forgotten once the peer closed
  // too or the close timeout passed.
  void close(std::uint32_t id, Clock::time_point now);
  // Sends RST and forgets the stream.
  void reset(std::uint32_t id);
  // A reader waiting on the stream lends its buffer: data that arrives
  // while nothing is buffered goes straight there. clear_read_target takes
  // the buffer back and says how many bytes it received. REQUIRES: the
  // buffer stays valid until then.
  void set_read_target(std::uint32_t id, std::uint8_t* buf, std::size_t size);
  std::size_t clear_read_target(std::uint32_t id);
  // Why a stream failed (open timeout, reset), if it did.
  Error stream_error(std::uint32_t id) const;

  std::size_t stream_count() const { return streams_.size(); }
  // Window we may still send on / the peer may still send on.
  std::uint32_t send_window(std::uint32_t id) const;
  std::uint32_t recv_window(std::uint32_t id) const;
  std::size_t buffered(std::uint32_t id) const;
  // Bytes of receive buffers in use (the input chunk included).
  std::size_t receive_memory() const;

 private:
  struct StreamState;
  struct Seg;
  class BufPool;
  struct Buf;
  StreamState* find(std::uint32_t id);
  const StreamState* find(std::uint32_t id) const;
  void put_header(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  void protocol_error(std::string why);
  void on_header();
  void finish_frame();
  void apply_flags(StreamState& s, std::uint16_t flags);
  void send_window_update(StreamState& s, std::uint16_t flags);
  void maybe_forget(std::uint32_t id);
  void forget(std::uint32_t id);
  void fail_stream(StreamState& s, Error why, bool send_rst);

  Options opts_;
  Observer& obs_;
  std::unique_ptr<BufPool> pool_;
  Buf* in_chunk_ = nullptr;  // the chunk input_space() hands out (one reference held)
  std::unordered_map<std::uint32_t, std::unique_ptr<StreamState>> streams_;
  std::deque<std::uint32_t> accept_q_;
  std::vector<std::uint8_t> out_;
  std::uint32_t next_id_;
  std::size_t unacked_ = 0;
  bool local_go_away_ = false, remote_go_away_ = false;
  Error error_;

  // Frame parser.
  std::uint8_t hdr_[kHeaderSize];
  std::size_t hdr_fill_ = 0;
  Header cur_{};
  bool in_payload_ = false;
  std::uint32_t payload_left_ = 0;
  StreamState* payload_to_ = nullptr;  // null: discard
};

}  // namespace orb::transport::yamux
