// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// virtual_net: registered so configurations naming it load, but this build
// has no virtual network for it to hand connections to.
#include "core/log.hpp"
#include "plugin/stream_plugins.hpp"

namespace orb::plugin {
namespace {

class VirtualNetPlugin final : public proxy::Plugin {
 public:
  explicit VirtualNetPlugin(std::string proxy_name) : proxy_name_(std::move(proxy_name)) {}

  Error Close() override { return {}; }
  std::string Name() const override { return config::PluginVirtualNet; }

  // Without a virtual network there is nobody to serve the connection: it
  // is closed at once so the remote user is not left waiting on it.
  asio::awaitable<void> Handle(Context, proxy::ConnectionInfo info) override {
    log::warnf("proxy [%s]: virtual_net plugin: the virtual network is not available yet; connection closed",
               proxy_name_);
    info.Conn->close();
    co_return;
  }

 private:
  std::string proxy_name_;
};

}  // namespace

Result<proxy::PluginPtr> NewVirtualNetPlugin(proxy::PluginContext pctx, const config::TypedClientPluginOptions&) {
  return proxy::PluginPtr(std::make_shared<VirtualNetPlugin>(pctx.Name));
}

}  // namespace orb::plugin
