// The sudp visitor: a local UDP port whose datagrams travel over one visitor
// stream at a time, opened on demand.
// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>

#include "core/text.hpp"
#include "layer/adapters.hpp"
#include "msg/codec.hpp"
#include "msg/frame_reader.hpp"
#include "visitor/internal.hpp"

namespace orb::visitor::detail {
namespace {

using asio::ip::udp;

// Gives the socket's address back now, while the socket object stays in use
// by its strand until the close posted there runs: a visitor restarted in
// place binds the same port at once instead of failing until the keeper's
// next pass. The descriptor number is pointed at an eventfd (every socket
// call on it fails with ENOTSOCK), which drops the kernel's last reference
// to the bound socket; the number itself stays taken until the strand
// closes it, so nothing else can be handed that number meanwhile.
void release_port(udp::socket& sock) {
  int stand_in = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stand_in < 0) return;
  ::dup3(stand_in, sock.native_handle(), O_CLOEXEC);
  ::close(stand_in);
}

class SUDPVisitor final : public Visitor, public std::enable_shared_from_this<SUDPVisitor> {
 public:
  SUDPVisitor(BaseArgs base, config::VisitorBaseConfig cfg)
      : base_(std::move(base)), cfg_(std::move(cfg)), close_(base_.ctx.with_cancel()) {}

  Error AcceptConn(StreamPtr conn) override { return base_.AcceptConn(std::move(conn)); }
  std::string BindAddr() const override { return bind_addr_; }

  Error Run() override {
    auto ep = resolve_bind<udp>(base_.ex, cfg_.bindAddr, cfg_.bindPort);
    if (!ep) return errorf("sudp ResolveUDPAddr error: %v", ep.error());
    // Both directions of the forwarder run on the socket's strand.
    asio::any_io_executor strand = asio::make_strand(base_.ex);
    auto sock = std::make_shared<udp::socket>(strand);
    boost::system::error_code ec;
    sock->open(ep->protocol(), ec);
    if (!ec) sock->bind(*ep, ec);
    std::string addr_text = join_host_port(ep->address().to_string(), ep->port());
    if (ec) return errorf("listen udp port %s error: %v", addr_text, system_error(ec));
    auto bound = sock->local_endpoint(ec);
    if (!ec) addr_text = join_host_port(bound.address().to_string(), bound.port());
    {
      std::lock_guard lk(base_.mu);
      sock_ = sock;
      bind_addr_ = addr_text;
    }
    base_.xl.infof("sudp start to work, listen on %s", addr_text);
    auto self = shared_from_this();
    spawn(base_.ex, close_, dispatcher(self));
    std::size_t size = base_.common.udpPacketSize > 0 ? static_cast<std::size_t>(base_.common.udpPacketSize) : 1500;
    spawn(strand, close_, proxy::ForwardUserConn(sock, readCh_, sendCh_, size));
    return {};
  }

  void Close() override {
    std::shared_ptr<udp::socket> sock;
    {
      std::lock_guard lk(base_.mu);
      if (closed_) return;
      closed_ = true;
      sock = std::move(sock_);
    }
    close_.cancel();
    base_.Close();
    if (sock) {
      release_port(*sock);
      asio::post(sock->get_executor(), [sock] {
        boost::system::error_code ignored;
        sock->close(ignored);
      });
    }
    readCh_->close();
    sendCh_->close();
  }

 private:
  using Ptr = std::shared_ptr<SUDPVisitor>;

  static asio::awaitable<void> dispatcher(Ptr self) {
    const auto& xl = self->base_.xl;
    for (;;) {
      // The first datagram opens the stream; none, none is opened.
      auto first = co_await self->sendCh_->receive(self->close_);
      if (!first || self->close_.done()) {
        xl.infof("rizu sudp visitor proxy is closed");
        co_return;
      }
      auto conn = co_await open(self);
      if (!conn) {
        xl.warnf("newVisitorConn to qrxs error: %v, try to reconnect", conn.error());
        continue;
      }
      co_await worker(self, *conn, std::move(*first));
      if (self->close_.done()) co_return;
    }
  }

  static asio::awaitable<Result<StreamPtr>> open(Ptr self) {
    auto o = co_await open_visitor_conn(self->base_.helper, self->cfg_, kVisitorConnRespTimeout);
    if (o.err) {
      switch (o.stage) {
        case OpenStage::connect:
          co_return errorf("rizu connect qrxs error: %w", o.err);
        case OpenStage::send:
          co_return errorf("rizu send newVisitorConnMsg to qrxs error: %w", o.err);
        case OpenStage::read:
          co_return errorf("rizu read newVisitorConnRespMsg error: %w", o.err);
        case OpenStage::refused:
          co_return errorf("start new visitor connection error: %s", o.err.message());
        case OpenStage::encrypt:
          self->base_.xl.errorf("create encryption stream error: %v", o.err);
          co_return o.err;
      }
    }
    co_return StreamPtr(layer::WrapReadWriteCloserToConn(o.conn, o.raw));
  }

  static asio::awaitable<void> worker(Ptr self, StreamPtr conn, msg::Message first) {
    self->base_.xl.debugf("starting sudp proxy worker");
    // Ended by the reader on its way out: the sender stops with it.
    auto done = self->close_.with_cancel();
    auto reader = spawn(self->base_.ex, done, read_loop(self, conn, done));
    co_await send_loop(self, conn, std::move(first), done);
    co_await reader.wait();
    self->base_.xl.infof("sudp worker is closed");
  }

  static asio::awaitable<void> read_loop(Ptr self, StreamPtr conn, Context done) {
    const auto& xl = self->base_.xl;
    // Answers of a busy service arrive many to a read.
    msg::FrameReader frames(conn);
    for (;;) {
      // The far side pings every 30 s: this long without a message means
      // it is gone.
      (void)conn->set_read_deadline(SteadyClock::now() + self->read_timeout_);
      auto f = co_await frames.next();
      Result<msg::Message> m = f ? msg::DecodeMsg(f->letter, f->body) : Result<msg::Message>(f.error());
      if (!m) {
        xl.warnf("read from workconn for user udp conn error: %v", m.error());
        break;
      }
      (void)conn->set_read_deadline(std::nullopt);
      if (std::holds_alternative<msg::Ping>(*m)) {
        xl.debugf("rizu visitor get ping message from qrxc");
        continue;
      }
      auto* p = std::get_if<msg::UDPPacket>(&*m);
      if (!p) continue;
      if (tracing()) xl.tracef("rizu visitor get udp packet from workConn: %s", base64_encode(p->content.data));
      if (auto e = co_await self->readCh_->send(self->close_, std::move(*p))) {
        xl.infof("reader task for udp work connection closed");
        break;
      }
    }
    conn->close();
    done.cancel();
  }

  static void append_packet(std::string& batch, const msg::Message& m, const log::Logger& xl) {
    if (auto* p = std::get_if<msg::UDPPacket>(&m); p && tracing())
      xl.tracef("send udp package to workConn: %s", base64_encode(p->content.data));
    if (auto e = msg::AppendFrame(batch, m)) xl.debugf("a udp packet that does not fit in a message is dropped: %v", e);
  }

  static asio::awaitable<void> send_loop(Ptr self, StreamPtr conn, msg::Message first, Context done) {
    const auto& xl = self->base_.xl;
    std::string batch;
    append_packet(batch, first, xl);
    for (;;) {
      if (batch.empty()) {
        auto m = co_await self->sendCh_->receive(done);
        if (!m) {
          if (!done.done()) xl.infof("sender task for udp work connection closed");
          break;
        }
        append_packet(batch, *m, xl);
      }
      // Whatever else is queued goes in the same write, in queue order.
      while (batch.size() < kBatchBytes) {
        auto more = self->sendCh_->try_receive();
        if (!more) break;
        append_packet(batch, *more, xl);
      }
      if (batch.empty()) continue;
      auto w = co_await conn->write(asio::buffer(batch));
      batch.clear();
      if (w.err) {
        xl.warnf("sender task for udp work connection closed: %v", w.err);
        break;
      }
    }
    conn->close();
  }

  // Trace lines carry the datagram as base64: built only when wanted.
  static bool tracing() { return log::enabled(log::Level::Trace); }
  // One write carries the queued packets up to about this many bytes.
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  BaseVisitor base_;
  config::VisitorBaseConfig cfg_;
  Context close_;  // ended by Close: every task of this visitor watches it
  proxy::UDPPacketQueue readCh_ = std::make_shared<Channel<msg::UDPPacket>>(proxy::kUDPQueueCapacity);
  proxy::MessageQueue sendCh_ = std::make_shared<Channel<msg::Message>>(proxy::kUDPQueueCapacity);
  std::shared_ptr<udp::socket> sock_;
  std::string bind_addr_;
  bool closed_ = false;
  Duration read_timeout_ = kSUDPReadTimeout;
};

}  // namespace

VisitorPtr new_sudp_visitor(BaseArgs base, config::VisitorBaseConfig cfg) {
  return std::make_shared<SUDPVisitor>(std::move(base), std::move(cfg));
}

}  // namespace orb::visitor::detail
