// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// tls2raw: terminates TLS on the work connection and hands the plain bytes
// to a local TCP service.
#include "core/log.hpp"
#include "layer/adapters.hpp"
#include "layer/join.hpp"
#include "plugin/stream_plugins.hpp"
#include "transport/tls_stream.hpp"

namespace orb::plugin {
namespace {

// Neither the handshake nor the local dial may hold a work connection for
// ever; once joined, the session lasts as long as both sides keep it.
constexpr Duration kHandshakeTimeout = std::chrono::seconds(30);
constexpr Duration kDialTimeout = std::chrono::seconds(10);

class TLS2RawPlugin final : public proxy::Plugin {
 public:
  TLS2RawPlugin(config::TLS2RawPluginOptions opts, transport::TLSConfig tls)
      : opts_(std::move(opts)), tls_(std::move(tls)) {}

  Error Close() override { return {}; }
  std::string Name() const override { return config::PluginTLS2Raw; }

  asio::awaitable<void> Handle(Context ctx, proxy::ConnectionInfo info) override {
    StreamPtr conn = layer::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
    auto tls = co_await transport::tls_server(ctx.with_timeout(kHandshakeTimeout), conn, tls_);
    if (!tls) {
      log::warnf("tls handshake error: %v", tls.error());
      conn->close();
      co_return;
    }
    StreamPtr tls_conn = *tls;
    auto hp = split_host_port(opts_.localAddr);
    Result<StreamPtr> local = hp ? Result<StreamPtr>(errs::closed()) : Result<StreamPtr>(hp.error());
    if (hp) local = co_await dial_tcp(Context::background().with_timeout(kDialTimeout), hp->first, hp->second);
    if (!local) {
      log::warnf("dial to local addr error: %v", local.error());
      tls_conn->close();
      co_return;
    }
    co_await layer::JoinStreams(tls_conn, *local);
  }

 private:
  config::TLS2RawPluginOptions opts_;
  transport::TLSConfig tls_;
};

}  // namespace

Result<proxy::PluginPtr> NewTLS2RawPlugin(proxy::PluginContext, const config::TypedClientPluginOptions& opts) {
  auto o = plugin_options<config::TLS2RawPluginOptions>(opts);
  if (!o) return o.error();
  auto tls = transport::NewServerTLSConfig((*o)->crtPath, (*o)->keyPath, "");
  if (!tls) return tls.error();
  return proxy::PluginPtr(std::make_shared<TLS2RawPlugin>(**o, std::move(*tls)));
}

}  // namespace orb::plugin
