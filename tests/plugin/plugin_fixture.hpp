// What the plugin interop and e2e tests share: plugin options by type, a
// loopback TCP service that hands each connection to a coroutine (the
// tunnel's stand-in in front of a plugin, or a local service behind it),
// scratch folders and running a tool to its end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/format.hpp"
#include "plugin/plugin.hpp"
#include "support/peer_process.hpp"
#include "support/run.hpp"

namespace orb::plugin {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::slurp;

constexpr auto kToolLimit = std::chrono::seconds(60);
constexpr const char* kBody = "hello from the local service\n";

inline config::TypedClientPluginOptions plugin_opts(std::string type) {
  config::TypedClientPluginOptions p;
  p.type = type;
  p.record = config::ClonePtr<config::ClientPluginOptions>(config::NewClientPluginOptionsByType(type));
  return p;
}

template <class T>
T& opts_as(config::TypedClientPluginOptions& p) {
  return dynamic_cast<T&>(*p.record.get());
}

// Serves every accepted TCP connection with `handle` until destroyed.
class TcpService {
 public:
  using Handler = std::function<asio::awaitable<void>(StreamPtr)>;
  TcpService(Runtime& rt, Handler handle) : rt_(rt), handle_(std::move(handle)) {
    auto l = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    listener_ = *l;
    group_.add(spawn(rt.executor(), ctx_, accept_loop(listener_, this)));
  }
  ~TcpService() {
    listener_->close();
    ctx_.cancel();
    group_.wait_blocking();
  }
  std::uint16_t port() const { return listener_->port(); }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> l, TcpService* s) {
    for (;;) {
      auto c = co_await l->accept();
      if (!c) co_return;
      s->group_.add(spawn(s->rt_.executor(), s->ctx_, s->handle_(*c)));
    }
  }
  Runtime& rt_;
  Handler handle_;
  Context ctx_ = Context::background().with_cancel();
  std::shared_ptr<TcpListener> listener_;
  TaskGroup group_;
};

// A minimal HTTP service: reads the request head, answers kBody, closes.
inline asio::awaitable<void> http_hello(StreamPtr c) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    auto r = co_await c->read_some(asio::buffer(buf));
    head.append(buf, r.n);
    if (r.err) break;
  }
  std::string resp = format("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                            std::strlen(kBody), kBody);
  co_await c->write(asio::buffer(resp));
  c->close();
}

// The tunnel's stand-in: each connection accepted on a loopback port is
// handed to the plugin as a work connection.
// `src`, when given, is the end user's address as the server would report it.
inline TcpService::Handler to_plugin(proxy::PluginPtr p, std::optional<Addr> src = std::nullopt) {
  return [p, src](StreamPtr c) -> asio::awaitable<void> {
    return p->Handle(Context::background(), proxy::ConnectionInfo{c, c, {}, src, {}});
  };
}

inline proxy::PluginPtr create(std::string type, config::TypedClientPluginOptions opts) {
  EXPECT_FALSE(RegisterPlugins());
  auto p = proxy::CreatePlugin(type, proxy::PluginContext{"interop"}, opts);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? *p : nullptr;
}

inline fs::path work_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / format("orb-plugin-interop-%d-%s", getpid(), name);
  fs::create_directories(d);
  return d;
}

// Runs a tool to its end; its exit status and output.
inline std::pair<int, std::string> run_tool(std::vector<std::string> argv, const fs::path& out) {
  Child c(std::move(argv), out.string());
  EXPECT_TRUE(c.started());
  int rc = c.wait_for(kToolLimit);
  return {rc, slurp(out)};
}

}  // namespace
}  // namespace orb::plugin
