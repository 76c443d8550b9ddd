// Our WebSocket client and server against Go's golang.org/x/net/websocket
// (which answers in TEXT frames, bytes as they came, UTF-8 or not) and
// github.com/gorilla/websocket (BINARY frames, default origin check).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/peer_process.hpp"
#include "support/streams.hpp"
#include "transport/websocket.hpp"

namespace orb::transport {
namespace {

namespace fs = std::filesystem;

using test::slurp;


class WebSocketInterop : public ::testing::Test {
 protected:
  // Builds the Go peer binary once for the whole suite and keeps its path in the static peer_,
  // which every test shares.
  static void SetUpTestSuite() { peer_ = test::build_go_peer("wspeer"); }

  std::string start(const std::string& mode) {
    // The pid and mode in the log name keep parallel runs and the separate modes of one test from
    // sharing a file.
    out_ = fs::temp_directory_path() / ("wspeer-" + std::to_string(getpid()) + "-" + mode + ".log");
    child_ = std::make_unique<test::Child>(std::vector<std::string>{peer_, mode}, out_.string());
    EXPECT_TRUE(child_->started());
    // Waits up to 60s for the peer to log a line starting with "LISTEN "; the text returned is
    // later split and dialled as host:port.
    auto addr = test::wait_line(out_, "LISTEN ", 60s);
    EXPECT_FALSE(addr.empty()) << slurp(out_);
    return addr;
  }
  void TearDown() override {
    // Releases the child before its log file is removed.
    child_.reset();
    std::error_code ec;
    // The error_code overload keeps a missing log from throwing during teardown.
    fs::remove(out_, ec);
  }

  template <class F>
  void run(F&& f) {
    // f is invoked here to create the coroutine, which then runs on the runtime while this thread
    // blocks for up to 90s.
    auto t = spawn(rt_.executor(), Context::background(), std::forward<F>(f)());
    ASSERT_TRUE(t.wait_blocking_for(90s)) << "test body did not finish";
  }

  static inline std::string peer_;
  fs::path out_;
  std::unique_ptr<test::Child> child_;
  Runtime rt_{2};
};

// Stops at the first failed write; data is borrowed, so the caller must keep it alive until this
// coroutine ends.
asio::awaitable<void> write_chunks(StreamPtr s, const std::string* data, std::size_t chunk) {
  for (std::size_t i = 0; i < data->size(); i += chunk) {
    auto w = co_await s->write(asio::buffer(data->data() + i, std::min(chunk, data->size() - i)));
    EXPECT_FALSE(w.err) << w.err.message();
    if (w.err) co_return;
  }
}

TEST_F(WebSocketInterop, OurClientAgainstGoServers) {
  // Random bytes: plenty of invalid UTF-8, which x/net echoes in TEXT frames.
  auto data = test::pseudo_random_bytes(2 * 1024 * 1024 + 3, 21);
  // Writes of one frame each, and writes of several frames that leave in
  // batches of four (the last one short).
  struct Case {
    std::string mode;
    std::size_t chunk;
  };
  // With 2*1024*1024+3 = 2097155 bytes, chunk 50000 gives 42 writes (last 47155), and chunk 300000
  // gives 7 writes (last 297155).
  for (const Case& tc : {Case{"xnet", 50000}, Case{"gorilla", 300000}}) {
    const auto& mode = tc.mode;
    const auto chunk = tc.chunk;
    SCOPED_TRACE(mode);
    auto addr = start(mode);
    run([&]() -> asio::awaitable<void> {
      auto hp = split_host_port(addr);
      auto tcp = co_await dial_tcp(Context::background(), hp->first, hp->second);
      EXPECT_TRUE(tcp.ok());
      if (!tcp.ok()) co_return;
      auto c = co_await websocket_client(Context::background(), *tcp, addr, {.close_timeout = 2s});
      EXPECT_TRUE(c.ok()) << c.error().message() << "\n" << slurp(out_);
      if (!c.ok()) co_return;
      auto ws = *c;
      // Writing runs concurrently so reads drain the echo as it arrives, rather than waiting until
      // every byte has been sent.
      auto writer = spawn(rt_.executor(), Context::background(), write_chunks(ws, &data, chunk));
      // Sized to data so read_full returns only once the full echo has arrived.
      std::string got(data.size(), '\0');
      auto r = co_await read_full(ws, asio::buffer(got));
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_TRUE(got == data) << "echo differs";
      co_await writer.wait();
      ws->close();
    });
  }
}

// Serves conns connections one after another, echoing each until copy returns; a failed accept
// ends the loop, while a failed handshake skips to the next connection.
asio::awaitable<void> serve_echo(std::shared_ptr<TcpListener> lis, int conns) {
  for (int i = 0; i < conns; ++i) {
    auto s = co_await lis->accept();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    auto ws = co_await websocket_server(Context::background(), *s);
    EXPECT_TRUE(ws.ok()) << ws.error().message();
    if (!ws.ok()) continue;
    auto r = co_await copy(*ws, *ws);
    EXPECT_FALSE(r.err) << r.err.message();
    (*ws)->close();
  }
}

TEST_F(WebSocketInterop, GoClientsAgainstOurServer) {
  for (std::string mode : {"gorilla-dial", "xnet-dial"}) {
    SCOPED_TRACE(mode);
    // Port 0 lets the system pick a free port, read back through addr() for the peer's URL.
    auto lis = TcpListener::listen(rt_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(lis.ok());
    auto server = spawn(rt_.executor(), Context::background(), serve_echo(*lis, 1));
    out_ = fs::temp_directory_path() / ("wspeer-" + std::to_string(getpid()) + "-" + mode + ".log");
    test::Child go({peer_, mode, "-url", "ws://" + (*lis)->addr().address + "/~!qrx", "-size", "3000000"}, out_.string());
    EXPECT_EQ(go.wait_for(90s), 0) << slurp(out_);
    // The server finishes only after its single echo connection has ended.
    EXPECT_TRUE(server.wait_blocking_for(30s));
    (*lis)->close();
  }
}

}  // namespace
}  // namespace orb::transport
