// The configuration service client: one per login session. It posts the
// credentials, bounds and verifies the reply, classifies every failure, and
// follows an endpoint move the service announces once the new endpoint has
// proven itself.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "bootstrap/config.hpp"
#include "bootstrap/errors.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "http/client.hpp"

namespace orb::bootstrap {

// The time limit used when the caller gives none.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(15);

class Client {
 public:
  // Fetches and verifies one snapshot. Tries a pending endpoint first and
  // falls back to the current one when it fails while `ctx` still runs.
  // (Parameters by value: the coroutine keeps its own copies.)
  asio::awaitable<Result<Config>> Fetch(Context ctx, Credentials credentials) const;
  // The same, blocking the calling thread.
  Result<Config> FetchBlocking(const Context& ctx, const Credentials& credentials) const;

  // Called after `snapshot` (as returned by Fetch) was applied: records an
  // announced endpoint as pending, and makes a pending endpoint current once
  // a snapshot fetched from it was applied.
  Error CommitBootstrapEndpoint(const Config& snapshot);

  std::string Endpoint() const;
  std::string PendingEndpoint() const;
  const std::string& ApiVersion() const { return apiVersion; }
  const http::Options& HttpOptions() const { return httpClient.options(); }

 private:
  friend Result<std::shared_ptr<Client>> NewClient(std::string_view, std::optional<http::Options>, Duration,
                                                   std::string_view);
  Client(std::string ep, http::Options opts, std::string api)
      : endpoint(std::move(ep)), httpClient(std::move(opts)), apiVersion(std::move(api)) {}
  asio::awaitable<Result<Config>> fetchAt(Context ctx, std::string url, Credentials credentials) const;
  http::Request makeRequest(const std::string& url, const Credentials& credentials) const;

  mutable std::shared_mutex endpointMu;
  std::string endpoint;
  std::string pendingEndpoint;
  http::Client httpClient;
  std::string apiVersion;
};

// Creates a client for `endpoint`. `httpClient` (copied) defaults to a client
// with environment proxies and certificate checks; when it has no time limit
// it gets `timeout`, or 15 seconds when that is not positive. `apiVersion`
// defaults to "v1".
Result<std::shared_ptr<Client>> NewClient(std::string_view endpoint, std::optional<http::Options> httpClient,
                                          Duration timeout, std::string_view apiVersion);

// The program version sent as clientVersion.
std::string_view ProgramVersion();

}  // namespace orb::bootstrap
