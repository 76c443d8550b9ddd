// The stcp visitor: one user connection, one visitor stream to the server.
// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "layer/join.hpp"
#include "visitor/internal.hpp"

namespace orb::visitor::detail {
namespace {

// Each user connection, whether accepted locally or handed over, gets its own stream to the
// server, and the two are joined for a two-way copy.
class STCPVisitor final : public Visitor, public std::enable_shared_from_this<STCPVisitor> {
 public:
  STCPVisitor(BaseArgs base, config::VisitorBaseConfig cfg) : base_(std::move(base)), cfg_(std::move(cfg)) {}

  Error AcceptConn(StreamPtr conn) override { return base_.AcceptConn(std::move(conn)); }
  void Close() override { base_.Close(); }
  std::string BindAddr() const override { return bind_addr_; }

  Error Run() override {
    auto self = shared_from_this();
    // Without a positive bindPort there is no local listener, and the visitor serves only
    // connections put into its internal listener.
    if (cfg_.bindPort > 0) {
      auto l = LocalListener::listen(base_.ex, cfg_.bindAddr, static_cast<std::uint16_t>(cfg_.bindPort));
      if (!l) return l.error();
      {
        std::lock_guard lk(base_.mu);
        // Stored under the mutex so that BaseVisitor::Close, called from another thread, can close
        // it.
        base_.l = *l;
      }
      bind_addr_ = (*l)->addr();
      // Each loop holds a strong pointer, so the visitor outlives its owner's reference until its
      // loops end.
      spawn(base_.ex, base_.ctx, accept_local(self, *l));
    }
    spawn(base_.ex, base_.ctx, accept_internal(self));
    PluginPtr p;
    {
      std::lock_guard lk(base_.mu);
      p = base_.plugin;
    }
    // The plugin starts after the internal accept loop exists, so the connections it puts there
    // are consumed.
    if (p) p->Start();
    return {};
  }

 private:
  using Ptr = std::shared_ptr<STCPVisitor>;

  static asio::awaitable<void> accept_local(Ptr self, std::shared_ptr<LocalListener> l) {
    for (;;) {
      auto c = co_await l->accept();
      // accept fails once the listener is closed, which ends the loop.
      if (!c) break;
      spawn(self->base_.ex, self->base_.ctx, handle_conn(self, *c));
    }
    self->base_.xl.warnf("stcp local listener closed");
  }

  static asio::awaitable<void> accept_internal(Ptr self) {
    auto ln = self->base_.internalLn;
    for (;;) {
      auto c = co_await ln->accept();
      if (!c) break;
      spawn(self->base_.ex, self->base_.ctx, handle_conn(self, *c));
    }
    self->base_.xl.warnf("stcp internal listener closed");
  }

  // A failure costs only this user connection, which is closed, and the log line names the stage
  // that failed.
  static asio::awaitable<void> handle_conn(Ptr self, StreamPtr user) {
    const auto& xl = self->base_.xl;
    xl.debugf("get a new stcp user connection");
    auto o = co_await open_visitor_conn(self->base_.helper, self->cfg_, kVisitorConnRespTimeout);
    if (o.err) {
      switch (o.stage) {
        case OpenStage::connect:
          break;  // the connector has said why
        case OpenStage::send:
          xl.warnf("send newVisitorConnMsg to server error: %v", o.err);
          break;
        case OpenStage::read:
          xl.warnf("get newVisitorConnRespMsg error: %v", o.err);
          break;
        case OpenStage::refused:
          xl.warnf("start new visitor connection error: %s", o.err.message());
          break;
        case OpenStage::encrypt:
          xl.errorf("create encryption stream error: %v", o.err);
          break;
      }
      user->close();
      co_return;
    }
    // Copies both ways between the user and the server stream until either end closes.
    co_await layer::JoinStreams(user, o.conn);
  }

  BaseVisitor base_;
  config::VisitorBaseConfig cfg_;
  std::string bind_addr_;
};

}  // namespace

VisitorPtr new_stcp_visitor(BaseArgs base, config::VisitorBaseConfig cfg) {
  // make_shared is needed because Run calls shared_from_this.
  return std::make_shared<STCPVisitor>(std::move(base), std::move(cfg));
}

}  // namespace orb::visitor::detail
