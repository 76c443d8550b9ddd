// A local release channel for tests: a release host and mirrors, each a real
// HTTPS server with a test CA, and a signing key.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "update/fixtures.hpp"
#include "update/internal.hpp"

namespace orb::update::testing {

// What one server answers; an override answers before the shared content.
struct Site {
  std::unique_ptr<http::HttpServer> server;
  std::mutex mu;
  std::function<std::optional<http::ServerResponse>(const http::ServerRequest&)> override_fn;
  std::vector<std::string> targets;  // every request target seen

  void set(std::function<std::optional<http::ServerResponse>(const http::ServerRequest&)> fn);
  std::vector<std::string> seen();
  std::string origin() const;  // "https://127.0.0.1:PORT"
  std::string host() const;    // "127.0.0.1:PORT"
};

class Channel {
 public:
  explicit Channel(int mirrors = 3);
  ~Channel();

  // The release host's content by path (query ignored); mirrors serve the
  // same content under "/<release origin>/path", as a mirroring proxy does.
  void put(const std::string& path, http::ServerResponse r);
  void put_text(const std::string& path, std::string body) { put(path, http::ServerResponse::text(200, std::move(body))); }
  // Publishes a package and its signed manifest; returns the manifest.
  Manifest publish(const std::string& manifest_path, const std::string& package_path, const std::string& package,
                   const std::string& version = "v1.5.0", const std::string& os = "macos",
                   const std::string& arch = "universal");
  Manifest sign(Manifest m) const;
  std::string manifest_json(const Manifest& m) const { return json::encode(m); }

  UpdateOptions options(const std::string& manifest_path) const;

  Site& release() { return *release_; }
  Site& mirror(int i) { return *mirrors_.at(static_cast<std::size_t>(i)); }
  const std::string& ca_file() const { return ca_file_; }
  const KeyPair& keys() const { return keys_; }
  TempDir& dir() { return dir_; }

 private:
  std::optional<http::ServerResponse> content(const std::string& path);
  std::unique_ptr<Site> start_site(bool is_mirror);

  TempDir dir_;
  std::string ca_file_, cert_file_, key_file_;
  KeyPair keys_;
  std::mutex mu_;
  std::vector<std::pair<std::string, http::ServerResponse>> content_;
  std::unique_ptr<Site> release_;
  std::vector<std::unique_ptr<Site>> mirrors_;
};

std::string random_bytes(std::size_t n, std::uint32_t seed = 1);

}  // namespace orb::update::testing
