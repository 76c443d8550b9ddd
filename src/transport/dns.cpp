#include "transport/dns.hpp"

#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <optional>

#include "core/format.hpp"
#include "core/stream.hpp"

namespace orb::transport {
namespace {

// c-ares is driven by a blocking loop; those loops run here so that no
// runtime thread waits on the network.
asio::thread_pool& dns_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

void ares_init_once() {
  static const int rc = ares_library_init(ARES_LIB_INIT_ALL);
  (void)rc;
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> v4, v6;
};

void on_addrinfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status == ARES_SUCCESS && res) {
    for (auto* n = res->nodes; n; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (n->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
        if (std::find(l->v4.begin(), l->v4.end(), buf) == l->v4.end()) l->v4.push_back(buf);
      } else if (n->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
        if (std::find(l->v6.begin(), l->v6.end(), buf) == l->v6.end()) l->v6.push_back(buf);
      }
    }
  }
  if (res) ares_freeaddrinfo(res);
}

// Wakes a pool thread out of poll when the lookup's context ends.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  int fd() const { return fd_; }
  void notify() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// Runs one query against `server` on the calling (pool) thread.
Result<std::vector<std::string>> ares_lookup(const Context& ctx, const std::string& server, const std::string& host) {
  ares_init_once();
  // Shared with the context's callback, which may still be running on the
  // cancelling thread when this lookup returns.
  auto wake = std::make_shared<Wakeup>();
  if (wake->fd() < 0) return errorf("dns: %s", std::strerror(errno));
  auto reg = ctx.on_done([wake] { wake->notify(); });
  ares_channel ch = nullptr;
  ares_options opts{};
  opts.timeout = 2000;
  opts.tries = 2;
  if (int rc = ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS) {
    return errorf("dns: %s", ares_strerror(rc));
  }
  struct Destroy {
    ares_channel ch;
    ~Destroy() { ares_destroy(ch); }
  } destroy{ch};
  if (int rc = ares_set_servers_ports_csv(ch, server.c_str()); rc != ARES_SUCCESS) {
    return errorf("dns: invalid server address %q: %s", server, ares_strerror(rc));
  }
  Lookup l;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, on_addrinfo, &l);
  while (!l.done) {
    if (ctx.done()) {
      ares_cancel(ch);  // runs the callback with ARES_ECANCELLED
      return ctx.err();
    }
    // poll, not select: select's fd_set cannot hold a descriptor numbered
    // 1024 or more, and a busy client has many.
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    const nfds_t nsocks = n;
    fds[n++] = pollfd{wake->fd(), POLLIN, 0};
    timeval cap{1, 0}, tv{};
    const timeval* tvp = ares_timeout(ch, &cap, &tv);
    const int wait_ms = static_cast<int>(tvp->tv_sec * 1000 + (tvp->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) return errorf("dns: poll: %s", std::strerror(errno));
    bool any = false;
    for (nfds_t i = 0; ready > 0 && i < nsocks; ++i) {
      const short re = fds[i].revents;
      if (re == 0) continue;
      any = true;
      const bool rd = re & (POLLIN | POLLERR | POLLHUP);
      const bool wr = re & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(ch, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Resends and time-outs are due even when no socket is ready.
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  if (l.status != ARES_SUCCESS) return errorf("lookup %s on %s: %s", host, server, ares_strerror(l.status));
  auto out = std::move(l.v4);
  out.insert(out.end(), l.v6.begin(), l.v6.end());
  if (out.empty()) return errorf("lookup %s on %s: no such host", host, server);
  return out;
}

asio::awaitable<Result<std::vector<std::string>>> lookup_host(Context ctx, std::string host, std::string server) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<std::string>{literal.to_string()};
  if (server.empty()) {
    asio::ip::tcp::resolver r(co_await asio::this_coro::executor);
    auto results = co_await r.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    if (ctx.done()) co_return ctx.err();
    if (ec) co_return errorf("lookup %s: %s", host, ec.message());
    std::vector<std::string> v4, v6;
    for (const auto& e : results) {
      auto a = e.endpoint().address();
      auto& dst = a.is_v4() ? v4 : v6;
      auto t = a.to_string();
      if (std::find(dst.begin(), dst.end(), t) == dst.end()) dst.push_back(t);
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    co_return v4;
  }
  // The blocking loop runs on the DNS pool; the caller resumes on its own
  // executor when it is done.
  auto slot = std::make_shared<std::optional<Result<std::vector<std::string>>>>();
  auto finished = std::make_shared<Waiter>();
  asio::post(dns_pool(), [slot, finished, ctx, server, host] {
    slot->emplace(ares_lookup(ctx, server, host));
    finished->set();
  });
  co_await finished->wait();
  // The wait ends early when the calling task is cancelled; the lookup then
  // finishes on its own and its result is dropped.
  if (!finished->is_set()) co_return ctx.err() ? ctx.err() : errs::canceled();
  co_return std::move(**slot);
}

}  // namespace

std::string NormalizeDNSAddress(std::string addr) {
  boost::algorithm::trim(addr);
  if (addr.empty()) return addr;
  boost::system::error_code ec;
  std::string bare = addr;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (asio::ip::make_address(bare, ec), !ec) return join_host_port(bare, 53);  // a bare IP literal, IPv6 included
  if (!split_host_port(addr).ok()) return join_host_port(addr, 53);
  return addr;
}

Resolver::Resolver(std::string dns_server) : server_(NormalizeDNSAddress(std::move(dns_server))) {}

asio::awaitable<Result<std::vector<std::string>>> Resolver::LookupHost(Context ctx, std::string host) const {
  // Not a coroutine itself: the server is copied now, so the operation does
  // not refer back to this resolver.
  return lookup_host(std::move(ctx), std::move(host), server_);
}

}  // namespace orb::transport
