// What the visitor kinds share: the local listener, the base close, the
// visitor stream to the server, the helper and the plugin registry.
// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <ctime>

#include "auth/auth.hpp"
#include "core/format.hpp"
#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"
#include "msg/codec.hpp"
#include "visitor/internal.hpp"

namespace orb::visitor {

namespace {

// Forwards each Helper call to the supplied functions. A missing connect or transfer function
// yields an error instead of a call on an empty function.
class HelperImpl final : public Helper {
 public:
  explicit HelperImpl(HelperFuncs f) : f_(std::move(f)) {}
  asio::awaitable<Result<StreamPtr>> ConnectServer() override {
    if (!f_.connect) co_return make_error("no connection to the server");
    co_return co_await f_.connect();
  }
  msg::MessageTransporterPtr MsgTransporter() override { return f_.transporter; }
  std::string RunID() override { return f_.run_id; }
  Error TransferConn(std::string name, StreamPtr conn) override {
    if (!f_.transfer) return errorf("visitor [%s] not found", name);
    return f_.transfer(std::move(name), std::move(conn));
  }

 private:
  HelperFuncs f_;
};

// One mutex guards the creator map. The function-local static is built on first use.
struct PluginRegistry {
  std::mutex mu;
  std::map<std::string, PluginCreatorFn> creators;
};
PluginRegistry& plugins() {
  static PluginRegistry r;
  return r;
}

}  // namespace

HelperPtr NewHelper(HelperFuncs f) { return std::make_shared<HelperImpl>(std::move(f)); }

Error RegisterPluginCreator(std::string type, PluginCreatorFn fn) {
  auto& r = plugins();
  std::lock_guard lk(r.mu);
  // A second registration for the same type is refused, so the first creator stays.
  if (r.creators.count(type)) return errorf("plugin [%s] is already registered", type);
  r.creators.emplace(std::move(type), std::move(fn));
  return {};
}

Result<PluginPtr> CreatePlugin(std::string type, PluginContext pctx, const config::TypedVisitorPluginOptions& opts) {
  PluginCreatorFn fn;
  {
    auto& r = plugins();
    std::lock_guard lk(r.mu);
    auto it = r.creators.find(type);
    if (it == r.creators.end()) return errorf("plugin [%s] is not registered", type);
    // The creator is copied under the lock and called after it is released. A creator that itself
    // uses the registry therefore does not wait on this mutex.
    fn = it->second;
  }
  return fn(std::move(pctx), opts);
}

namespace detail {

// The native descriptor is kept for close(). The address text stays empty when the local endpoint
// cannot be read.
LocalListener::LocalListener(asio::ip::tcp::acceptor a) : acceptor_(std::move(a)) {
  fd_ = acceptor_.native_handle();
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (!ec) addr_ = endpoint_text(ep);
}

Result<std::shared_ptr<LocalListener>> LocalListener::listen(asio::any_io_executor ex, std::string host,
                                                             std::uint16_t port) {
  auto ep = resolve_bind<asio::ip::tcp>(ex, host, port);
  if (!ep) return ep.error();
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acc(ex);
  acc.open(ep->protocol(), ec);
  // Each step runs only if the previous one succeeded. The first error is reported with host:port.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return system_error(ec, format("listen tcp %s", join_host_port(host, port)));
  return std::shared_ptr<LocalListener>(new LocalListener(std::move(acc)));
}

asio::awaitable<Result<StreamPtr>> LocalListener::accept() {
  if (closed_) co_return errs::closed();
  boost::system::error_code ec;
  auto sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  // An accept can complete after close(). A socket accepted then is closed at once and reported as
  // closed.
  if (ec || closed_) {
    if (!ec) sock.close(ec);
    if (closed_) co_return errs::closed();
    co_return from_asio(ec, "accept");
  }
  co_return std::make_shared<TcpStream>(std::move(sock));
}

void LocalListener::close() {
  // exchange makes close idempotent: only the first call acts.
  if (closed_.exchange(true)) return;
  // shutdown takes the socket out of the listening state now (the kernel
  // call is safe from any thread); a pending accept wakes with an error.
  ::shutdown(fd_, SHUT_RDWR);
  // The acceptor itself is closed on its own executor. The captured shared pointer keeps the
  // listener alive until that handler runs.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

template <class Protocol>
Result<typename Protocol::endpoint> resolve_bind(asio::any_io_executor ex, const std::string& host,
                                                 std::int64_t port) {
  // The range check comes before narrowing, so 65536 is rejected instead of wrapping to 0.
  if (port < 0 || port > 65535) return errorf("invalid port %d", port);
  auto p = static_cast<std::uint16_t>(port);
  boost::system::error_code ec;
  // An empty host binds all IPv4 interfaces. A literal address skips the resolver; otherwise a
  // blocking lookup takes its first result.
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (!ec) return typename Protocol::endpoint(addr, p);
  typename Protocol::resolver r(ex);
  auto res = r.resolve(host, std::to_string(p), ec);
  if (ec) return system_error(ec, format("lookup %s", host));
  if (res.empty()) return errorf("lookup %s: no address", host);
  return res.begin()->endpoint();
}

template Result<asio::ip::tcp::endpoint> resolve_bind<asio::ip::tcp>(asio::any_io_executor, const std::string&,
                                                                     std::int64_t);
template Result<asio::ip::udp::endpoint> resolve_bind<asio::ip::udp>(asio::any_io_executor, const std::string&,
                                                                     std::int64_t);

// The listener and plugin are copied under the lock and closed outside it. internalLn is read
// without the lock.
void BaseVisitor::Close() {
  std::shared_ptr<LocalListener> local;
  PluginPtr p;
  {
    std::lock_guard lk(mu);
    local = l;
    p = plugin;
  }
  if (local) local->close();
  if (internalLn) internalLn->close();
  if (p) (void)p->Close();
}

asio::awaitable<Opened> open_visitor_conn(HelperPtr helper, config::VisitorBaseConfig cfg, Duration resp_timeout) {
  Opened o;
  auto c = co_await helper->ConnectServer();
  if (!c) {
    o.err = c.error();
    co_return o;
  }
  StreamPtr raw = *c;
  // Every failure after connecting closes the raw stream and records the stage it failed at.
  auto fail = [&](OpenStage stage, Error e) {
    raw->close();
    o.stage = stage;
    o.err = std::move(e);
    return o;
  };
  msg::NewVisitorConn m;
  m.run_id = helper->RunID();
  m.proxy_name = cfg.serverName;
  m.timestamp = static_cast<std::int64_t>(std::time(nullptr));
  // The key is derived from the shared secret and the timestamp sent in the same message.
  m.sign_key = auth::GetAuthKey(cfg.secretKey, m.timestamp);
  m.use_encryption = cfg.transport.useEncryption;
  m.use_compression = cfg.transport.useCompression;
  if (auto e = co_await msg::WriteMsg(raw, std::move(m))) co_return fail(OpenStage::send, e);

  (void)raw->set_read_deadline(SteadyClock::now() + resp_timeout);
  msg::NewVisitorConnResp empty;
  auto resp = co_await msg::ReadMsgInto(raw, std::move(empty));
  if (!resp) co_return fail(OpenStage::read, resp.error());
  (void)raw->set_read_deadline(std::nullopt);
  // A non-empty error text in the response means the server refused the visitor.
  if (!resp->error.empty()) co_return fail(OpenStage::refused, make_error(resp->error));

  StreamPtr s = raw;
  if (cfg.transport.useEncryption) {
    // Keyed with the secret key: the far side shares it, not our token.
    auto enc = layer::NewCryptoReadWriter(s, cfg.secretKey);
    if (!enc) co_return fail(OpenStage::encrypt, enc.error());
    s = *enc;
  }
  // Compression wraps the encrypted stream, so written data is compressed before it is encrypted.
  if (cfg.transport.useCompression) s = layer::CompressStream(s);
  o.conn = std::move(s);
  // The raw stream is returned beside the layered one.
  o.raw = std::move(raw);
  co_return o;
}

}  // namespace detail
}  // namespace orb::visitor
