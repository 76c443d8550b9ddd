// Pieces the visitor kinds share; not part of the module's interface.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/udp_forward.hpp"
#include "visitor/visitor.hpp"

namespace orb::visitor::detail {

// A local TCP listener whose close releases the address at once, so a
// visitor restarted in place can listen on the same port again right away
// (the socket itself is closed later, on its own strand).
class LocalListener final : public std::enable_shared_from_this<LocalListener> {
 public:
  static Result<std::shared_ptr<LocalListener>> listen(asio::any_io_executor ex, std::string host,
                                                       std::uint16_t port);
  asio::awaitable<Result<StreamPtr>> accept();
  void close();
  std::string addr() const { return addr_; }

 private:
  explicit LocalListener(asio::ip::tcp::acceptor a);
  asio::ip::tcp::acceptor acceptor_;
  int fd_ = -1;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// bindAddr:bindPort as an endpoint: an address literal, else the first
// answer of the resolver.
template <class Protocol>
Result<typename Protocol::endpoint> resolve_bind(asio::any_io_executor ex, const std::string& host,
                                                 std::int64_t port);

struct BaseArgs {
  asio::any_io_executor ex;
  Context ctx = Context::background();  // the session's
  log::Logger xl;                       // with the visitor's name
  config::ClientCommonConfig common;
  HelperPtr helper;
  std::shared_ptr<layer::InternalListener> internalLn;
  PluginPtr plugin;
};

// What every kind embeds.
struct BaseVisitor : BaseArgs {
  explicit BaseVisitor(BaseArgs a) : BaseArgs(std::move(a)) {}
  std::mutex mu;  // over `l` and `plugin`, and the kinds' own state
  std::shared_ptr<LocalListener> l;

  Error AcceptConn(StreamPtr conn) { return internalLn->PutConn(std::move(conn)); }
  // Closes the local listener, the internal listener and the plugin.
  void Close();
};

// The steps of opening a visitor stream, for the kinds' own log texts.
enum class OpenStage { connect, send, read, refused, encrypt };

struct Opened {
  StreamPtr conn;  // after encryption and compression
  StreamPtr raw;   // the stream to the server (addresses, deadlines)
  OpenStage stage = OpenStage::connect;
  Error err;       // set on failure; the raw stream is then closed
};

// A new stream to the server, NewVisitorConn with the signed key, the
// answer within the bound, then the visitor-side layers.
asio::awaitable<Opened> open_visitor_conn(HelperPtr helper, config::VisitorBaseConfig cfg, Duration resp_timeout);

VisitorPtr new_stcp_visitor(BaseArgs base, config::VisitorBaseConfig cfg);
VisitorPtr new_sudp_visitor(BaseArgs base, config::VisitorBaseConfig cfg);

}  // namespace orb::visitor::detail
