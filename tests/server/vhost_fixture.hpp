// A fixture for the shared-port routers: a router serving a loopback port,
// and work connections that are in-memory pipes whose far end is joined
// with a real local service (what a client's work connection amounts to).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/async.hpp"
#include "core/stream.hpp"
#include "layer/join.hpp"
#include "server/work_conn.hpp"

namespace orb::server::vhost_test {

// Counts what the routers asked for and remembers the last user address.
struct OpenLog {
  std::atomic<int> opens{0};
  std::mutex mu;
  UserConnInfo last;
};

inline asio::awaitable<void> join_task(StreamPtr a, StreamPtr b) { co_await layer::JoinStreams(a, b); }

inline asio::awaitable<Result<StreamPtr>> open_pipe_to_service(asio::any_io_executor ex, std::uint16_t port,
                                                                std::shared_ptr<OpenLog> log, Context ctx,
                                                                UserConnInfo info) {
  ++log->opens;
  {
    std::lock_guard lock(log->mu);
    log->last = info;
  }
  auto service = co_await dial_tcp(ctx, "127.0.0.1", port);
  if (!service) co_return service.error();
  auto [near, far] = make_pipe(ex);
  spawn(ex, Context::background(), join_task(far, *service));
  co_return near;
}

// An OpenWorkConn whose connections reach 127.0.0.1:port.
inline OpenWorkConn pipe_to_service(asio::any_io_executor ex, std::uint16_t port, std::shared_ptr<OpenLog> log) {
  return [ex, port, log](Context ctx, UserConnInfo info) {
    return open_pipe_to_service(ex, port, log, std::move(ctx), std::move(info));
  };
}

// An OpenWorkConn for a client that never hands one over.
inline OpenWorkConn failing_open() {
  return [](Context, UserConnInfo) -> asio::awaitable<Result<StreamPtr>> {
    co_return make_error("client gone");
  };
}

// Runs a shell command, returning its standard output and exit status.
inline std::pair<std::string, int> run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  std::array<char, 4096> buf;
  while (auto n = ::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// A router serving a fresh loopback listener until destroyed.
template <class Router>
class Served {
 public:
  Served(Runtime& rt, std::shared_ptr<Router> router) : router_(std::move(router)) {
    auto l = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    listener_ = *l;
    port_ = listener_->port();
    ctx_ = Context::background().with_cancel();
    task_ = spawn_result(rt.executor(), ctx_, router_->Serve(ctx_, listener_));
  }
  ~Served() {
    ctx_.cancel();
    listener_->close();
    task_.wait_blocking_for(std::chrono::seconds(30));
  }
  std::uint16_t port() const { return port_; }
  Router& router() { return *router_; }

 private:
  std::shared_ptr<Router> router_;
  std::shared_ptr<TcpListener> listener_;
  std::uint16_t port_ = 0;
  Context ctx_ = Context::background();
  Task task_;
};

}  // namespace orb::server::vhost_test
