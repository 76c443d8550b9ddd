// The byte-stream interface every connection kind implements (TCP, TLS,
// WebSocket, multiplexed and QUIC streams, KCP sessions, the encryption,
// compression and rate-limit layers, in-memory pipes) and the helpers that
// work on any stream.
//
// Data path rules: buffers are the caller's (no copy at the interface), and
// the coroutine frames of read/write come from Asio's per-thread recycling
// allocator, so a call costs no heap allocation in steady state. A layer
// owns its inner stream through a StreamPtr and keeps its own working
// buffers, allocated once.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/error.hpp"

namespace orb {
namespace detail {
struct IoDeadline;
}

// A network address as text, e.g. {"tcp", "127.0.0.1:7000"}.
struct Addr {
  std::string network;
  std::string address;
  bool operator==(const Addr&) const = default;
};

// n bytes were transferred; then err, if set, ended the operation.
struct IoResult {
  std::size_t n = 0;
  Error err;
};

class Stream {
 public:
  virtual ~Stream() = default;

  virtual asio::any_io_executor get_executor() = 0;

  // Reads at least one byte (unless `buf` is empty) and at most buf.size().
  // A clean end of stream is errs::eof() with n == 0.
  virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) = 0;

  // Writes all of `buf`, or fails; n is what was accepted before a failure.
  virtual asio::awaitable<IoResult> write(asio::const_buffer buf) = 0;

  // Closes the stream; idempotent and callable from any thread. Pending and
  // later operations fail with errs::closed() (or errs::eof() for reads of
  // a pipe whose peer closed).
  virtual void close() = 0;

  // Ends the write direction only (TCP half-close). Streams without a
  // half-close return errs::not_supported() and stay fully open.
  virtual Error close_write() { return errs::not_supported(); }

  virtual Addr local_addr() const { return {}; }
  virtual Addr remote_addr() const { return {}; }

  // I/O deadlines: an operation pending when its deadline passes fails with
  // errs::io_timeout(). std::nullopt clears the deadline. Streams that
  // cannot honour deadlines return errs::deadline_not_supported().
  virtual Error set_read_deadline(std::optional<TimePoint>) { return errs::deadline_not_supported(); }
  virtual Error set_write_deadline(std::optional<TimePoint>) { return errs::deadline_not_supported(); }
  Error set_deadline(std::optional<TimePoint> t) {
    if (auto e = set_read_deadline(t)) return e;
    return set_write_deadline(t);
  }
};

using StreamPtr = std::shared_ptr<Stream>;

// Base of a layer over another stream (encryption, compression, rate limit,
// adapters): everything but reading and writing goes to the inner stream.
class LayerStream : public Stream {
 public:
  explicit LayerStream(StreamPtr inner) : inner_(std::move(inner)) {}

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  // Closes the inner stream once, however often it is called.
  void close() override {
    if (!closed_.exchange(true)) inner_->close();
  }
  Error close_write() override { return inner_->close_write(); }
  Addr local_addr() const override { return inner_->local_addr(); }
  Addr remote_addr() const override { return inner_->remote_addr(); }
  Error set_read_deadline(std::optional<TimePoint> t) override { return inner_->set_read_deadline(t); }
  Error set_write_deadline(std::optional<TimePoint> t) override { return inner_->set_write_deadline(t); }

 protected:
  StreamPtr inner_;

 private:
  std::atomic<bool> closed_{false};
};

// Accepts streams.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual asio::awaitable<Result<StreamPtr>> accept() = 0;
  virtual void close() = 0;
  virtual Addr addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Reads exactly buf.size() bytes; errs::eof() only when nothing was read,
// an "unexpected EOF" error when the stream ended part-way.
asio::awaitable<IoResult> read_full(StreamPtr s, asio::mutable_buffer buf);

// "unexpected EOF"
const Error& unexpected_eof();

// Copies from `src` to `dst` until src ends; returns the bytes copied and
// the first error other than a clean end of `src`.
asio::awaitable<IoResult> copy(StreamPtr dst, StreamPtr src, std::size_t buffer_size = 16 * 1024);

// ---- TCP

std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

namespace detail {
// Counts an operation on a socket from before its closed_ check until it has
// ended; the last one to end after a close calls the owner's release().
// Asio's sockets are not safe against close() racing an operation's start
// on another thread, so owners release the descriptor only when none is
// under way (see TcpStream::close).
template <class Owner>
class SocketOpGuard {
 public:
  explicit SocketOpGuard(Owner& o) : o_(o) { o_.ops_.fetch_add(1); }
  SocketOpGuard(const SocketOpGuard&) = delete;
  SocketOpGuard& operator=(const SocketOpGuard&) = delete;
  ~SocketOpGuard() {
    if (o_.ops_.fetch_sub(1) == 1 && o_.closed_) o_.release();
  }

 private:
  Owner& o_;
};
}  // namespace detail

class TcpStream final : public Stream, public std::enable_shared_from_this<TcpStream> {
  // Create with std::make_shared: close() from another thread keeps it alive.
 public:
  explicit TcpStream(asio::ip::tcp::socket sock);
  ~TcpStream() override;

  asio::any_io_executor get_executor() override { return sock_.get_executor(); }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> write(asio::const_buffer buf) override;
  void close() override;
  Error close_write() override;
  Addr local_addr() const override { return local_; }
  Addr remote_addr() const override { return remote_; }
  Error set_read_deadline(std::optional<TimePoint> t) override;
  Error set_write_deadline(std::optional<TimePoint> t) override;

  asio::ip::tcp::socket& socket() { return sock_; }

 private:
  using Deadline = detail::IoDeadline;
  Error map_error(const boost::system::error_code& ec, Deadline& d);
  void arm(Deadline& d, std::optional<TimePoint> t);

  friend class detail::SocketOpGuard<TcpStream>;
  // Closes the descriptor once; see close().
  void release();

  asio::ip::tcp::socket sock_;
  Addr local_, remote_;
  std::atomic<bool> closed_{false};
  // Reads and writes under way (counted from before their closed_ check).
  std::atomic<int> ops_{0};
  // Serialises the closing steps; released_ under it.
  std::mutex close_mu_;
  bool released_ = false;
  std::unique_ptr<Deadline> rd_, wd_;
  // Closes and deadlines come from any thread, possibly after the runtime is gone.
  IoGate gate_;
};

// Connects to host:port (name resolution included). Honours ctx.
asio::awaitable<Result<StreamPtr>> dial_tcp(Context ctx, std::string host, std::uint16_t port);
// Splits "host:port" ("[v6]:port" too); error for a bad address.
Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view addr);
// Joins host and port, bracketing IPv6 literals.
std::string join_host_port(std::string_view host, std::uint16_t port);

// close() may be the owner's last act: the deferred close keeps the
// listener alive until it has run.
class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  // Listens on host:port (port 0 picks a free port).
  static Result<std::shared_ptr<TcpListener>> listen(asio::any_io_executor ex, const std::string& host,
                                                     std::uint16_t port);
  asio::awaitable<Result<StreamPtr>> accept() override;
  void close() override;
  Addr addr() const override { return addr_; }
  std::uint16_t port() const { return port_; }

 private:
  explicit TcpListener(asio::ip::tcp::acceptor a);
  friend class detail::SocketOpGuard<TcpListener>;
  // Closes the acceptor once, when no accept is starting; see close().
  void release();

  asio::ip::tcp::acceptor acceptor_;
  Addr addr_;
  std::uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<int> ops_{0};  // accepts under way
  std::mutex close_mu_;
  bool released_ = false;
  // Closes and deadlines come from any thread, possibly after the runtime is gone.
  IoGate gate_;
};

// ---- in-memory pipe

// Two connected in-memory streams. Each direction buffers up to `capacity`
// bytes; a writer waits while the buffer is full. Closing one end makes the
// other end's reads return errs::eof() after the buffered bytes and its
// writes fail with errs::closed().
std::pair<StreamPtr, StreamPtr> make_pipe(asio::any_io_executor ex, std::size_t capacity = 64 * 1024);

}  // namespace orb
