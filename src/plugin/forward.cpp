// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "plugin/forward.hpp"

#include <curl/curl.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::plugin {
namespace {

constexpr long kConnectTimeoutMs = 10'000;
// The transfer thread stops reading from the origin while this much waits
// for the user; the request body is asked for in pieces of about this size.
constexpr std::size_t kDownHigh = 256 * 1024;
constexpr std::size_t kUpLow = 64 * 1024;
// Idle transfer handles kept for their open connections to origins.
constexpr std::size_t kMaxIdleHandles = 8;
// Transfer threads at once in the process; later requests wait for one.
constexpr int kMaxTransfers = 128;

// What the coroutine side and the transfer thread share; every field under
// `mu`. `cv` wakes the thread, `wake` the coroutines.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  Waiter wake;
  // request body: user -> origin
  bool has_body = false;
  std::string up;
  bool up_eof = false;
  bool up_closed = false;  // no more will come: the transfer must not wait
  // response: origin -> user
  std::string status_line;
  std::vector<HttpHeader> headers;
  bool head_done = false;
  std::string down;
  // the end
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string error_text;
  bool aborted = false;  // the user side is gone: stop at once
};

// Ends the transfer when the last holder on the coroutine side lets go.
struct AbortOnDrop {
  explicit AbortOnDrop(std::shared_ptr<Shared> shared) : s(std::move(shared)) {}
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  std::shared_ptr<Shared> s;
  ~AbortOnDrop() {
    {
      std::lock_guard lk(s->mu);
      s->aborted = true;
    }
    s->cv.notify_all();
  }
};

std::mutex g_idle_mu;
std::vector<CURL*> g_idle;

std::mutex g_slots_mu;
int g_busy = 0;
Waiter& slot_freed() {
  static Waiter w;
  return w;
}

asio::awaitable<Error> acquire_slot() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lk(g_slots_mu);
      if (g_busy < kMaxTransfers) {
        ++g_busy;
        co_return Error{};
      }
      seen = slot_freed().epoch();
    }
    if (auto e = co_await slot_freed().wait(seen)) co_return e;
  }
}

void release_slot() {
  {
    std::lock_guard lk(g_slots_mu);
    --g_busy;
  }
  slot_freed().notify();
}

CURL* take_handle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  {
    std::lock_guard lk(g_idle_mu);
    if (!g_idle.empty()) {
      CURL* h = g_idle.back();
      g_idle.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void give_back(CURL* h, bool clean) {
  if (clean) {
    // A reset keeps the handle's open connections, which is the point.
    curl_easy_reset(h);
    std::lock_guard lk(g_idle_mu);
    if (g_idle.size() < kMaxIdleHandles) {
      g_idle.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

std::string method_word(std::string_view m) {
  std::string out = to_lower(m);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

size_t on_header(char* data, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Shared*>(ud);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  bool ready = false;
  {
    std::lock_guard lk(s->mu);
    if (s->aborted) return 0;
    if (line.starts_with("HTTP/")) {
      s->status_line = std::string(line);
      s->headers.clear();
    } else if (!line.empty()) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        s->headers.push_back({std::string(line.substr(0, colon)), std::string(trim_space(line.substr(colon + 1)))});
    } else {
      // The end of a head: an interim 1xx answer is not the response.
      auto sp = s->status_line.find(' ');
      int status = sp == std::string::npos ? 0 : std::atoi(s->status_line.c_str() + sp + 1);
      if (status >= 200 || status == 101) {
        s->head_done = true;
        ready = true;
      }
    }
  }
  if (ready) s->wake.notify();
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Shared*>(ud);
  {
    std::unique_lock lk(s->mu);
    // Back-pressure: the origin waits while the user is behind.
    s->cv.wait(lk, [&] { return s->aborted || s->down.size() < kDownHigh; });
    if (s->aborted) return 0;
    s->down.append(data, size * n);
  }
  s->wake.notify();
  return size * n;
}

size_t on_read(char* buf, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Shared*>(ud);
  std::unique_lock lk(s->mu);
  if (s->up.empty() && !s->up_eof) {
    lk.unlock();
    s->wake.notify();  // ask the user side for more
    lk.lock();
    s->cv.wait(lk, [&] { return s->aborted || s->up_closed || s->up_eof || !s->up.empty(); });
  }
  if (s->aborted || (s->up.empty() && !s->up_eof)) return CURL_READFUNC_ABORT;
  std::size_t k = std::min(size * n, s->up.size());
  std::memcpy(buf, s->up.data(), k);
  s->up.erase(0, k);
  bool low = s->up.size() < kUpLow && !s->up_eof;
  lk.unlock();
  if (low) s->wake.notify();
  return k;
}

int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Shared*>(ud);
  std::lock_guard lk(s->mu);
  return s->aborted ? 1 : 0;
}

void run_transfer(std::shared_ptr<Shared> s, ForwardRequest req) {
  CURL* h = take_handle();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* hdrs = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, s.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // The body goes on as the user sent it: no decoding of its content.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  bool has_ct = false;
  for (const auto& hd : req.headers) {
    if (equal_fold(hd.name, "Content-Type")) has_ct = true;
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no invented content type.
  hdrs = curl_slist_append(hdrs, "Expect:");
  if (!has_ct) hdrs = curl_slist_append(hdrs, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (s->has_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, s.get());
    if (req.body_length) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*req.body_length));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(hdrs);
  {
    std::lock_guard lk(s->mu);
    s->done = true;
    s->result = rc;
    if (rc != CURLE_OK) {
      std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      s->error_text = format("%s %q: %s", method_word(req.method), req.url, what);
    }
  }
  give_back(h, rc == CURLE_OK);
  s->wake.notify();
  release_slot();
}

// Feeds the request body to the transfer until its response head is in.
asio::awaitable<Error> until_head(std::shared_ptr<Shared> s, BodySource body) {
  bool feeding = static_cast<bool>(body);
  for (;;) {
    bool want = false;
    std::uint64_t seen;
    {
      std::lock_guard lk(s->mu);
      if (s->head_done || s->done) break;
      want = feeding && !s->up_eof && s->up.size() < kUpLow;
      seen = s->wake.epoch();
    }
    if (!want) {
      if (auto e = co_await s->wake.wait(seen)) co_return e;
      continue;
    }
    auto piece = co_await body();
    {
      std::lock_guard lk(s->mu);
      if (!piece) {
        // The user's upload broke off: the origin must not get a short
        // body as if it were whole.
        s->aborted = true;
      } else if (piece->empty()) {
        s->up_eof = true;
      } else {
        s->up += *piece;
      }
    }
    s->cv.notify_all();
    if (!piece) co_return errorf("read request body: %w", piece.error());
    if (piece->empty()) feeding = false;
  }
  {
    // The handler is about to return: the body may not be read after it.
    std::lock_guard lk(s->mu);
    s->up_closed = true;
  }
  s->cv.notify_all();
  co_return Error{};
}

asio::awaitable<Result<std::string>> next_down(std::shared_ptr<AbortOnDrop> g) {
  auto& s = g->s;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lk(s->mu);
      if (!s->down.empty()) {
        std::string out;
        out.swap(s->down);
        s->cv.notify_all();
        co_return out;
      }
      if (s->done) {
        if (s->result != CURLE_OK) co_return errorf("%s", s->error_text);
        co_return std::string();
      }
      seen = s->wake.epoch();
    }
    if (auto e = co_await s->wake.wait(seen)) co_return e;
  }
}

}  // namespace

asio::awaitable<Result<HttpResponse>> forward_request(ForwardRequest req) {
  auto s = std::make_shared<Shared>();
  auto guard = std::make_shared<AbortOnDrop>(s);
  s->has_body = static_cast<bool>(req.body);
  BodySource body = std::move(req.body);
  const bool head = req.method == "HEAD";
  if (Error e = co_await acquire_slot()) co_return e;
  try {
    std::thread(run_transfer, s, std::move(req)).detach();
  } catch (const std::system_error&) {
    release_slot();
    co_return errorf("cannot start a transfer thread");
  }
  if (Error e = co_await until_head(s, std::move(body))) co_return e;
  HttpResponse resp;
  {
    std::lock_guard lk(s->mu);
    if (!s->head_done) co_return errorf("%s", s->error_text.empty() ? "no response" : s->error_text);
    auto sp = s->status_line.find(' ');
    resp.status = sp == std::string::npos ? 502 : std::atoi(s->status_line.c_str() + sp + 1);
    if (sp != std::string::npos) {
      auto sp2 = s->status_line.find(' ', sp + 1);
      if (sp2 != std::string::npos) resp.reason = s->status_line.substr(sp2 + 1);
    }
    bool chunked = false;
    for (auto& h : s->headers) {
      if (equal_fold(h.name, "Transfer-Encoding") || equal_fold(h.name, "Connection") ||
          equal_fold(h.name, "Content-Length")) {
        chunked = chunked || equal_fold(h.name, "Transfer-Encoding");
        if (equal_fold(h.name, "Content-Length")) {
          char* end = nullptr;
          auto v = std::strtoull(h.value.c_str(), &end, 10);
          if (end && *end == '\0' && !h.value.empty()) resp.content_length = v;
        }
        continue;
      }
      resp.headers.push_back(std::move(h));
    }
    // A chunked body's length is unknown whatever else the head says.
    if (chunked) resp.content_length.reset();
  }
  if (head) {
    // No body comes, but the length the origin announced still holds.
    resp.source = []() -> asio::awaitable<Result<std::string>> { co_return std::string(); };
    if (!resp.content_length) resp.content_length = 0;
    co_return resp;
  }
  resp.source = [guard]() { return next_down(guard); };
  co_return resp;
}

}  // namespace orb::plugin
