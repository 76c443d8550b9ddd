// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// unix_domain_socket: each work connection becomes a connection to a local
// Unix socket, preceded by the PROXY header when the proxy asks for one.
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "layer/join.hpp"
#include "plugin/stream_plugins.hpp"

namespace orb::plugin {
namespace {

using UnixSocket = asio::local::stream_protocol::socket;

// A stream over a connected Unix socket. Once close() has run, reads and writes fail with
// errs::closed() without touching the socket, and errors from operations that close() aborted are
// reported the same way.
class UnixStream final : public Stream, public std::enable_shared_from_this<UnixStream> {
 public:
  UnixStream(UnixSocket s, std::string path) : sock_(std::move(s)), path_(std::move(path)) {}
  ~UnixStream() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  asio::any_io_executor get_executor() override { return sock_.get_executor(); }
  // A zero-size buffer returns an empty result without reaching the socket. Otherwise one
  // async_read_some fills as much of the buffer as is ready.
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (closed_) co_return IoResult{0, errs::closed()};
    if (buf.size() == 0) co_return IoResult{};
    boost::system::error_code ec;
    std::size_t n = co_await sock_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{n, map(ec)};
  }
  // async_write finishes only when the whole buffer is sent or an error occurs, so n is short only
  // on error.
  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    if (closed_) co_return IoResult{0, errs::closed()};
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_write(sock_, buf, asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{n, map(ec)};
  }
  void close() override {
    // The exchange lets only the first caller schedule the shutdown, and it makes later reads and
    // writes fail at once, before the socket is really closed.
    if (closed_.exchange(true)) return;
    // The shutdown and close run on the socket's executor. The weak pointer keeps a queued close
    // from holding the stream alive, and it skips the close if the stream is already destroyed,
    // because the destructor closes the socket anyway.
    asio::dispatch(sock_.get_executor(), [self = weak_from_this()] {
      if (auto s = self.lock()) {
        boost::system::error_code ec;
        s->sock_.shutdown(UnixSocket::shutdown_both, ec);
        s->sock_.close(ec);
      }
    });
  }
  // Only the sending half is shut down, so the peer sees end of stream while this side can still
  // read.
  Error close_write() override {
    boost::system::error_code ec;
    sock_.shutdown(UnixSocket::shutdown_send, ec);
    return ec ? system_error(ec, "shutdown") : Error{};
  }
  Addr local_addr() const override { return {"unix", ""}; }
  Addr remote_addr() const override { return {"unix", path_}; }

 private:
  // After close(), an aborted or bad-descriptor error is an effect of our own close and is
  // reported as errs::closed(). End of stream becomes errs::eof(). Any other error carries the
  // socket path.
  Error map(const boost::system::error_code& ec) const {
    if (!ec) return {};
    if (closed_ && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)) return errs::closed();
    if (ec == asio::error::eof) return errs::eof();
    return system_error(ec, "read/write unix " + path_);
  }

  UnixSocket sock_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// The socket lives on the calling task's strand, so close() (dispatched
// there) never races the task's own reads and writes.
asio::awaitable<Result<StreamPtr>> dial_unix(std::string path) {
  // The socket is bound to the executor of the coroutine that dials.
  UnixSocket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await s.async_connect(asio::local::stream_protocol::endpoint(path), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return system_error(ec, "dial unix " + path);
  co_return std::make_shared<UnixStream>(std::move(s), path);
}

class UnixDomainSocketPlugin final : public proxy::Plugin {
 public:
  explicit UnixDomainSocketPlugin(std::string path) : path_(std::move(path)) {}

  Error Close() override { return {}; }
  std::string Name() const override { return config::PluginUnixDomainSocket; }

  // On a failed dial, the work connection is closed so the remote side is not left waiting.
  asio::awaitable<void> Handle(Context, proxy::ConnectionInfo info) override {
    auto local = co_await dial_unix(path_);
    if (!local) {
      log::warnf("dial to uds %s error: %v", path_, local.error());
      info.Conn->close();
      co_return;
    }
    StreamPtr uds = *local;
    // The PROXY header must reach the socket before any relayed byte, so it is written before the
    // join. If formatting or writing fails, both sides are closed.
    if (info.ProxyProtocolHeader) {
      auto hdr = info.ProxyProtocolHeader->Format();
      Error err = hdr ? Error{} : hdr.error();
      if (hdr) {
        auto w = co_await uds->write(asio::buffer(*hdr));
        err = w.err;
      }
      if (err) {
        log::debugf("write proxy protocol header to uds %s error: %v", path_, err);
        uds->close();
        info.Conn->close();
        co_return;
      }
    }
    co_await layer::JoinStreams(uds, info.Conn);
  }

 private:
  std::string path_;
};

}  // namespace

// The options must be of the Unix socket kind, or the plugin_options error is returned.
Result<proxy::PluginPtr> NewUnixDomainSocketPlugin(proxy::PluginContext, const config::TypedClientPluginOptions& opts) {
  auto o = plugin_options<config::UnixDomainSocketPluginOptions>(opts);
  if (!o) return o.error();
  return proxy::PluginPtr(std::make_shared<UnixDomainSocketPlugin>((*o)->unixPath));
}

}  // namespace orb::plugin
