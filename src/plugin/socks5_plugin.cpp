// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// socks5: each work connection is one SOCKS5 session; targets are reached
// from this machine.
#include "core/log.hpp"
#include "layer/adapters.hpp"
#include "plugin/socks5.hpp"
#include "plugin/stream_plugins.hpp"

namespace orb::plugin {
namespace {

class Socks5Plugin final : public proxy::Plugin {
 public:
  explicit Socks5Plugin(Socks5Options opts) : opts_(std::move(opts)) {}

  Error Close() override { return {}; }
  std::string Name() const override { return config::PluginSocks5; }

  asio::awaitable<void> Handle(Context ctx, proxy::ConnectionInfo info) override {
    StreamPtr conn = layer::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
    // The session's own failures are the remote user's business; they are
    // not worth more than a debug line here.
    if (auto e = co_await ServeSocks5(ctx, conn, opts_)) log::debugf("socks5 session ended: %v", e);
    conn->close();
  }

 private:
  Socks5Options opts_;
};

}  // namespace

Result<proxy::PluginPtr> NewSocks5Plugin(proxy::PluginContext, const config::TypedClientPluginOptions& opts) {
  auto o = plugin_options<config::Socks5PluginOptions>(opts);
  if (!o) return o.error();
  Socks5Options so;
  so.username = (*o)->username;
  so.password = (*o)->password;
  return proxy::PluginPtr(std::make_shared<Socks5Plugin>(std::move(so)));
}

}  // namespace orb::plugin
