/*
 * Implements the helpers that work on any Stream, the TCP stream and listener, and the in-memory
 * pipe. read_full and copy just loop over read_some and write. TcpStream and TcpListener count
 * each operation with SocketOpGuard and close in two steps: close() sets closed_, then on the
 * socket's executor shuts down and cancels under close_mu_, and release() closes the descriptor
 * once, when ops_ is zero, either right there or from the guard of the last operation to end.
 * Deadlines are armed on that executor through gate_, and map_error turns the cancellation they
 * cause into io_timeout. make_pipe joins two PipeEnds through two shared PipeBuffers that the ends
 * wake through Waiter epochs.
 */
#include "core/stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <deque>
#include <vector>

#include "core/format.hpp"
#include "core/io_deadline.hpp"

namespace orb {

// A function-local static, so the Error is built once, on first use, and every caller gets the
// same object.
const Error& unexpected_eof() {
  static const Error e = make_error("unexpected EOF");
  return e;
}

asio::awaitable<IoResult> read_full(StreamPtr s, asio::mutable_buffer buf) {
  std::size_t total = 0;
  auto* p = static_cast<char*>(buf.data());
  while (total < buf.size()) {
    auto r = co_await s->read_some(asio::buffer(p + total, buf.size() - total));
    total += r.n;
    // r.n is added before the error is looked at, so bytes that arrive with an error still count.
    // With a 10-byte buffer, 4 bytes and then eof give 4 with unexpected EOF, and eof with nothing
    // read gives errs::eof() unchanged.
    if (r.err) {
      if (is(r.err, errs::eof()) && total > 0 && total < buf.size()) co_return IoResult{total, unexpected_eof()};
      // An error that comes with the bytes filling the buffer is dropped, and the read succeeds.
      if (total == buf.size()) break;
      co_return IoResult{total, r.err};
    }
  }
  co_return IoResult{total, {}};
}

asio::awaitable<IoResult> copy(StreamPtr dst, StreamPtr src, std::size_t buffer_size) {
  // Allocated once per call and reused for every chunk.
  std::vector<char> buf(buffer_size);
  std::size_t total = 0;
  for (;;) {
    auto r = co_await src->read_some(asio::buffer(buf));
    // The bytes of a read are written before its error is handled, so data delivered together with
    // eof is not lost. total counts bytes written, not bytes read.
    if (r.n > 0) {
      auto w = co_await dst->write(asio::buffer(buf.data(), r.n));
      total += w.n;
      if (w.err) co_return IoResult{total, w.err};
    }
    if (r.err) {
      if (is(r.err, errs::eof())) co_return IoResult{total, {}};
      co_return IoResult{total, r.err};
    }
  }
}

// ---------------------------------------------------------------- TCP

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  // Goes through join_host_port, so IPv6 addresses come out bracketed.
  return join_host_port(ep.address().to_string(), ep.port());
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  // Any colon marks an IPv6 literal: ("::1", 80) gives "[::1]:80", while ("example", 80) gives
  // "example:80".
  if (host.find(':') != std::string_view::npos) return format("[%s]:%d", host, port);
  return format("%s:%d", host, port);
}

Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view addr) {
  std::string host;
  std::string_view port;
  // Bracketed form: for "[::1]:443", close is 4, host is "::1" and port is "443". "[::1]" alone
  // fails the next check as a missing port.
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return errorf("address %s: missing ']' in address", addr);
    host = std::string(addr.substr(1, close - 1));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return errorf("address %s: missing port in address", addr);
    port = addr.substr(close + 2);
  } else {
    // The last colon splits the text, and a colon left in the host is rejected. "a:b:80" gives
    // host "a:b", which fails as too many colons.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return errorf("address %s: missing port in address", addr);
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) return errorf("address %s: too many colons in address", addr);
    port = addr.substr(colon + 1);
  }
  unsigned v = 0;
  // from_chars must use up the whole port and stay in range: "" fails, "80x" stops early, and
  // "70000" is over 65535.
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || v > 65535)
    return errorf("address %s: invalid port", addr);
  return std::make_pair(host, static_cast<std::uint16_t>(v));
}

// The deadlines and the gate run on the socket's executor. Endpoints are read once here, and an
// endpoint that cannot be read leaves its Addr empty. A failure to set no_delay is ignored.
TcpStream::TcpStream(asio::ip::tcp::socket sock)
    : sock_(std::move(sock)),
      rd_(std::make_unique<Deadline>(sock_.get_executor())),
      wd_(std::make_unique<Deadline>(sock_.get_executor())),
      gate_(sock_.get_executor()) {
  boost::system::error_code ec;
  auto l = sock_.local_endpoint(ec);
  if (!ec) local_ = {"tcp", endpoint_text(l)};
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = {"tcp", endpoint_text(r)};
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
}

TcpStream::~TcpStream() {
  boost::system::error_code ec;
  sock_.close(ec);
}

// After the closed_ check, an abort counts as a timeout only when this direction's deadline has
// expired, because arm() cancels the socket when the deadline fires. Any other abort, such as a
// bare cancel, is reported as canceled.
Error TcpStream::map_error(const boost::system::error_code& ec, Deadline& d) {
  // After our own close, whatever the shut-down socket reported (an end,
  // a broken pipe, an abort) is that close.
  if (closed_) return errs::closed();
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    if (d.expired) return errs::io_timeout();
    return errs::canceled();
  }
  if (ec == asio::error::eof) return errs::eof();
  return system_error(ec, format("%s %s", "read/write tcp", remote_.address));
}

asio::awaitable<IoResult> TcpStream::read_some(asio::mutable_buffer buf) {
  // The guard is counted before the closed_ check, so a close that slips in after the check leaves
  // the descriptor open until this read ends.
  detail::SocketOpGuard guard(*this);
  if (closed_) co_return IoResult{0, errs::closed()};
  // An expired deadline fails at once, without touching the socket.
  if (rd_->expired) co_return IoResult{0, errs::io_timeout()};
  // An empty buffer succeeds with 0 bytes and does not wait.
  if (buf.size() == 0) co_return IoResult{};
  boost::system::error_code ec;
  std::size_t n = co_await sock_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return IoResult{n, map_error(ec, *rd_)};
  co_return IoResult{n, {}};
}

asio::awaitable<IoResult> TcpStream::write(asio::const_buffer buf) {
  detail::SocketOpGuard guard(*this);
  if (closed_) co_return IoResult{0, errs::closed()};
  if (wd_->expired) co_return IoResult{0, errs::io_timeout()};
  boost::system::error_code ec;
  // Asio's own completion conditions hand the kernel at most 64 KiB per
  // call; a layer that batches (TLS records, a multiplexer's output) would
  // pay one system call per 64 KiB. Offer the whole rest each time instead.
  const std::size_t total = buf.size();
  // For a 200 KiB buffer with 50 KiB done, this asks for the remaining 150 KiB in one go. On an
  // error it returns 0, which ends the write.
  auto whole_rest = [total](const boost::system::error_code& e, std::size_t done) -> std::size_t {
    return e ? 0 : total - done;
  };
  std::size_t n =
      co_await asio::async_write(sock_, buf, whole_rest, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return IoResult{n, map_error(ec, *wd_)};
  co_return IoResult{n, {}};
}

void TcpStream::close() {
  // exchange makes only the first call proceed, so close() is idempotent.
  if (closed_.exchange(true)) return;
  auto self = weak_from_this();
  // Reads and writes start on their tasks' strands, on any runtime thread,
  // and Asio's socket is not safe against close() racing an operation's
  // start: close() clears the state a starting operation reads. So a close
  // first shuts both directions down and cancels, which touch only the
  // descriptor and the reactor's locked queues: pending operations end at
  // once, and one that starts meanwhile finds the socket shut down and ends
  // too. The descriptor is released (which also resets a peer still
  // sending to us) when no operation is under way: here, or by the last
  // operation as it ends.
  auto fn = [](TcpStream& t) {
    {
      std::lock_guard lk(t.close_mu_);
      boost::system::error_code ec;
      t.sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      t.sock_.cancel(ec);
      t.rd_->timer.cancel();
      t.wd_->timer.cancel();
    }
    // ops_ is read after the lock is dropped. If an operation is still under way, its guard sees
    // closed_ set and calls release() when it ends.
    if (t.ops_.load() == 0) t.release();
  };
  if (self.expired()) {
    fn(*this);  // not owned by a shared_ptr: the caller keeps it alive
    return;
  }
  // The lambda holds only a weak pointer, so a stream that is gone before it runs is skipped, and
  // its destructor closes the socket.
  gate_.dispatch(sock_.get_executor(), [self, fn] {
    if (auto keep = self.lock()) fn(*keep);
  });
}

void TcpStream::release() {
  // Both the close path and the last guard can reach this point, and released_ under close_mu_
  // keeps the socket to a single close.
  std::lock_guard lk(close_mu_);
  if (released_) return;
  released_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
}

// Shuts down only the sending side, so reads go on until the peer ends its side.
Error TcpStream::close_write() {
  boost::system::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  return ec ? system_error(ec, "shutdown") : Error{};
}

void TcpStream::arm(Deadline& d, std::optional<TimePoint> t) {
  // When the deadline fires, the socket is cancelled. Pending operations then end with
  // operation_aborted, which map_error reports as io_timeout.
  d.arm(t, weak_from_this(), [this] {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  });
}

// Returns success right away, before the deadline is armed on the socket's executor. A stream that
// is gone by then is skipped.
Error TcpStream::set_read_deadline(std::optional<TimePoint> t) {
  auto self = weak_from_this();
  gate_.dispatch(sock_.get_executor(), [this, self, t] {
    if (auto keep = self.lock()) arm(*rd_, t);
  });
  return {};
}

Error TcpStream::set_write_deadline(std::optional<TimePoint> t) {
  auto self = weak_from_this();
  gate_.dispatch(sock_.get_executor(), [this, self, t] {
    if (auto keep = self.lock()) arm(*wd_, t);
  });
  return {};
}

// The resolver and socket live in shared_ptrs so the cancellation callback can keep them alive.
// That callback posts onto ex to cancel the lookup and close the socket.
asio::awaitable<Result<StreamPtr>> dial_tcp(Context ctx, std::string host, std::uint16_t port) {
  if (auto e = ctx.err()) co_return e;
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  boost::system::error_code ec;
  auto reg = ctx.on_done([resolver, sock, ex] {
    asio::post(ex, [resolver, sock] {
      resolver->cancel();
      boost::system::error_code ignored;
      sock->close(ignored);
    });
  });
  auto results =
      co_await resolver->async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  // ctx is checked after each wait, so a cancelled dial reports ctx's error rather than the
  // aborted operation's.
  if (auto e = ctx.err()) co_return e;
  if (ec) co_return system_error(ec, format("dial tcp: lookup %s", host));
  co_await asio::async_connect(*sock, results, asio::redirect_error(asio::use_awaitable, ec));
  // Dropped before the socket is moved into a TcpStream, so a later end of ctx cannot close it.
  reg.reset();
  if (auto e = ctx.err()) co_return e;
  if (ec) co_return system_error(ec, format("dial tcp %s", join_host_port(host, port)));
  co_return StreamPtr(std::make_shared<TcpStream>(std::move(*sock)));
}

TcpListener::TcpListener(asio::ip::tcp::acceptor a) : acceptor_(std::move(a)), gate_(acceptor_.get_executor()) {
  boost::system::error_code ec;
  // A failed lookup is ignored and leaves the default endpoint, with port 0.
  auto ep = acceptor_.local_endpoint(ec);
  port_ = ep.port();
  addr_ = {"tcp", endpoint_text(ep)};
}

Result<std::shared_ptr<TcpListener>> TcpListener::listen(asio::any_io_executor ex, const std::string& host,
                                                         std::uint16_t port) {
  boost::system::error_code ec;
  // An empty host listens on every IPv4 address. host must be a literal address, because no name
  // resolution takes place here.
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return errorf("listen tcp %s: invalid address", join_host_port(host, port));
  asio::ip::tcp::endpoint ep(addr, port);
  asio::ip::tcp::acceptor acc(ex);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return system_error(ec, format("listen tcp %s", join_host_port(host, port)));
  // The constructor is private, so this uses new rather than make_shared.
  return std::shared_ptr<TcpListener>(new TcpListener(std::move(acc)));
}

asio::awaitable<Result<StreamPtr>> TcpListener::accept() {
  detail::SocketOpGuard guard(*this);
  if (closed_) co_return errs::closed();
  boost::system::error_code ec;
  auto sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // closed_ is checked again after an error, so an accept that close() aborts reports closed
    // rather than an abort.
    if (closed_) co_return errs::closed();
    co_return from_asio(ec, "accept");
  }
  co_return StreamPtr(std::make_shared<TcpStream>(std::move(sock)));
}

void TcpListener::close() {
  if (closed_.exchange(true)) return;
  // As for a stream: cancelling is safe beside an accept starting on
  // another thread, closing the acceptor is not; the port is released when
  // no accept is under way.
  gate_.post(acceptor_.get_executor(), [self = shared_from_this()] {
    {
      std::lock_guard lk(self->close_mu_);
      boost::system::error_code ec;
      self->acceptor_.cancel(ec);
    }
    if (self->ops_.load() == 0) self->release();
  });
}

void TcpListener::release() {
  std::lock_guard lk(close_mu_);
  if (released_) return;
  released_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
}

// ---------------------------------------------------------------- pipe

namespace {

// One direction of a pipe. The reader waits on `readable`, the writer on
// `writable`; whoever changes the state notifies the other side.
struct PipeBuffer {
  // Guards data and both flags. make_pipe sets capacity to at least 1.
  std::mutex mu;
  std::deque<char> data;
  std::size_t capacity;
  bool write_closed = false;  // writer end closed
  bool read_closed = false;   // reader end closed
  Waiter readable, writable;
};

class PipeEnd final : public Stream {
 public:
  PipeEnd(asio::any_io_executor ex, std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out, int side)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)), side_(side) {}
  ~PipeEnd() override { close(); }

  asio::any_io_executor get_executor() override { return ex_; }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return IoResult{};
    for (;;) {
      std::size_t got = 0;
      std::uint64_t seen = 0;
      {
        std::lock_guard lk(in_->mu);
        // read_closed is checked before the data, so a reader whose own end is closed gets closed
        // even with bytes still buffered. Buffered data is handed out before eof is reported.
        if (in_->read_closed) co_return IoResult{0, errs::closed()};
        if (!in_->data.empty()) {
          std::size_t n = std::min(buf.size(), in_->data.size());
          auto* p = static_cast<char*>(buf.data());
          std::copy_n(in_->data.begin(), n, p);
          in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
          got = n;
        } else if (in_->write_closed) {
          co_return IoResult{0, errs::eof()};
        } else {
          // The epoch is read under the lock and passed to wait, which ties the wait to the state
          // just seen.
          seen = in_->readable.epoch();
        }
      }
      if (got) {
        // Taking bytes frees room, so a waiting writer is woken.
        in_->writable.notify();
        co_return IoResult{got, {}};
      }
      if (auto e = co_await in_->readable.wait(seen)) co_return IoResult{0, e};
    }
  }

  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    std::size_t done = 0;
    auto* p = static_cast<const char*>(buf.data());
    while (done < buf.size()) {
      std::optional<std::uint64_t> full;  // the epoch seen when there was no room
      {
        std::lock_guard lk(out_->mu);
        // Fails once either end of this direction is closed, reporting the bytes already stored.
        if (out_->write_closed || out_->read_closed) co_return IoResult{done, errs::closed()};
        // A write copies as much as fits. With capacity 4 and a 10-byte buffer, it stores 4 bytes,
        // wakes the reader, and waits while the buffer stays full.
        std::size_t room = out_->capacity > out_->data.size() ? out_->capacity - out_->data.size() : 0;
        if (room == 0) {
          full = out_->writable.epoch();
        } else {
          std::size_t n = std::min(room, buf.size() - done);
          out_->data.insert(out_->data.end(), p + done, p + done + n);
          done += n;
        }
      }
      if (!full) {
        out_->readable.notify();
        continue;
      }
      if (auto e = co_await out_->writable.wait(*full)) co_return IoResult{done, e};
    }
    co_return IoResult{done, {}};
  }

  void close() override {
    {
      // Closing this end wakes both waiters on both buffers. A peer reading out_ then sees
      // write_closed and gets eof after the buffered bytes, and a peer writing into in_ sees
      // read_closed and fails with closed.
      std::lock_guard lk(in_->mu);
      in_->read_closed = true;
    }
    in_->readable.notify();
    in_->writable.notify();
    {
      std::lock_guard lk(out_->mu);
      out_->write_closed = true;
    }
    out_->readable.notify();
    out_->writable.notify();
  }

  Error close_write() override {
    {
      std::lock_guard lk(out_->mu);
      out_->write_closed = true;
    }
    // Only the reader of out_ needs to wake, so it can see eof.
    out_->readable.notify();
    return {};
  }

  Addr local_addr() const override { return {"pipe", side_ == 0 ? "pipe-a" : "pipe-b"}; }
  Addr remote_addr() const override { return {"pipe", side_ == 0 ? "pipe-b" : "pipe-a"}; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<PipeBuffer> in_, out_;
  int side_;
};

}  // namespace

std::pair<StreamPtr, StreamPtr> make_pipe(asio::any_io_executor ex, std::size_t capacity) {
  auto ab = std::make_shared<PipeBuffer>();
  auto ba = std::make_shared<PipeBuffer>();
  // A capacity of 0 becomes 1, so a writer can always make progress. End a reads ba and writes ab,
  // and end b does the reverse.
  ab->capacity = ba->capacity = capacity ? capacity : 1;
  auto a = std::make_shared<PipeEnd>(ex, ba, ab, 0);
  auto b = std::make_shared<PipeEnd>(ex, ab, ba, 1);
  return {a, b};
}

}  // namespace orb
