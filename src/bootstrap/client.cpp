/*
 * Creates and uses the client that posts credentials as JSON to the configuration service and
 * hands each reply to InterpretExchange. NewClient checks the endpoint and completes the HTTP
 * options (time limit, redirect policy, reply size bound) and the API version before building the
 * client. Fetch and FetchBlocking read the current and pending endpoints together under a shared
 * lock, try the pending one first, and fall back to the current one unless the context has ended.
 * CommitBootstrapEndpoint takes the same mutex exclusively to record an announced endpoint and
 * later promote it, so endpoint changes never race with readers.
 */
#include "bootstrap/client.hpp"

#include <mutex>

#include "bootstrap/protocol.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#ifndef ORB_VERSION
// Used only when the build does not define ORB_VERSION itself.
#define ORB_VERSION "1.4.1"
#endif

namespace orb::bootstrap {

namespace {
}  // namespace

std::string_view ProgramVersion() { return ORB_VERSION; }

Result<std::shared_ptr<Client>> NewClient(std::string_view endpoint, std::optional<http::Options> httpClient,
                                          Duration timeout, std::string_view apiVersion) {
  auto ep = ValidateEndpoint(endpoint);
  if (!ep) return ep.error();
  http::Options opts = httpClient ? std::move(*httpClient) : http::Options{};
  // A positive time limit already in the caller's options wins over `timeout`; for example,
  // options with 0 and `timeout` 0 end up with the 15 second default.
  if (opts.timeout.count() <= 0) {
    opts.timeout = timeout > Duration::zero() ? std::chrono::duration_cast<std::chrono::milliseconds>(timeout)
                                              : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultTimeout);
  }
  // The caller's own policy is passed into MakeRedirectPolicy rather than dropped.
  opts.redirect_policy = MakeRedirectPolicy(std::move(opts.redirect_policy));
  // One byte over the bound is enough to tell an oversized reply.
  opts.max_body = kMaxResponseBytes;
  // Surrounding blanks are cut, so an all-blank version also falls back to "v1".
  std::string api(trim_space(apiVersion));
  if (api.empty()) api = "v1";
  // The constructor is private and only this friend may call it, which is why plain new is used
  // instead of make_shared.
  return std::shared_ptr<Client>(new Client(std::move(*ep), std::move(opts), std::move(api)));
}

std::string Client::Endpoint() const {
  std::shared_lock lock(endpointMu);
  return endpoint;
}

std::string Client::PendingEndpoint() const {
  std::shared_lock lock(endpointMu);
  return pendingEndpoint;
}

asio::awaitable<Result<Config>> Client::Fetch(Context ctx, Credentials credentials) const {
  // Either field being blank, after trimming, rejects the call before any request is sent.
  if (trim_space(credentials.Username).empty() || trim_space(credentials.Password).empty())
    co_return make_error("bootstrap username and password must be provided together");
  std::string current, pending;
  {
    // Both values are copied under one lock so a concurrent commit cannot leave a mismatched pair.
    std::shared_lock lock(endpointMu);
    current = endpoint;
    pending = pendingEndpoint;
  }
  // A pending endpoint equal to the current one would only repeat the same request, so it is
  // skipped.
  if (!pending.empty() && pending != current) {
    auto res = co_await fetchAt(ctx, pending, credentials);
    // Success, or failure after the context ended, returns at once; the fallback runs only for a
    // failure on a live context.
    if (res || ctx.done()) co_return res;
    log::debugf("新的远程引导地址暂不可用，继续尝试当前地址");
  }
  // When the pending attempt failed, its error is dropped and only this result is returned.
  co_return co_await fetchAt(ctx, current, credentials);
}

// Mirrors Fetch step for step; a change to one needs the same change in the other.
Result<Config> Client::FetchBlocking(const Context& ctx, const Credentials& credentials) const {
  if (trim_space(credentials.Username).empty() || trim_space(credentials.Password).empty())
    return make_error("bootstrap username and password must be provided together");
  std::string current, pending;
  {
    std::shared_lock lock(endpointMu);
    current = endpoint;
    pending = pendingEndpoint;
  }
  auto at = [&](const std::string& url) {
    auto res = httpClient.send_blocking(ctx, makeRequest(url, credentials));
    return InterpretExchange(ctx, res, url, credentials.Password);
  };
  if (!pending.empty() && pending != current) {
    auto res = at(pending);
    if (res || ctx.done()) return res;
    log::debugf("新的远程引导地址暂不可用，继续尝试当前地址");
  }
  return at(current);
}

http::Request Client::makeRequest(const std::string& url, const Credentials& credentials) const {
  FetchRequest body{apiVersion, std::string(ProgramVersion()), credentials};
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  req.body = json::encode(body);
  return req;
}

// Takes url and credentials by value because the coroutine may outlive the caller's references.
asio::awaitable<Result<Config>> Client::fetchAt(Context ctx, std::string url, Credentials credentials) const {
  auto res = co_await httpClient.send(ctx, makeRequest(url, credentials));
  co_return InterpretExchange(ctx, res, url, credentials.Password);
}

Error Client::CommitBootstrapEndpoint(const Config& snapshot) {
  std::optional<std::string> announced;
  // A blank announcement changes nothing about the pending endpoint.
  if (!trim_space(snapshot.BootstrapEndpoint).empty()) {
    auto ep = ValidateEndpoint(snapshot.BootstrapEndpoint);
    // An invalid announcement fails before the lock is taken, leaving both endpoints untouched.
    if (!ep) return ep.error();
    announced = std::move(*ep);
  }
  std::unique_lock lock(endpointMu);
  if (announced) {
    // Announcing the current endpoint again cancels a pending move.
    if (*announced == endpoint) pendingEndpoint.clear();
    else pendingEndpoint = *announced;
  }
  // Promotion needs proof: with current A and pending B, a snapshot fetched from B makes B
  // current; one fetched from A after falling back keeps B pending.
  if (!pendingEndpoint.empty() && pendingEndpoint == snapshot.fetchedFromEndpoint) {
    endpoint = pendingEndpoint;
    pendingEndpoint.clear();
  }
  return {};
}

}  // namespace orb::bootstrap
