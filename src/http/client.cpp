// The HTTPS client on libcurl.
//
// One request (with all its redirects) runs on one easy handle inside a
// private multi handle. The loop waits in curl_multi_poll, so a context that
// ends only has to set a flag and call curl_multi_wakeup to stop the
// transfer within milliseconds. Redirects are followed here, not by curl, so
// the caller's policy sees every hop.
//
// `send` hands its transfer to the client's pool: a few threads, started
// when first needed, take transfers from one queue in order. A transfer
// still in the queue when its context ends (or its task is cancelled) is
// taken out and completed at once; one already running is stopped as above.
#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The pool a client keeps across requests: connections, TLS sessions and
// name lookups. Transfers run on their own threads, so curl asks for a lock
// around each kind of shared data.
struct detail::Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Share() {
    handle = curl_share_init();
    if (!handle) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Share() {
    if (handle) curl_share_cleanup(handle);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->locks[data].unlock(); }
};

namespace {

// "GET" -> "Get", the way failed requests are named in messages.
std::string method_word(std::string_view method) {
  std::string w(method);
  for (std::size_t i = 0; i < w.size(); ++i) {
    auto c = static_cast<unsigned char>(w[i]);
    w[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

// Reason phrases for status lines that carry none (HTTP/2 has no reason).
std::string_view standard_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// An HTTP token (method, header name): visible ASCII without separators.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// A header value must not end the line early or carry control bytes.
bool is_field_value(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string url_host(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  return to_lower(u->encoded_host());
}

// Stops a running transfer from any thread.
struct Control {
  std::atomic<bool> stop{false};
  std::mutex mu;
  CURLM* multi = nullptr;  // set while the transfer loop runs

  void request_stop() {
    stop.store(true);
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

// Why a hop was cut short by one of our callbacks.
enum class Abort { None, BodyTooLarge, Sink, RedirectBodyDone };

// Largest redirect body read (and thrown away) before the hop is cut.
constexpr std::uint64_t kMaxRedirectBody = 64 * 1024;

struct Hop {
  const Options* opts = nullptr;
  const BodySink* sink = nullptr;
  const HeadCheck* head_check = nullptr;
  bool head = false;
  bool will_follow_possible = false;  // a policy exists

  // Header block of the response being received (reset at each status line
  // so interim 1xx responses and proxy replies do not leak through).
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
  bool headers_done = false;
  bool follow = false;  // this response is a redirect we are going to offer

  std::string body;
  std::uint64_t received = 0;
  Abort abort = Abort::None;
  Error sink_err;
  TimePoint last_activity{};
  bool request_sent = false;  // idleness is only measured once it is

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& h : headers) {
      if (equal_fold(h.name, name)) return h.value;
    }
    return std::nullopt;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t len = size * n;
  hop->last_activity = SteadyClock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    hop->headers.clear();
    hop->headers_done = false;
    hop->follow = false;
    hop->status = 0;
    hop->reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), hop->status);
      if (line.size() > sp + 4) hop->reason = std::string(trim_space(line.substr(sp + 4)));
    }
    return len;
  }
  auto t = trim_space(line);
  if (t.empty()) {
    // End of a header block.
    if (hop->status >= 100 && hop->status < 200) return len;
    hop->headers_done = true;
    hop->follow = hop->will_follow_possible && is_redirect_status(hop->status) && hop->header("Location").has_value();
    if (!hop->follow && hop->head_check && *hop->head_check) {
      std::string reason = hop->reason.empty() ? std::string(standard_reason(hop->status)) : hop->reason;
      std::string text = reason.empty() ? std::to_string(hop->status) : std::to_string(hop->status) + " " + reason;
      if (auto e = (*hop->head_check)(hop->status, text, hop->headers)) {
        hop->sink_err = std::move(e);
        hop->abort = Abort::Sink;
        return 0;
      }
    }
    if (!hop->follow && !hop->head && hop->opts->max_body > 0) {
      if (auto cl = hop->header("Content-Length")) {
        std::uint64_t v = 0;
        auto s = trim_space(*cl);
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && p == s.data() + s.size() && v > hop->opts->max_body) {
          hop->abort = Abort::BodyTooLarge;
          return 0;
        }
      }
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop->headers.empty()) {
    // Obsolete line folding: continues the previous header's value.
    auto& v = hop->headers.back().value;
    v += ' ';
    v += t;
    return len;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  hop->headers.push_back(Header{std::string(trim_space(t.substr(0, colon))), std::string(trim_space(t.substr(colon + 1)))});
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t len = size * n;
  hop->last_activity = SteadyClock::now();
  hop->received += len;
  if (hop->follow) {
    // The body of a redirect we follow is of no use; read a little of it so
    // the connection can be reused, then stop.
    if (hop->received > kMaxRedirectBody) {
      hop->abort = Abort::RedirectBodyDone;
      return 0;
    }
    return len;
  }
  if (hop->opts->max_body > 0 && hop->received > hop->opts->max_body) {
    hop->abort = Abort::BodyTooLarge;
    return 0;
  }
  if (hop->sink && *hop->sink) {
    if (auto e = (*hop->sink)(std::string_view(data, len))) {
      hop->sink_err = std::move(e);
      hop->abort = Abort::Sink;
      return 0;
    }
  } else {
    hop->body.append(data, len);
  }
  return len;
}

// The connection is ready and the request is about to go out: from here
// on, silence counts as idleness (connecting has its own limits).
int on_request_start(void* user, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(user);
  hop->last_activity = SteadyClock::now();
  hop->request_sent = true;
  return CURL_PREREQFUNC_OK;
}

using Kind = TransportError::Kind;

Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::Timeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return Kind::Canceled;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
      return Kind::Certificate;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::Dns;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return Kind::Connection;
    default:
      return Kind::Other;
  }
}

// The trusted CA certificates: the system bundle plus the caller's file.
Result<std::string> ca_bundle(const std::string& extra_file, bool extra_only, CURL* easy) {
  auto read_file = [](const std::string& path, std::string& out) -> bool {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
  };
  std::string extra;
  if (!read_file(extra_file, extra)) return errorf("read CA certificates %q: cannot open file", extra_file);
  if (extra.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return errorf("read CA certificates %q: no PEM certificate in file", extra_file);
  }
  if (extra_only) return extra;
  const char* sys_path = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &sys_path);
  std::string system;
  if (!sys_path || !read_file(sys_path, system)) read_file("/etc/ssl/certs/ca-certificates.crt", system);
  if (!system.empty() && system.back() != '\n') system += '\n';
  return system + extra;
}

struct PoolQueue;

struct Job {
  Job(Options o, Context c, Request r, BodySink s, std::shared_ptr<detail::Share> sh)
      : opts(std::move(o)), ctx(std::move(c)), req(std::move(r)), sink(std::move(s)), share(std::move(sh)) {}
  Options opts;
  Context ctx;
  Request req;
  BodySink sink;
  std::shared_ptr<Control> ctl = std::make_shared<Control>();
  std::optional<Result<Response>> result;
  std::shared_ptr<detail::Share> share;  // outlives the transfer's handles

  // Set by `send`: resumes the awaiting task. Called exactly once, by
  // whoever ends the job (a pool thread, or a stop while it is queued).
  std::function<void()> complete;
  std::weak_ptr<PoolQueue> queue;  // where the job waits for a thread; set before it can be stopped
  Context::Registration on_ctx_done;

  // Stops the transfer from any thread; a job still queued is completed
  // here and then.
  void stop();
};

// The error of a transfer stopped by its context or by the awaiting task.
Error stopped_error(const Context& ctx, std::string_view method, const std::string& url, int status) {
  auto what = [&](const Error& e) { return format("%s %q: %s", method_word(method), url, e.message()); };
  if (auto e = ctx.err()) {
    return make_error_of<TransportError>(is_deadline(e) ? Kind::Timeout : Kind::Canceled, what(e), e, status);
  }
  return make_error_of<TransportError>(Kind::Canceled, what(errs::canceled()), errs::canceled(), status);
}

// The queue of a client's pool, shared by its threads and its queued jobs.
struct PoolQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> jobs;
  std::size_t idle = 0;  // threads waiting for a job
  bool closing = false;  // the pool is gone: threads leave once it is empty

  // Removes `job` if no thread has taken it yet.
  bool withdraw(const Job* job) {
    std::lock_guard lk(mu);
    auto it = std::find_if(jobs.begin(), jobs.end(), [job](const auto& j) { return j.get() == job; });
    if (it == jobs.end()) return false;
    jobs.erase(it);
    return true;
  }
};

void Job::stop() {
  ctl->request_stop();
  auto q = queue.lock();
  if (q && q->withdraw(this)) {
    result.emplace(stopped_error(ctx, req.method.empty() ? "GET" : req.method, req.url, 0));
    std::exchange(complete, nullptr)();
  }
}

class Transfer {
 public:
  Transfer(Job& job) : job_(job) {}
  ~Transfer() {
    if (multi_) {
      {
        std::lock_guard lk(job_.ctl->mu);
        job_.ctl->multi = nullptr;
      }
      if (easy_) curl_multi_remove_handle(multi_, easy_);
      curl_multi_cleanup(multi_);
    }
    if (easy_) curl_easy_cleanup(easy_);
    if (hdrs_) curl_slist_free_all(hdrs_);
  }

  Result<Response> run();

 private:
  Error fail(Kind kind, const std::string& url, const std::string& what, Error cause = {}, int status = 0) const {
    return make_error_of<TransportError>(kind, format("%s %q: %s", method_word(method_), url, what), std::move(cause),
                                         status);
  }
  // The error for a transfer stopped by the context or the caller's task.
  Error stopped(const std::string& url, int status) const { return stopped_error(job_.ctx, method_, url, status); }
  Error setup_hop(const std::string& url, Hop& hop, TimePoint deadline, bool has_deadline);
  // Runs the easy handle to its end; returns curl's code, or the stop/idle
  // reasons through the out flags.
  CURLcode pump(Hop& hop, bool& was_stopped, bool& idle);

  Job& job_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* hdrs_ = nullptr;
  std::string method_;
  std::string body_;
  std::vector<Header> headers_;
  std::string ca_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

Error Transfer::setup_hop(const std::string& url, Hop& hop, TimePoint deadline, bool has_deadline) {
  curl_easy_reset(easy_);
  if (hdrs_) {
    curl_slist_free_all(hdrs_);
    hdrs_ = nullptr;
  }
  errbuf_[0] = 0;
  const auto& o = job_.opts;
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &on_request_start);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, &hop);
  // Verification stays on whatever else is configured.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_.empty()) {
    curl_blob blob{ca_.data(), ca_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!o.proxy_url.empty()) {
    curl_easy_setopt(easy_, CURLOPT_PROXY, o.proxy_url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
  } else if (!o.proxy_from_environment) {
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  }
  if (has_deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return fail(Kind::Timeout, url, "request timed out");
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  if (o.connect_timeout.count() > 0) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));

  bool has_ct = false;
  for (const auto& h : headers_) {
    if (equal_fold(h.name, "Content-Type")) has_ct = true;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    hdrs_ = curl_slist_append(hdrs_, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no invented content type.
  hdrs_ = curl_slist_append(hdrs_, "Expect:");
  if (!has_ct) hdrs_ = curl_slist_append(hdrs_, "Content-Type:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, hdrs_);

  if (method_ == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (method_ == "GET" && body_.empty()) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    const bool sends_body = !body_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    if (sends_body) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    }
    if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  hop.opts = &o;
  hop.sink = &job_.sink;
  hop.head_check = &job_.req.head_check;
  hop.head = method_ == "HEAD";
  hop.will_follow_possible = static_cast<bool>(o.redirect_policy);
  hop.last_activity = SteadyClock::now();
  return {};
}

CURLcode Transfer::pump(Hop& hop, bool& was_stopped, bool& idle) {
  const auto idle_limit = job_.opts.idle_timeout;
  curl_multi_add_handle(multi_, easy_);
  CURLcode result = CURLE_OK;
  for (;;) {
    if (job_.ctl->stop.load()) {
      was_stopped = true;
      break;
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    bool finished = false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    int wait_ms = 1000;
    if (idle_limit.count() > 0 && hop.request_sent) {
      auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - hop.last_activity);
      if (quiet >= idle_limit) {
        idle = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, (idle_limit - quiet).count() + 1));
    }
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(multi_, easy_);
  return result;
}

Result<Response> Transfer::run() {
  global_init();
  const auto& o = job_.opts;
  method_ = job_.req.method.empty() ? "GET" : job_.req.method;
  body_ = job_.req.body;
  headers_ = job_.req.headers;
  std::string url = job_.req.url;

  // Checked here rather than left to the server: a line break in a caller's
  // value would otherwise start a header (or a request) of its own.
  if (!is_token(method_)) return fail(Kind::Other, url, format("invalid method %q", method_));
  for (const auto& h : headers_) {
    if (!is_token(h.name)) return fail(Kind::Other, url, format("invalid header field name %q", h.name));
    if (!is_field_value(h.value)) return fail(Kind::Other, url, format("invalid header field value for %q", h.name));
  }

  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) return fail(Kind::Other, url, "cannot create transfer");
  if (job_.share) curl_easy_setopt(easy_, CURLOPT_SHARE, job_.share->handle);
  {
    std::lock_guard lk(job_.ctl->mu);
    job_.ctl->multi = multi_;
  }
  if (o.extra_ca_only && o.extra_ca_file.empty()) {
    return fail(Kind::Other, url, "no CA certificates to trust: extra_ca_only without extra_ca_file");
  }
  if (!o.extra_ca_file.empty()) {
    auto ca = ca_bundle(o.extra_ca_file, o.extra_ca_only, easy_);
    if (!ca) return fail(Kind::Other, url, ca.error().message(), ca.error());
    ca_ = std::move(*ca);
  }

  // One limit for the whole exchange, redirects included. The context's
  // own deadline needs no help: it ends the context, which stops the loop
  // and is reported as the context's error.
  std::optional<TimePoint> deadline;
  if (o.timeout.count() > 0) deadline = SteadyClock::now() + o.timeout;

  std::vector<std::string> via;
  for (;;) {
    if (job_.ctl->stop.load() || job_.ctx.done()) return stopped(url, 0);
    Hop hop;
    if (auto e = setup_hop(url, hop, deadline.value_or(TimePoint{}), deadline.has_value())) return e;
    bool was_stopped = false, idle = false;
    CURLcode rc = pump(hop, was_stopped, idle);
    // The status of a response whose body failed, for callers that judge
    // a failure by it.
    const int got = hop.headers_done ? hop.status : 0;
    if (was_stopped) return stopped(url, got);
    if (idle) {
      return fail(Kind::Timeout, url, format("no data received for %v", std::chrono::nanoseconds(o.idle_timeout)), {},
                  got);
    }
    if (rc != CURLE_OK && !(hop.abort == Abort::RedirectBodyDone)) {
      switch (hop.abort) {
        case Abort::BodyTooLarge:
          return fail(Kind::BodyTooLarge, url, format("response body exceeds %d bytes", o.max_body), {}, got);
        case Abort::Sink:
          return fail(Kind::Other, url, hop.sink_err.message(), hop.sink_err, got);
        default:
          break;
      }
      if (job_.ctx.done()) return stopped(url, got);
      std::string what = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
      return fail(kind_of(rc), url, what, {}, got);
    }
    via.push_back(url);
    if (hop.follow) {
      auto loc = *hop.header("Location");
      auto target = resolve_reference(url, loc);
      if (!target) return fail(Kind::Redirect, url, target.error().message(), target.error());
      Redirect r{*target, hop.status, via};
      if (auto e = o.redirect_policy(r)) return fail(Kind::Redirect, *target, e.message(), e);
      // The usual browser behaviour: 301/302 turn a POST into a GET, 303
      // turns anything but HEAD into a GET; 307/308 repeat the request.
      bool to_get = ((hop.status == 301 || hop.status == 302) && method_ == "POST") ||
                    (hop.status == 303 && method_ != "GET" && method_ != "HEAD");
      if (to_get) {
        method_ = "GET";
        body_.clear();
        std::erase_if(headers_, [](const Header& h) { return equal_fold(h.name, "Content-Type") || equal_fold(h.name, "Content-Length"); });
      }
      // Credentials meant for one host are not handed to another.
      if (url_host(url) != url_host(*target)) {
        std::erase_if(headers_, [](const Header& h) {
          return equal_fold(h.name, "Authorization") || equal_fold(h.name, "Cookie") || equal_fold(h.name, "Cookie2") ||
                 equal_fold(h.name, "WWW-Authenticate");
        });
      }
      url = *target;
      continue;
    }
    Response resp;
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    resp.status = code ? static_cast<int>(code) : hop.status;
    std::string reason = hop.reason.empty() ? std::string(standard_reason(resp.status)) : hop.reason;
    resp.status_text = reason.empty() ? std::to_string(resp.status) : std::to_string(resp.status) + " " + reason;
    resp.headers = std::move(hop.headers);
    resp.body = std::move(hop.body);
    resp.url = url;
    resp.requests = static_cast<int>(via.size());
    return resp;
  }
}

void perform(Job& job) {
  auto reg = job.ctx.on_done([ctl = job.ctl] { ctl->request_stop(); });
  Transfer t(job);
  job.result.emplace(t.run());
}

// Ends the transfer when the awaiting task's cancellation slot fires.
struct SlotStop {
  std::weak_ptr<Job> job;
  void operator()(asio::cancellation_type) const {
    if (auto j = job.lock()) j->stop();
  }
};

// Completes a `send` on the awaiting task's executor. It owns the handler
// and the work count; both are released on that executor, never on the
// transfer thread, which may outlive the task's io_context.
template <class Handler, class Work>
struct Finish {
  Finish(Handler h, Work w, asio::cancellation_slot s) : handler(std::move(h)), work(std::move(w)), slot(s) {}
  void run() {
    auto ex = work;
    // The slot belongs to the awaiting task: clear it where it is used.
    asio::dispatch(ex, [h = std::move(handler), s = slot]() mutable {
      if (s.is_connected()) s.clear();
      std::move(h)(boost::system::error_code{});
    });
  }
  Handler handler;
  Work work;
  asio::cancellation_slot slot;
};

// What the transfer thread posts to: the plain io_context executor when
// there is one (a copy of it holds no work and no strand, so the thread can
// drop it at any time), else the handler's own executor.
template <std::uintptr_t Bits>
using IoExecutor = asio::io_context::basic_executor_type<std::allocator<void>, Bits>;

std::optional<asio::any_io_executor> plain_io_executor(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<IoExecutor<0>>()) return asio::any_io_executor(e->context().get_executor());
  if (auto* e = ex.target<IoExecutor<4>>()) return asio::any_io_executor(e->context().get_executor());
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return plain_io_executor(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<IoExecutor<0>>>()) {
    return asio::any_io_executor(s->get_inner_executor().context().get_executor());
  }
  return std::nullopt;
}

template <class Ex>
asio::any_io_executor posting_executor(const Ex& ex) {
  if (auto io = plain_io_executor(ex)) return *io;
  return asio::prefer(ex, asio::execution::outstanding_work.untracked);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_fold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The threads of a client's pool. Dropping the last client copy lets the
// threads finish what is queued and joins them.
struct detail::Pool {
  explicit Pool(std::size_t max) : max_threads(max == 0 ? 1 : max) {}
  ~Pool() {
    {
      std::lock_guard lk(queue->mu);
      queue->closing = true;
    }
    queue->cv.notify_all();
    for (auto& t : threads) {
      // A pool thread can hold the last copy of a client (inside a body
      // sink, say); it cannot join itself.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues the job, starting a thread when none is free and the limit
  // allows. False only when no thread exists and none could be started.
  bool submit(const std::shared_ptr<Job>& job) {
    std::lock_guard lk(queue->mu);
    queue->jobs.push_back(job);
    if (queue->jobs.size() > queue->idle && threads.size() < max_threads) {
      try {
        threads.emplace_back([q = queue] { work(q); });
      } catch (const std::system_error&) {
        if (threads.empty()) {
          queue->jobs.pop_back();
          return false;
        }
      }
    }
    queue->cv.notify_one();
    return true;
  }

  static void work(std::shared_ptr<PoolQueue> q) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(q->mu);
        ++q->idle;
        q->cv.wait(lk, [&] { return q->closing || !q->jobs.empty(); });
        --q->idle;
        if (q->jobs.empty()) return;
        job = std::move(q->jobs.front());
        q->jobs.pop_front();
      }
      perform(*job);
      job->on_ctx_done.reset();
      std::exchange(job->complete, nullptr)();
    }
  }

  const std::size_t max_threads;
  std::shared_ptr<PoolQueue> queue = std::make_shared<PoolQueue>();
  std::vector<std::thread> threads;  // under queue->mu
};

Client::Client(Options opts) : opts_(std::move(opts)) {
  global_init();
  share_ = std::make_shared<detail::Share>();
  pool_ = std::make_shared<detail::Pool>(opts_.max_transfers);
}

asio::awaitable<Result<Response>> Client::send(Context ctx, Request req, BodySink sink) const {
  auto job = std::make_shared<Job>(opts_, std::move(ctx), std::move(req), std::move(sink), share_);
  auto pool = pool_;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // A named initiation: g++ 12 destroys some temporaries of a co_await
  // expression twice, which would drop a reference to the job too many.
  auto initiation = [job, pool](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto poster = posting_executor(work);
    using Fin = Finish<decltype(handler), decltype(work)>;
    auto fin = std::make_shared<std::unique_ptr<Fin>>(std::make_unique<Fin>(std::move(handler), std::move(work), slot));
    job->complete = [poster, fin] { asio::post(poster, [f = std::move(*fin)]() mutable { f->run(); }); };
    if (job->ctx.done()) {
      // No request at all on an ended context.
      job->result.emplace(stopped_error(job->ctx, job->req.method.empty() ? "GET" : job->req.method, job->req.url, 0));
      std::exchange(job->complete, nullptr)();
      return;
    }
    // Both stop paths are wired before the job is queued: once it is, a
    // pool thread may finish it at once (a refused connection takes
    // microseconds) and resume the task on another runtime thread, which
    // clears the slot and drops the registration while this thread would
    // still be writing them. A stop that comes before the job is queued
    // only marks it; the transfer checks the mark before it starts.
    job->queue = pool->queue;
    std::weak_ptr<Job> weak = job;
    if (slot.is_connected()) slot.template emplace<SlotStop>(SlotStop{weak});
    job->on_ctx_done = job->ctx.on_done([weak] {
      if (auto j = weak.lock()) j->stop();
    });
    if (!pool->submit(job)) {
      job->on_ctx_done.reset();
      job->result.emplace(make_error_of<TransportError>(
          TransportError::Kind::Other,
          format("%s %q: cannot start transfer thread", method_word(job->req.method), job->req.url)));
      std::exchange(job->complete, nullptr)();
    }
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
  co_return std::move(*job->result);
}

Result<Response> Client::send_blocking(const Context& ctx, Request req, BodySink sink) const {
  Job job(opts_, ctx, std::move(req), std::move(sink), share_);
  perform(job);
  return std::move(*job.result);
}

std::string form_escape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> resolve_reference(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return errorf("invalid base URL %q", base);
  auto ref = boost::urls::parse_uri_reference(trim_space(location));
  if (!ref) return errorf("invalid redirect location %q", location);
  boost::urls::url dest;
  auto r = boost::urls::resolve(*b, *ref, dest);
  if (!r) return errorf("cannot resolve redirect location %q against %q", location, base);
  return std::string(dest.buffer());
}

}  // namespace orb::http
