// BaseProxy: plugin creation and the TCP-family work-connection path.
// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/format.hpp"
#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"
#include "layer/join.hpp"
#include "proxy/proxy.hpp"

namespace orb::proxy {
namespace {

// This limit applies only to connecting to the local service, never to the session that follows.
constexpr Duration kLocalDialTimeout = std::chrono::seconds(10);

// A TCP address for host and port: an IP literal as it stands, a name
// through the resolver; empty when the name does not resolve.
asio::awaitable<std::optional<Addr>> resolve_tcp(asio::any_io_executor ex, std::string host, std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return Addr{"tcp", join_host_port(ip.to_string(), port)};
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        asio::as_tuple(asio::use_awaitable));
  // A resolver error or an empty result gives nullopt. Otherwise only the first endpoint is used.
  if (rec || results.empty()) co_return std::nullopt;
  co_return Addr{"tcp", endpoint_text(results.begin()->endpoint())};
}

// The error messages are joined with single spaces inside brackets: errors "a" and "b" give "[a
// b]", and an empty list gives "[]".
std::string error_list_text(const std::vector<Error>& errs) {
  std::string s = "[";
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i) s += ' ';
    s += errs[i].message();
  }
  return s + "]";
}

}  // namespace

BaseProxy::BaseProxy(BaseProxy&& o) noexcept
    : cfg(std::move(o.cfg)),
      clientCfg(std::move(o.clientCfg)),
      msgTransporter(std::move(o.msgTransporter)),
      limiter(std::move(o.limiter)),
      xl(std::move(o.xl)),
      ctx(std::move(o.ctx)) {
  // Only the moved-from object's mutex is locked, since it guards the plugin and callback being
  // taken from it.
  std::lock_guard lk(o.mu_);
  plugin_ = std::move(o.plugin_);
  cb_ = std::move(o.cb_);
}

Error BaseProxy::Run() {
  const auto& plugin_opts = baseCfg().backend.plugin;
  // An empty plugin type means the proxy has no plugin, and work connections are dialled straight
  // to the local service.
  if (plugin_opts.type.empty()) return {};
  auto p = CreatePlugin(plugin_opts.type, PluginContext{baseCfg().name}, plugin_opts);
  if (!p) return p.error();
  std::lock_guard lk(mu_);
  plugin_ = *p;
  return {};
}

// The plugin is taken out under the lock but closed outside it, so Close on the plugin never runs
// with mu_ held. Its error is dropped.
void BaseProxy::Close() {
  PluginPtr p;
  {
    std::lock_guard lk(mu_);
    p = std::move(plugin_);
  }
  if (p) (void)p->Close();
}

void BaseProxy::SetInWorkConnCallback(InWorkConnCallback cb) {
  std::lock_guard lk(mu_);
  cb_ = std::move(cb);
}

PluginPtr BaseProxy::plugin() const {
  std::lock_guard lk(mu_);
  return plugin_;
}

asio::awaitable<void> BaseProxy::InWorkConn(StreamPtr conn, msg::StartWorkConn m) {
  InWorkConnCallback cb;
  {
    std::lock_guard lk(mu_);
    cb = cb_;
  }
  // If a callback is set and returns false, handling stops here and conn is not touched again.
  if (cb && !cb(baseCfg(), conn, m)) co_return;
  co_await HandleTCPWorkConnection(std::move(conn), std::move(m), clientCfg.auth.token);
}

// The layers stack in order. The limiter wraps the raw connection, encryption wraps the limiter,
// and compression wraps encryption. Data written to remote is therefore compressed, then
// encrypted, then rate limited.
asio::awaitable<void> BaseProxy::HandleTCPWorkConnection(StreamPtr work_conn, msg::StartWorkConn m,
                                                         std::string encKey) {
  const auto& base = baseCfg();
  StreamPtr remote = work_conn;
  if (limiter) remote = layer::NewLimitedStream(remote, limiter);
  xl.tracef("handle tcp work connection, useEncryption: %t, useCompression: %t", base.transport.useEncryption,
            base.transport.useCompression);
  if (base.transport.useEncryption) {
    auto enc = layer::NewCryptoReadWriter(remote, encKey);
    if (!enc) {
      work_conn->close();
      xl.errorf("create encryption stream error: %v", enc.error());
      co_return;
    }
    remote = *enc;
  }
  // The compression layer hands its pooled buffers back when it is
  // destroyed, so there is nothing to recycle by hand.
  if (base.transport.useCompression) remote = layer::CompressStream(remote);

  ConnectionInfo info;
  // Addresses are filled only when the message carries both a source address and a nonzero port. A
  // missing destination defaults to 127.0.0.1. A name that does not resolve leaves its address
  // empty, and the PROXY header then uses an empty Addr in its place.
  if (!m.src_addr.empty() && m.src_port != 0) {
    if (m.dst_addr.empty()) m.dst_addr = "127.0.0.1";
    auto ex = work_conn->get_executor();
    info.SrcAddr = co_await resolve_tcp(ex, m.src_addr, m.src_port);
    info.DstAddr = co_await resolve_tcp(ex, m.dst_addr, m.dst_port);
    if (!base.transport.proxyProtocolVersion.empty()) {
      info.ProxyProtocolHeader = layer::BuildProxyProtocolHeaderStruct(
          info.SrcAddr.value_or(Addr{}), info.DstAddr.value_or(Addr{}), base.transport.proxyProtocolVersion);
    }
  }
  info.Conn = remote;
  // The plugin also gets the raw work connection next to the layered one, as tls2raw does when it
  // wraps them together.
  info.UnderlyingConn = work_conn;

  // plugin() returns a copy taken under the lock and used outside it, so Close can clear plugin_
  // while a Handle is still running.
  if (auto p = plugin()) {
    xl.debugf("handle by plugin: %s", p->Name());
    co_await p->Handle(ctx, std::move(info));
    xl.debugf("handle by plugin finished");
    co_return;
  }

  // The dial has its own time limit and is not tied to the session: a
  // connection already handed to us is served to its end.
  auto port = static_cast<std::uint16_t>(base.backend.localPort);
  auto local = co_await dial_tcp(Context::background().with_timeout(kLocalDialTimeout), base.backend.localIP, port);
  if (!local) {
    work_conn->close();
    xl.errorf("connect to local service [%s:%d] error: %v", base.backend.localIP, base.backend.localPort,
              local.error());
    co_return;
  }
  StreamPtr local_conn = *local;
  xl.debugf("joined local service connection for tunnel [%s]", base.name);

  // The header goes to the local service before the join, so it is the first thing the service
  // reads. If it fails, both connections are closed.
  if (info.ProxyProtocolHeader) {
    auto hdr = info.ProxyProtocolHeader->Format();
    Error err = hdr ? Error{} : hdr.error();
    if (hdr) {
      auto wrote = co_await local_conn->write(asio::buffer(*hdr));
      err = wrote.err;
    }
    if (err) {
      work_conn->close();
      local_conn->close();
      xl.errorf("write proxy protocol header to local conn error: %v", err);
      co_return;
    }
  }

  // Errors from either direction of the join are only traced, and the session ends quietly.
  auto res = co_await layer::JoinStreams(local_conn, remote);
  xl.debugf("join connections closed");
  if (!res.errors.empty()) xl.tracef("join connections errors: %v", error_list_text(res.errors));
}

asio::awaitable<void> GeneralTCPProxy::InWorkConn(StreamPtr conn, msg::StartWorkConn m) {
  co_await base_.InWorkConn(std::move(conn), std::move(m));
}

}  // namespace orb::proxy
