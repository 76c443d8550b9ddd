// The records exchanged with the configuration service and the two views of
// a snapshot the rest of the program needs: its change key and its texts.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace orb::bootstrap {

// The account and password sent to the service.
struct Credentials {
  std::string Username;
  std::string Password;
};
inline auto json_fields(const Credentials*) {
  using namespace orb::json;
  return std::make_tuple(field("username", &Credentials::Username, omitempty),
                         field("password", &Credentials::Password, omitempty));
}

// The request body.
struct FetchRequest {
  std::string Version;
  std::string ClientVersion;
  Credentials Credential;
};
inline auto json_fields(const FetchRequest*) {
  using namespace orb::json;
  return std::make_tuple(field("version", &FetchRequest::Version),
                         field("clientVersion", &FetchRequest::ClientVersion, omitempty),
                         field("credential", &FetchRequest::Credential));
}

// One configuration snapshot. Child snapshots (one per node) are verified and
// keyed at any depth, but only the first level supplies configuration texts.
struct Config {
  std::string Version;
  std::string TunnelVersion;
  std::string BootstrapEndpoint;
  std::optional<std::int64_t> RefreshIntervalSeconds;
  std::string RuntimeCapability;
  std::int64_t RuntimeCapabilityExpiresAt = 0;
  std::string Content;
  std::string SHA256;
  std::vector<Config> Configs;
  // Not serialised: the endpoint this snapshot was fetched from.
  std::string fetchedFromEndpoint;
};
inline auto json_fields(const Config*) {
  using namespace orb::json;
  return std::make_tuple(field("version", &Config::Version),
                         field("tunnelVersion", &Config::TunnelVersion, omitempty),
                         field("bootstrapEndpoint", &Config::BootstrapEndpoint, omitempty),
                         field("refreshIntervalSeconds", &Config::RefreshIntervalSeconds, omitempty),
                         field("runtimeCapability", &Config::RuntimeCapability, omitempty),
                         field("runtimeCapabilityExpiresAt", &Config::RuntimeCapabilityExpiresAt, omitempty),
                         field("content", &Config::Content),
                         field("sha256", &Config::SHA256),
                         field("configs", &Config::Configs, omitempty));
}

// The reply body. `Code` is kept raw: the service may send a string or a
// number.
struct ResponseEnvelope {
  boost::json::value Code;
  std::string Message;
  std::string Error;
  std::optional<Config> Data;
};
inline auto json_fields(const ResponseEnvelope*) {
  using namespace orb::json;
  return std::make_tuple(field("code", &ResponseEnvelope::Code), field("message", &ResponseEnvelope::Message, omitempty),
                         field("error", &ResponseEnvelope::Error, omitempty),
                         field("data", &ResponseEnvelope::Data));
}

// What decides whether a fetched snapshot needs applying: versions, the
// announced endpoint, the interval and every digest, children appended in
// order. The credential and the texts themselves are deliberately left out:
// a new credential alone is not a change, and a text enters by its digest.
std::string ChangeKey(const Config& cfg);

// The configuration texts of a snapshot: the children's texts when it has
// children, else its own (possibly empty) text.
std::vector<std::string> Contents(const Config& cfg);

}  // namespace orb::bootstrap
