/*
 * Implements the yamux engine: frame header coding, the receive-buffer pool, per-stream state and
 * the engine's handlers. Incoming bytes land in a pooled input chunk. input_commit parses 12-byte
 * headers out of it, on_header checks each frame and picks its stream, and deliver hands the
 * payload to that stream's reader buffer or its segment queue. Reads drain the queue with take and
 * return window through send_window_update. Writes, closes and control replies are appended as
 * frames to out_. Streams leave the map through forget, which maybe_forget, tick, close, reset and
 * the destructor call.
 */
#include "transport/yamux/engine.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/format.hpp"
#include "transport/yamux/errors.hpp"

namespace orb::transport::yamux {

// Writes h into 12 bytes at p: version and type, then flags, stream id and length big-endian. The
// loops emit the top byte first, so stream id 0x00000103 becomes 00 00 01 03.
void encode_header(std::uint8_t* p, const Header& h) {
  p[0] = h.version;
  p[1] = h.type;
  p[2] = static_cast<std::uint8_t>(h.flags >> 8);
  p[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
}

Header decode_header(const std::uint8_t* p) {
  auto be32 = [](const std::uint8_t* q) {
    return (std::uint32_t{q[0]} << 24) | (std::uint32_t{q[1]} << 16) | (std::uint32_t{q[2]} << 8) | q[3];
  };
  Header h;
  h.version = p[0];
  h.type = p[1];
  h.flags = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  h.stream_id = be32(p + 4);
  h.length = be32(p + 8);
  return h;
}

namespace errors {
// Each error is built on the first call and the same object is returned afterwards.
const Error& protocol() {
  static const Error e = make_error("yamux protocol error");
  return e;
}
const Error& stream_reset() {
  static const Error e = make_error("stream reset");
  return e;
}
const Error& session_shutdown() {
  static const Error e = make_error("session shutdown");
  return e;
}
const Error& open_timeout() {
  static const Error e = make_error("stream open timed out");
  return e;
}
const Error& remote_go_away() {
  static const Error e = make_error("remote end is not accepting connections");
  return e;
}
const Error& streams_exhausted() {
  static const Error e = make_error("streams exhausted");
  return e;
}
const Error& keepalive_timeout() {
  static const Error e = make_error("keepalive timeout");
  return e;
}
const Error& write_timeout() {
  static const Error e = make_error("connection write timeout");
  return e;
}
}  // namespace errors

// Received bytes live in counted buffers of two kinds. The connection is
// read into 128 KiB input chunks; a payload piece of at least kMinShare bytes
// stays where it landed and the stream's queue points into the chunk, so
// it is copied once more only into the reader's buffer. Smaller pieces are
// copied into 16 KiB blocks the stream owns, so a few stray bytes never pin
// a whole chunk. Every shared piece keeps at least kMinShare bytes (a
// shorter rest left by a partial read moves into blocks), so the memory
// held is at most about four times the bytes buffered. Free buffers and queue
// entries are kept on free lists, so a busy session reuses warm memory
// instead of allocating, and an idle stream holds nothing.
struct Engine::Buf {
  static constexpr std::uint32_t kChunk = 128 * 1024;
  static constexpr std::uint32_t kBlock = 16 * 1024 - 16;
  // Pieces at least this long stay in their chunk; shorter ones (and
  // rests) are copied into blocks.
  static constexpr std::uint32_t kMinShare = 32 * 1024;
  Buf* next = nullptr;
  // Holders of this buffer: the engine's in_chunk_ and each Seg pointing into it. BufPool::unref
  // recycles the buffer when the count reaches zero.
  std::uint32_t refs = 0;
  bool block = false;
  // The payload follows the header directly, because BufPool::get allocates sizeof(Buf) plus the
  // capacity as one block.
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  std::uint32_t cap() const { return block ? kBlock : kChunk; }
};


// A piece of a stream's received data: [begin, end) of a buffer.
struct Engine::Seg {
  Seg* next = nullptr;
  Buf* buf = nullptr;
  std::uint32_t begin = 0, end = 0;
};

// Owns the free lists of blocks, chunks and segments, and counts the receive memory handed out.
// Every Buf is created and released through it.
class Engine::BufPool {
 public:
  // Free buffers kept for reuse (8 MiB of blocks, 8 MiB of chunks); more
  // are returned to the heap.
  static constexpr std::size_t kKeepBlocks = 512, kKeepChunks = 64, kKeepSegs = 4096;
  ~BufPool() {
    for (Buf* l : {blocks_, chunks_})
      while (l) {
        Buf* b = l;
        l = b->next;
        b->~Buf();
        ::operator delete(b);
      }
    while (segs_) {
      Seg* g = segs_;
      segs_ = g->next;
      delete g;
    }
  }
  // Pops a free buffer of the requested kind, or allocates header and data together with placement
  // new. The caller gets one reference, and the full capacity counts as in use however little gets
  // filled.
  Buf* get(bool block) {
    Buf*& list = block ? blocks_ : chunks_;
    Buf* b = list;
    if (b) {
      list = b->next;
      --(block ? nblocks_ : nchunks_);
    } else {
      void* mem = ::operator new(sizeof(Buf) + (block ? Buf::kBlock : Buf::kChunk));
      b = new (mem) Buf;
      b->block = block;
    }
    b->next = nullptr;
    b->refs = 1;
    in_use_ += b->cap();
    return b;
  }
  // Drops one reference. At zero the buffer leaves the in-use count and goes back to its free
  // list, or to the heap when that list already holds its limit.
  void unref(Buf* b) {
    if (--b->refs > 0) return;
    in_use_ -= b->cap();
    std::size_t& n = b->block ? nblocks_ : nchunks_;
    if (n >= (b->block ? kKeepBlocks : kKeepChunks)) {
      b->~Buf();
      ::operator delete(b);
      return;
    }
    Buf*& list = b->block ? blocks_ : chunks_;
    b->next = list;
    list = b;
    ++n;
  }
  Seg* seg() {
    Seg* g = segs_;
    if (g) {
      segs_ = g->next;
      --nsegs_;
      *g = Seg{};
    } else {
      g = new Seg;
    }
    return g;
  }
  // Also releases the segment's buffer reference, so callers never unref it separately.
  void put(Seg* g) {
    if (g->buf) unref(g->buf);
    if (nsegs_ >= kKeepSegs) {
      delete g;
      return;
    }
    g->next = segs_;
    segs_ = g;
    ++nsegs_;
  }

  std::size_t in_use() const { return in_use_; }

 private:
  std::size_t in_use_ = 0;
  Buf *blocks_ = nullptr, *chunks_ = nullptr;
  Seg* segs_ = nullptr;
  std::size_t nblocks_ = 0, nchunks_ = 0, nsegs_ = 0;
};

// Per-stream bookkeeping: windows in both directions, close and reset flags, the timeout deadline,
// and received bytes as a queue of Segs totalling size bytes.
struct Engine::StreamState {
  explicit StreamState(std::uint32_t i) : id(i) {}

  std::uint32_t id;
  bool acked = false;       // our open was acknowledged (or the peer opened it)
  bool opened_here = false;
  bool local_fin = false, remote_fin = false, user_closed = false, reset = false;
  // 64 bits, so adding a window increment cannot wrap; on_header still caps the value at
  // UINT32_MAX.
  std::uint64_t send_window = kInitialWindow;
  // Bytes the peer may still send. Data frames subtract from it and send_window_update adds to it.
  std::uint32_t recv_window = kInitialWindow;
  Engine::Clock::time_point deadline{};  // open or close deadline; epoch: none
  Error err;

  Seg *head = nullptr, *tail = nullptr;
  std::size_t size = 0;
  // A reader's buffer, filled straight from the input while nothing is
  // buffered (saves keeping the bytes for a later read).
  std::uint8_t* target = nullptr;
  std::size_t target_size = 0, target_filled = 0;
  bool delivered = false;  // this frame put bytes into the target

  // Takes n payload bytes at `off` in the input chunk `src`.
  void deliver(BufPool& pool, Buf* src, std::uint32_t off, std::size_t n) {
    // Bytes may go straight to the reader only while nothing is queued, or they would overtake
    // queued bytes. Example: 40 KiB arrive with 10 KiB of target left. 10 KiB are copied into the
    // target, and the other 30 KiB, being under kMinShare, are copied into blocks.
    if (target && size == 0 && target_filled < target_size) {
      std::size_t k = std::min(n, target_size - target_filled);
      std::memcpy(target + target_filled, src->data() + off, k);
      target_filled += k;
      delivered = true;
      off += static_cast<std::uint32_t>(k);
      n -= k;
    }
    if (n == 0) return;
    if (n < Buf::kMinShare) return append(pool, src->data() + off, n);
    // The segment points into the input chunk and holds its own reference, which keeps input_space
    // from reusing that chunk.
    Seg* g = pool.seg();
    g->buf = src;
    ++src->refs;
    g->begin = off;
    g->end = off + static_cast<std::uint32_t>(n);
    link(g);
    size += n;
  }

  void link(Seg* g) {
    (tail ? tail->next : head) = g;
    tail = g;
  }

  void append(BufPool& pool, const std::uint8_t* p, std::size_t n) {
    size += n;
    while (n > 0) {
      // A new block is started when the queue is empty, when the last piece lies in a shared chunk
      // (never written into), or when the last block is full.
      if (!tail || !tail->buf->block || tail->end == Buf::kBlock) {
        Seg* g = pool.seg();
        g->buf = pool.get(true);
        link(g);
      }
      std::size_t k = std::min<std::size_t>(n, Buf::kBlock - tail->end);
      std::memcpy(tail->buf->data() + tail->end, p, k);
      tail->end += static_cast<std::uint32_t>(k);
      p += k;
      n -= k;
    }
  }

  // Copies up to n bytes from the front of the queue into out, returns each emptied segment to the
  // pool, and returns the count copied.
  std::size_t take(BufPool& pool, std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n && head) {
      std::size_t k = std::min<std::size_t>(n - done, head->end - head->begin);
      std::memcpy(out + done, head->buf->data() + head->begin, k);
      head->begin += static_cast<std::uint32_t>(k);
      done += k;
      if (head->begin == head->end) {
        Seg* g = head;
        head = g->next;
        if (!head) tail = nullptr;
        pool.put(g);
      }
    }
    size -= done;
    // A short rest of a shared piece moves into blocks of its own, so it
    // does not hold the whole chunk.
    if (head && !head->buf->block && head->end - head->begin < Buf::kMinShare) {
      // The rest is re-copied into an empty queue so that append starts fresh blocks. The later
      // segments are then hung after the new blocks and tail is restored, unless old was the only
      // segment.
      Seg* old = head;
      Seg* rest = old->next;
      Seg* last = tail == old ? nullptr : tail;
      // append adds to size, but these bytes are already counted, so size is put back afterwards.
      const std::size_t keep = size;
      head = tail = nullptr;
      append(pool, old->buf->data() + old->begin, old->end - old->begin);
      size = keep;
      if (rest) {
        tail->next = rest;
        tail = last;
      }
      pool.put(old);
    }
    return done;
  }

  // Drops the reader's buffer and every queued piece, returning their buffer references to the
  // pool.
  void release(BufPool& pool) {
    target = nullptr;
    target_size = target_filled = 0;
    while (head) {
      Seg* g = head;
      head = g->next;
      pool.put(g);
    }
    tail = nullptr;
    size = 0;
  }
};

// Client ids start at 1 and server ids at 2, and both step by 2, which gives the odd/even split
// on_header checks.
Engine::Engine(const Options& opts, Observer& observer)
    : opts_(opts), obs_(observer), pool_(std::make_unique<BufPool>()), next_id_(opts.role == Role::client ? 1 : 2) {
  // A maximum below the initial window is raised to it, so send_window_update never has to shrink
  // what the peer was promised.
  opts_.max_stream_window = std::max(opts_.max_stream_window, kInitialWindow);
  // A zero frame payload would make write loop without progress, so it becomes 64 KiB.
  if (opts_.max_frame_payload == 0) opts_.max_frame_payload = 64 * 1024;
}

// References are returned here, before pool_ (destroyed after this body) frees its lists.
Engine::~Engine() {
  for (auto& [id, st] : streams_) st->release(*pool_);
  if (in_chunk_) pool_->unref(in_chunk_);
}

void Engine::forget(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->release(*pool_);
  streams_.erase(it);
}

Engine::StreamState* Engine::find(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}
const Engine::StreamState* Engine::find(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Engine::put_header(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  std::uint8_t h[kHeaderSize];
  encode_header(h, Header{kVersion, type, flags, id, length});
  out_.insert(out_.end(), h, h + kHeaderSize);
}

void Engine::take_output(std::vector<std::uint8_t>& out) {
  if (out.empty()) {
    out.swap(out_);
  } else {
    out.insert(out.end(), out_.begin(), out_.end());
    out_.clear();
  }
}

// Only the first reason is kept. Every stream and the accept waiters are woken so they see the
// end.
void Engine::end(Error why) {
  if (error_) return;
  error_ = why ? why : errors::session_shutdown();
  for (auto& [id, s] : streams_) obs_.on_stream(id);
  obs_.on_accept();
}

// Queues a go-away with the protocol-error code and stops payload parsing. The input loops then
// stop because error_ is set.
void Engine::protocol_error(std::string why) {
  if (error_) return;
  obs_.on_log(format("[ERR] yamux: protocol error: %s", why));
  put_header(kTypeGoAway, 0, 0, kGoAwayProtocolError);
  in_payload_ = false;
  end(wrap(format("yamux protocol error: %s", why), errors::protocol()));
}

std::span<std::uint8_t> Engine::input_space() {
  // The chunk is reused while no stream holds a piece of it.
  if (in_chunk_ && in_chunk_->refs > 1) {
    pool_->unref(in_chunk_);
    in_chunk_ = nullptr;
  }
  if (!in_chunk_) in_chunk_ = pool_->get(false);
  return {in_chunk_->data(), in_chunk_->cap()};
}

// Parses the n bytes just read into the start of in_chunk_. A header may be split across commits:
// its bytes gather in hdr_, with hdr_fill_ counting them. Payload bytes go to the stream directly
// from their offset in the chunk.
void Engine::input_commit(std::size_t n) {
  if (!in_chunk_) return;
  n = std::min<std::size_t>(n, in_chunk_->cap());
  Buf* c = in_chunk_;
  std::uint32_t off = 0;
  while (n > 0 && !error_) {
    if (in_payload_) {
      std::size_t k = std::min<std::size_t>(n, payload_left_);
      // With payload_to_ null the bytes are skipped, which discards them.
      if (payload_to_) payload_to_->deliver(*pool_, c, off, k);
      off += static_cast<std::uint32_t>(k);
      n -= k;
      payload_left_ -= static_cast<std::uint32_t>(k);
      if (payload_left_ == 0) finish_frame();
      continue;
    }
    std::size_t k = std::min(n, kHeaderSize - hdr_fill_);
    std::memcpy(hdr_ + hdr_fill_, c->data() + off, k);
    hdr_fill_ += k;
    off += static_cast<std::uint32_t>(k);
    n -= k;
    if (hdr_fill_ < kHeaderSize) break;
    hdr_fill_ = 0;
    cur_ = decode_header(hdr_);
    on_header();
  }
}

// Copying variant: fills the input chunk and commits piece by piece, so any length fits through
// one chunk's capacity at a time.
void Engine::input(const std::uint8_t* p, std::size_t n) {
  while (n > 0 && !error_) {
    auto space = input_space();
    std::size_t k = std::min(n, space.size());
    std::memcpy(space.data(), p, k);
    input_commit(k);
    p += k;
    n -= k;
  }
}

void Engine::on_header() {
  const Header& h = cur_;
  if (h.version != kVersion) return protocol_error(format("invalid protocol version %d", h.version));
  switch (h.type) {
    case kTypePing:
      // A ping request is answered with an ACK that echoes its opaque value; a reply goes to the
      // observer.
      if (h.flags & kFlagSyn) {
        put_header(kTypePing, kFlagAck, 0, h.length);
      } else if (h.flags & kFlagAck) {
        obs_.on_ping_reply(h.length);
      }
      return;
    case kTypeGoAway:
      // A normal go-away only makes later open() calls fail. Any other code ends the session.
      if (h.length == kGoAwayNormal) {
        remote_go_away_ = true;
        obs_.on_log("[INFO] yamux: peer sent go-away");
        return;
      }
      obs_.on_log(format("[ERR] yamux: peer sent go-away with code %d", h.length));
      end(make_error(format("peer ended the session (go-away code %d)", h.length)));
      return;
    case kTypeData:
    case kTypeWindowUpdate:
      break;
    default:
      return protocol_error(format("unknown frame type %d", h.type));
  }

  const bool data = h.type == kTypeData;
  StreamState* s = nullptr;
  bool discard = false;
  if (h.flags & kFlagSyn) {
    // A client accepts even ids from the peer and a server odd ones. Id 0 is never a stream.
    const std::uint32_t parity = opts_.role == Role::client ? 0 : 1;  // ids the peer may open
    if (h.stream_id == 0 || (h.stream_id & 1) != parity)
      return protocol_error(format("stream %d opened with the wrong parity", h.stream_id));
    if (find(h.stream_id)) return protocol_error(format("duplicate stream %d", h.stream_id));
    // A refused stream gets an RST at once. discard skips the frame's payload without any window
    // check.
    if (local_go_away_ || accept_q_.size() >= opts_.accept_backlog) {
      if (!local_go_away_) obs_.on_log("[WARN] yamux: accept backlog exceeded, resetting stream");
      put_header(kTypeWindowUpdate, kFlagRst, h.stream_id, 0);
      discard = true;
    } else {
      auto st = std::make_unique<StreamState>(h.stream_id);
      st->acked = true;
      s = st.get();
      streams_.emplace(h.stream_id, std::move(st));
      accept_q_.push_back(h.stream_id);
      obs_.on_accept();
    }
  } else {
    s = find(h.stream_id);
  }

  // The first ACK on a stream we opened ends its open timeout and removes it from unacked_.
  if (s && (h.flags & kFlagAck) && !s->acked) {
    s->acked = true;
    s->deadline = {};
    --unacked_;
  }

  if (!data) {
    if (s) {
      // Every window-update frame, including SYN, ACK, FIN and RST ones, adds its length to the
      // send window.
      s->send_window = std::min<std::uint64_t>(s->send_window + h.length, UINT32_MAX);
      apply_flags(*s, h.flags);
      obs_.on_stream(h.stream_id);
    }
    return;
  }

  if (s && !discard) {
    // Example: with recv_window at 100 KiB, a 120 KiB frame ends the session, while a 100 KiB
    // frame leaves the window at 0.
    if (h.length > s->recv_window)
      return protocol_error(format("stream %d sent %d bytes, window is %d", h.stream_id, h.length, s->recv_window));
    s->recv_window -= h.length;
  }
  // Data for a stream that is gone (reset, or closed here) is read and
  // dropped: it may have been in flight when the stream ended.
  payload_to_ = (s && !discard && !s->user_closed && !s->reset) ? s : nullptr;
  payload_left_ = h.length;
  // A zero-length data frame completes at once, so its flags, such as FIN, still apply.
  in_payload_ = h.length > 0;
  if (!in_payload_) finish_frame();
}

// Runs when a data frame's payload is fully consumed, or when the frame had none.
void Engine::finish_frame() {
  in_payload_ = false;
  payload_to_ = nullptr;
  if (StreamState* s = find(cur_.stream_id)) {
    if (s->delivered) {
      s->delivered = false;
      // Bytes that went into the target were consumed at once, so window is granted here as read()
      // would. After a FIN no more data comes, so no grant is sent.
      if (!s->remote_fin && !(cur_.flags & kFlagFin)) send_window_update(*s, 0);
    }
    apply_flags(*s, cur_.flags);
    // apply_flags may have forgotten the stream, so it is looked up again before waking it.
    if (find(cur_.stream_id)) obs_.on_stream(cur_.stream_id);
  }
}

void Engine::apply_flags(StreamState& s, std::uint16_t flags) {
  const std::uint32_t id = s.id;
  // RST wins, so a frame carrying both RST and FIN counts as a reset.
  if (flags & kFlagRst) {
    fail_stream(s, errors::stream_reset(), false);
    return;
  }
  if (flags & kFlagFin) {
    s.remote_fin = true;
    obs_.on_stream(id);
    maybe_forget(id);
  }
}

// Keeps the first reason, settles an unacknowledged open, drops buffered data and wakes waiters.
// The stream stays mapped, so read and write report reset, until the user closes or resets it.
void Engine::fail_stream(StreamState& s, Error why, bool send_rst) {
  if (!s.reset) {
    s.reset = true;
    s.err = std::move(why);
    if (send_rst) put_header(kTypeWindowUpdate, kFlagRst, s.id, 0);
  }
  if (!s.acked) {
    s.acked = true;
    --unacked_;
  }
  s.release(*pool_);
  s.deadline = {};
  obs_.on_stream(s.id);
  maybe_forget(s.id);
}

// Only streams the user closed are dropped, and only once the peer has sent FIN or RST; others
// wait for that or for the close deadline.
void Engine::maybe_forget(std::uint32_t id) {
  StreamState* s = find(id);
  if (!s || !s->user_closed) return;
  if (s->reset || s->remote_fin) {
    if (!s->acked) --unacked_;
    forget(id);
  }
}

// Grants enough that buffered bytes plus outstanding window reach max_stream_window. Without flags
// the grant goes out only once it is at least half the maximum. Example: with a 256 KiB maximum,
// 156 KiB received and all read give delta 156 KiB, which is sent. With 56 KiB still buffered,
// delta is 100 KiB, under 128 KiB, so nothing is sent yet. SYN or ACK frames go out even with
// delta 0.
void Engine::send_window_update(StreamState& s, std::uint16_t flags) {
  const std::int64_t max = opts_.max_stream_window;
  std::int64_t delta = max - static_cast<std::int64_t>(s.size) - static_cast<std::int64_t>(s.recv_window);
  if (delta < 0) delta = 0;
  if (flags == 0 && delta < max / 2) return;
  s.recv_window += static_cast<std::uint32_t>(delta);
  put_header(kTypeWindowUpdate, flags, s.id, static_cast<std::uint32_t>(delta));
}

// Due ids are collected first, because fail_stream and forget erase from streams_ and would break
// the iteration.
void Engine::tick(Clock::time_point now) {
  std::vector<std::uint32_t> due;
  for (auto& [id, s] : streams_)
    if (s->deadline != Clock::time_point{} && now >= s->deadline) due.push_back(id);
  for (std::uint32_t id : due) {
    StreamState* s = find(id);
    if (!s) continue;
    // An open not acknowledged in time is reset and kept with its error. A closed stream the peer
    // never finished is reset and dropped. Any other deadline is just cleared.
    if (!s->acked) {
      obs_.on_log(format("[ERR] yamux: stream %d was not acknowledged in time, resetting it", id));
      fail_stream(*s, errors::open_timeout(), true);
    } else if (s->user_closed) {
      obs_.on_log(format("[WARN] yamux: stream %d was not closed by the peer in time, resetting it", id));
      put_header(kTypeWindowUpdate, kFlagRst, id, 0);
      forget(id);
    } else {
      s->deadline = {};
    }
  }
}

// next_id_ above UINT32_MAX - 2 means a further step of 2 could wrap. So 4294967293 is still
// handed out, and the 4294967295 that follows is refused.
std::uint32_t Engine::open(Clock::time_point now, Error* why) {
  Error e;
  if (error_) {
    e = error_;
  } else if (remote_go_away_) {
    e = errors::remote_go_away();
  } else if (next_id_ > UINT32_MAX - 2) {
    e = errors::streams_exhausted();
  }
  if (e) {
    if (why) *why = e;
    return 0;
  }
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  auto st = std::make_unique<StreamState>(id);
  st->opened_here = true;
  if (opts_.open_timeout.count() > 0) st->deadline = now + opts_.open_timeout;
  ++unacked_;
  // The SYN frame is a window update that also grants any window above the initial 256 KiB, up to
  // max_stream_window.
  send_window_update(*st, kFlagSyn);
  streams_.emplace(id, std::move(st));
  return id;
}

// Skips queued ids whose streams are gone. A stream already reset is returned without an ACK, so
// its reader sees reset.
std::uint32_t Engine::accept() {
  while (!accept_q_.empty()) {
    std::uint32_t id = accept_q_.front();
    accept_q_.pop_front();
    StreamState* s = find(id);
    if (!s) continue;
    if (!s->reset) send_window_update(*s, kFlagAck);
    return id;
  }
  return 0;
}

void Engine::ping(std::uint32_t value) {
  if (!error_) put_header(kTypePing, kFlagSyn, 0, value);
}

// Sent at most once; afterwards on_header answers each new stream from the peer with RST.
void Engine::go_away() {
  if (error_ || local_go_away_) return;
  local_go_away_ = true;
  put_header(kTypeGoAway, 0, 0, kGoAwayNormal);
}

// Buffered data is returned even after FIN or session end, so eof and session_ended come only once
// the queue is empty.
StreamStatus Engine::read(std::uint32_t id, std::uint8_t* buf, std::size_t size, std::size_t& n) {
  n = 0;
  StreamState* s = find(id);
  if (!s) return error_ ? StreamStatus::session_ended : StreamStatus::closed;
  if (s->user_closed) return StreamStatus::closed;
  if (s->reset) return StreamStatus::reset;
  if (s->size > 0) {
    n = s->take(*pool_, buf, size);
    if (!error_ && !s->remote_fin) send_window_update(*s, 0);
    return StreamStatus::ok;
  }
  if (s->remote_fin) return StreamStatus::eof;
  if (error_) return StreamStatus::session_ended;
  return StreamStatus::would_block;
}

// Example: 150 KiB with a 100 KiB window and 64 KiB frames queues frames of 64 and 36 KiB and sets
// n to 100 KiB.
StreamStatus Engine::write(std::uint32_t id, const std::uint8_t* data, std::size_t size, std::size_t& n) {
  n = 0;
  StreamState* s = find(id);
  if (error_) return StreamStatus::session_ended;
  if (!s) return StreamStatus::closed;
  if (s->reset) return StreamStatus::reset;
  if (s->user_closed || s->local_fin) return StreamStatus::closed;
  if (s->send_window == 0) return StreamStatus::would_block;
  std::size_t budget = std::min<std::uint64_t>(size, s->send_window);
  while (n < budget) {
    std::size_t k = std::min(budget - n, opts_.max_frame_payload);
    put_header(kTypeData, 0, id, static_cast<std::uint32_t>(k));
    out_.insert(out_.end(), data + n, data + n + k);
    n += k;
  }
  s->send_window -= n;
  return StreamStatus::ok;
}

// FIN travels as a zero-length window update and is sent once; repeated calls just return ok.
StreamStatus Engine::close_write(std::uint32_t id) {
  StreamState* s = find(id);
  if (error_) return StreamStatus::session_ended;
  if (!s) return StreamStatus::closed;
  if (s->reset) return StreamStatus::reset;
  if (!s->local_fin) {
    s->local_fin = true;
    put_header(kTypeWindowUpdate, kFlagFin, id, 0);
  }
  return StreamStatus::ok;
}

// An acknowledged stream gets a close deadline for tick, while an unacknowledged one keeps its
// open deadline. Once the session has ended the stream is forgotten at once, since no reply can
// come.
void Engine::close(std::uint32_t id, Clock::time_point now) {
  StreamState* s = find(id);
  if (!s || s->user_closed) return;
  s->user_closed = true;
  s->release(*pool_);
  if (!error_ && !s->reset && !s->local_fin) {
    s->local_fin = true;
    put_header(kTypeWindowUpdate, kFlagFin, id, 0);
  }
  if (s->acked) s->deadline = opts_.close_timeout.count() > 0 ? now + opts_.close_timeout : Clock::time_point{};
  obs_.on_stream(id);
  if (error_) {
    if (!s->acked) --unacked_;
    forget(id);
    return;
  }
  maybe_forget(id);
}

// No RST is sent if the session ended or the stream is already reset, but the stream is dropped
// either way.
void Engine::reset(std::uint32_t id) {
  StreamState* s = find(id);
  if (!s) return;
  if (!error_ && !s->reset) put_header(kTypeWindowUpdate, kFlagRst, id, 0);
  if (!s->acked) --unacked_;
  forget(id);
  obs_.on_stream(id);
}

void Engine::set_read_target(std::uint32_t id, std::uint8_t* buf, std::size_t size) {
  if (StreamState* s = find(id)) {
    s->target = buf;
    s->target_size = size;
    s->target_filled = 0;
  }
}

// These bytes never entered the queue, so size and buffered() do not count them.
std::size_t Engine::clear_read_target(std::uint32_t id) {
  StreamState* s = find(id);
  if (!s) return 0;
  std::size_t n = s->target_filled;
  s->target = nullptr;
  s->target_size = s->target_filled = 0;
  return n;
}

Error Engine::stream_error(std::uint32_t id) const {
  const StreamState* s = find(id);
  return s ? s->err : Error{};
}

std::uint32_t Engine::send_window(std::uint32_t id) const {
  const StreamState* s = find(id);
  return s ? static_cast<std::uint32_t>(s->send_window) : 0;
}
std::uint32_t Engine::recv_window(std::uint32_t id) const {
  const StreamState* s = find(id);
  return s ? s->recv_window : 0;
}
// Capacity of every buffer handed out, queued or shared or the input chunk, not the bytes actually
// stored.
std::size_t Engine::receive_memory() const { return pool_->in_use(); }

std::size_t Engine::buffered(std::uint32_t id) const {
  const StreamState* s = find(id);
  return s ? s->size : 0;
}

}  // namespace orb::transport::yamux
