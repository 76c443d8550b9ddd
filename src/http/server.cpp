// The server's connection code (Beast over Asio, with or without TLS).
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/stream.hpp"
#include "core/text.hpp"

namespace orb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Calls `fn` when it goes out of scope.
struct RunAtEnd {
  std::function<void()> fn;
  ~RunAtEnd() {
    if (fn) fn();
  }
};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_fold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

ServerResponse ServerResponse::text(int status, std::string body, std::string content_type) {
  ServerResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

// One open connection, as the accept loop sees it. `stream`, `alive` and
// `evicted` are touched only on the connection's strand; `idle` and `since` under conns_mu.
struct Conn {
  asio::any_io_executor ex;
  std::string addr;  // the peer's address, without the port
  beast::tcp_stream* stream = nullptr;
  bool alive = true;
  bool evicted = false;
  bool idle = true;  // waiting for the peer (handshake or request)
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// Member order matters for shutdown: the TLS context must outlive the
// io_context, whose destruction frees the connections still pending in it.
struct HttpServer::Impl {
  ServerConfig cfg;
  Handler handler;
  std::optional<asio::ssl::context> ssl;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  std::mutex stop_mu;
  bool stopped = false;

  std::mutex conns_mu;
  std::list<std::shared_ptr<Conn>> conns;
  std::unordered_map<std::string, std::size_t> per_addr;

  // Called with conns_mu held.
  void forget_locked(std::list<std::shared_ptr<Conn>>::iterator it) {
    if (auto a = per_addr.find((*it)->addr); a != per_addr.end() && --a->second == 0) per_addr.erase(a);
    conns.erase(it);
  }

  // Deferred work: a job and where its response goes.
  struct Job {
    std::function<ServerResponse()> work;
    std::function<void(ServerResponse)> done;
  };
  std::mutex work_mu;
  std::condition_variable work_cv;
  std::deque<Job> jobs;
  bool work_stop = false;
  std::vector<std::thread> workers;

  void worker_loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lk(work_mu);
        work_cv.wait(lk, [&] { return work_stop || !jobs.empty(); });
        if (work_stop) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job.done(run_deferred(job.work));
    }
  }

  static ServerResponse run_deferred(const std::function<ServerResponse()>& work) {
    try {
      return work();
    } catch (const std::exception& e) {
      return ServerResponse::text(500, std::string("handler failed: ") + e.what() + "\n");
    } catch (...) {
      return ServerResponse::text(500, "handler failed\n");
    }
  }

  // Runs `work` on a worker and resumes with its response, or with the busy
  // response at once when the queue is full. The worker never holds the
  // coroutine itself: it hands the response to the connection's executor,
  // where a timer owned by this frame wakes the coroutine. Everything the
  // coroutine owns is then created, resumed and destroyed on that executor.
  struct Handoff {
    explicit Handoff(asio::any_io_executor ex) : wake(std::move(ex)) {}
    asio::steady_timer wake;
    std::optional<ServerResponse> response;
  };
  asio::awaitable<ServerResponse> offload(std::function<ServerResponse()> work) {
    auto ex = co_await asio::this_coro::executor;
    auto handoff = std::make_shared<Handoff>(ex);
    handoff->wake.expires_at(asio::steady_timer::time_point::max());
    auto done = [ex, handoff](ServerResponse r) {
      asio::post(ex, [handoff, r = std::move(r)]() mutable {
        handoff->response = std::move(r);
        handoff->wake.cancel();
      });
    };
    bool queued = false;
    {
      std::lock_guard lk(work_mu);
      if (!work_stop && jobs.size() < cfg.max_queued_work) {
        jobs.push_back(Job{std::move(work), std::move(done)});
        work_cv.notify_one();
        queued = true;
      }
    }
    if (!queued) co_return cfg.busy_response;
    // The answer is posted to this executor, so it cannot arrive before
    // this wait starts; a stop drops the job and ends the wait with the
    // io_context.
    while (!handoff->response) co_await handoff->wake.async_wait(use_tuple);
    co_return std::move(*handoff->response);
  }

  void set_idle(const std::shared_ptr<Conn>& c, bool idle) {
    std::lock_guard lk(conns_mu);
    c->idle = idle;
    c->since = std::chrono::steady_clock::now();
  }

  // Closes the connection that has waited longest for its peer (from
  // `addr` only, when given); false when every such connection is busy.
  // Called with conns_mu held.
  bool evict_idle_locked(const std::string* addr = nullptr) {
    auto oldest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (addr && (*it)->addr != *addr) continue;
      if ((*it)->idle && (oldest == conns.end() || (*it)->since < (*oldest)->since)) oldest = it;
    }
    if (oldest == conns.end()) return false;
    auto c = *oldest;
    forget_locked(oldest);
    asio::post(c->ex, [c] {
      // A connection whose coroutine has not started yet sees the flag
      // when it does; it is out of the table already.
      c->evicted = true;
      if (c->alive && c->stream) c->stream->close();
    });
    return true;
  }

  // Takes the connection out of the table when its coroutine ends.
  struct Registration {
    Impl* impl;
    std::shared_ptr<Conn> conn;
    ~Registration() {
      conn->alive = false;
      conn->stream = nullptr;
      std::lock_guard lk(impl->conns_mu);
      if (auto it = std::find(impl->conns.begin(), impl->conns.end(), conn); it != impl->conns.end())
        impl->forget_locked(it);
    }
  };

  // The head of a response, up to and including the blank line.
  std::string head(const ServerResponse& r, bool chunked, std::uint64_t length, bool keep) const {
    std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(r.status)));
    std::string h = format("HTTP/1.1 %d %s\r\n", r.status, reason);
    bool has_len = false, has_conn = false;
    for (const auto& x : r.headers) {
      if (equal_fold(x.name, "Content-Length")) has_len = true;
      if (equal_fold(x.name, "Connection")) has_conn = true;
      h += x.name + ": " + x.value + "\r\n";
    }
    if (chunked) {
      h += "Transfer-Encoding: chunked\r\n";
    } else if (!has_len) {
      h += format("Content-Length: %d\r\n", length);
    }
    if (!keep && !has_conn) h += "Connection: close\r\n";
    h += "\r\n";
    return h;
  }

  ServerResponse call(const ServerRequest& req) {
    try {
      return handler(req);
    } catch (const std::exception& e) {
      return ServerResponse::text(500, std::string("handler failed: ") + e.what() + "\n");
    } catch (...) {
      return ServerResponse::text(500, "handler failed\n");
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream, std::string remote, std::shared_ptr<Conn> conn) {
    auto& lowest = beast::get_lowest_layer(stream);
    Registration reg{this, conn};
    if (conn->evicted) co_return;
    conn->stream = &lowest;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      lowest.expires_after(cfg.handshake_timeout.count() > 0 ? cfg.handshake_timeout : cfg.idle_timeout);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) co_return;
    }
    beast::flat_buffer buf;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(cfg.max_request_body);
      lowest.expires_after(cfg.idle_timeout);
      auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, parser, use_tuple);
      (void)hn;
      boost::system::error_code rec = hec;
      if (!rec && !parser.is_done()) {
        // A client that waits for permission before sending its body.
        auto expect = parser.get()[bhttp::field::expect];
        if (expect.size() == 12 && beast::iequals(expect, "100-continue")) {
          auto [cec, cn] = co_await asio::async_write(
              stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), use_tuple);
          (void)cn;
          if (cec) co_return;
        }
        auto [bec, bn] = co_await bhttp::async_read(stream, buf, parser, use_tuple);
        (void)bn;
        rec = bec;
      }
      if (rec == bhttp::error::body_limit) {
        ServerResponse r = ServerResponse::text(413, "request body too large\n");
        std::string out = head(r, false, r.body.size(), false) + r.body;
        co_await asio::async_write(stream, asio::buffer(out), use_tuple);
        break;
      }
      if (rec) break;
      set_idle(conn, false);
      auto& msg = parser.get();
      ServerRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      req.body = std::move(msg.body());
      req.remote = remote;
      ServerResponse r = call(req);
      if (r.deferred) {
        auto work = std::move(r.deferred);
        if (cfg.worker_threads == 0) {
          r = run_deferred(work);
        } else {
          r = co_await offload(std::move(work));
        }
      }

      // Runs when this request's handling ends, however it ends.
      RunAtEnd after_write{std::move(r.after_write)};
      bool keep = msg.keep_alive() && !r.close;
      bool head_only = req.method == "HEAD";
      bool chunked = !r.pieces.empty() && !r.content_length;
      std::uint64_t length = r.body.size();
      for (const auto& p : r.pieces) length += p.data.size();
      if (r.content_length) length = *r.content_length;
      if (r.content_length && length != r.body.size() + [&] {
            std::uint64_t n = 0;
            for (const auto& p : r.pieces) n += p.data.size();
            return n;
          }()) {
        keep = false;  // the body will not match what was announced
      }
      std::string out = head(r, chunked, length, keep);
      if (!head_only) {
        if (chunked && !r.body.empty()) {
          out += format("%x\r\n", r.body.size()) + r.body + "\r\n";
        } else if (!chunked) {
          out += r.body;
        }
      }
      lowest.expires_after(cfg.idle_timeout);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
      (void)wn;
      if (wec) co_return;
      if (!head_only) {
        for (const auto& p : r.pieces) {
          if (p.delay.count() > 0) {
            lowest.expires_never();
            pause.expires_after(p.delay);
            co_await pause.async_wait(use_tuple);
          }
          std::string piece = chunked ? format("%x\r\n", p.data.size()) + p.data + "\r\n" : p.data;
          if (piece.empty() || (chunked && p.data.empty())) continue;
          lowest.expires_after(cfg.idle_timeout);
          auto [pec, pn] = co_await asio::async_write(stream, asio::buffer(piece), use_tuple);
          (void)pn;
          if (pec) co_return;
        }
        if (chunked) {
          auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
          (void)cn;
          if (cec) co_return;
        }
      }
      if (!keep) break;
      set_idle(conn, true);
    }
    lowest.expires_after(std::chrono::seconds(2));
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      co_await stream.async_shutdown(use_tuple);
    }
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  static bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
  }

  asio::awaitable<void> accept_loop() {
    using namespace std::chrono_literals;
    asio::steady_timer backoff_timer(*io);
    std::chrono::milliseconds backoff{0};
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(*io), use_tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (!out_of_descriptors(ec)) continue;  // the peer gave up first: nothing to wait for
        // Retrying at once would spin: free a descriptor if a connection is
        // only waiting, and pause, longer while it lasts.
        if (backoff.count() == 0) log::warnf("http server on port %d: accept: %s; pausing", port, ec.message());
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        {
          std::lock_guard lk(conns_mu);
          evict_idle_locked();
        }
        backoff_timer.expires_after(backoff);
        auto [tec] = co_await backoff_timer.async_wait(use_tuple);
        if (tec || !acceptor->is_open()) co_return;
        continue;
      }
      backoff = 0ms;
      boost::system::error_code rec;
      auto ep = sock.remote_endpoint(rec);
      std::string remote = rec ? std::string() : join_host_port(ep.address().to_string(), ep.port());
      auto conn = std::make_shared<Conn>();
      conn->ex = sock.get_executor();
      conn->addr = rec ? std::string() : ep.address().to_string();
      {
        std::lock_guard lk(conns_mu);
        // One address filling the table would push everyone else out: at
        // its share it can only replace its own waiting connections.
        bool refuse = false;
        if (auto a = per_addr.find(conn->addr);
            cfg.max_connections_per_address > 0 && a != per_addr.end() && a->second >= cfg.max_connections_per_address)
          refuse = !evict_idle_locked(&conn->addr);
        else if (cfg.max_connections > 0 && conns.size() >= cfg.max_connections)
          refuse = !evict_idle_locked();
        if (refuse) {
          boost::system::error_code ignored;
          sock.close(ignored);
          continue;
        }
        ++per_addr[conn->addr];
        conns.push_back(conn);
      }
      auto ex = sock.get_executor();
      if (ssl) {
        beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *ssl);
        asio::co_spawn(ex, serve(std::move(s), std::move(remote), std::move(conn)), asio::detached);
      } else {
        asio::co_spawn(ex, serve(beast::tcp_stream(std::move(sock)), std::move(remote), std::move(conn)),
                       asio::detached);
      }
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::start(ServerConfig cfg, Handler handler) {
  if (!handler) return make_error("http server needs a handler");
  if (cfg.cert_file.empty() != cfg.key_file.empty()) return make_error("http server TLS needs both a certificate and a key");
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->handler = std::move(handler);
  boost::system::error_code ec;
  if (!cfg.cert_file.empty()) {
    impl->ssl.emplace(asio::ssl::context::tls_server);
    auto& c = *impl->ssl;
    c.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                      asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                  ec);
    c.use_certificate_chain_file(cfg.cert_file, ec);
    if (ec) return errorf("load certificate %s: %s", cfg.cert_file, ec.message());
    c.use_private_key_file(cfg.key_file, asio::ssl::context::pem, ec);
    if (ec) return errorf("load key %s: %s", cfg.key_file, ec.message());
  }
  auto addr = asio::ip::make_address(cfg.host, ec);
  if (ec) return errorf("http server address %q: %s", cfg.host, ec.message());
  tcp::endpoint ep(addr, cfg.port);
  auto& a = *impl->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errorf("listen on %s: %s", join_host_port(cfg.host, cfg.port), ec.message());
  impl->port = a.local_endpoint().port();
  asio::co_spawn(*impl->io, impl->accept_loop(), asio::detached);
  for (unsigned i = 0; i < cfg.worker_threads; ++i) {
    impl->workers.emplace_back([p = impl.get()] { p->worker_loop(); });
  }
  unsigned n = cfg.threads == 0 ? 1 : cfg.threads;
  for (unsigned i = 0; i < n; ++i) {
    impl->threads.emplace_back([io = impl->io.get()] { io->run(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::stop() {
  if (!impl_) return;
  std::lock_guard lk(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Workers first: a finishing job posts its answer to the io_context,
  // which must still exist then.
  {
    std::lock_guard lk(impl_->work_mu);
    impl_->work_stop = true;
  }
  impl_->work_cv.notify_all();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
  impl_->io->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->jobs.clear();
  // Destroying the io_context frees the connections still pending in it,
  // which closes their sockets.
  impl_->acceptor.reset();
  impl_->io.reset();
}

const std::string& HttpServer::host() const { return impl_->cfg.host; }
std::uint16_t HttpServer::port() const { return impl_->port; }
bool HttpServer::tls() const { return impl_->ssl.has_value(); }

std::string HttpServer::url(std::string_view path) const {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return format("%s://%s%s", tls() ? "https" : "http", join_host_port(impl_->cfg.host, impl_->port), p);
}

}  // namespace orb::http
