/*
 * Runs a local update channel for tests: a freshly generated CA and server certificate written
 * into the temp directory, a signing key pair, one release HTTPS server and a number of mirror
 * servers. All sites answer from one shared path-to-response table kept by put and content. Each
 * request is logged on its Site, then offered to that site's override, and only then looked up in
 * the table; a mirror first strips the "/<release origin>" prefix from the path. publish hashes
 * and signs a manifest and stores it with its package, and options points a client at these
 * servers and the test CA.
 */
#include "update/channel.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "transport/pki.hpp"

namespace orb::update::testing {

// Replaces the override for all later requests; passing nullptr, as the tests do, sends requests
// back to the shared content.
void Site::set(std::function<std::optional<http::ServerResponse>(const http::ServerRequest&)> fn) {
  std::lock_guard lk(mu);
  override_fn = std::move(fn);
}

// Returns a copy taken under the lock, so a test can read it while server threads keep appending.
std::vector<std::string> Site::seen() {
  std::lock_guard lk(mu);
  return targets;
}

std::string Site::origin() const { return "https://" + host(); }
std::string Site::host() const { return server->host() + ":" + std::to_string(server->port()); }

// Deterministic filler: the same n and seed always give the same bytes, each taken from bits 8 to
// 15 of a shift-and-xor state derived from seed.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x >> 8);
  }
  return s;
}

Channel::Channel(int mirrors) {
  auto ca = transport::pki::generate_ca();
  EXPECT_TRUE(ca) << ca.error().message();
  auto cert = transport::pki::issue_server(*ca, {.ip_addresses = {"127.0.0.1"}});
  EXPECT_TRUE(cert) << cert.error().message();
  // The certificate and key files must exist before start_site runs, because every server is
  // started from them.
  ca_file_ = dir_ / "ca.pem";
  cert_file_ = dir_ / "server.pem";
  key_file_ = dir_ / "server.key";
  std::ofstream(ca_file_) << ca->cert_pem;
  EXPECT_FALSE(transport::pki::write_pem(*cert, cert_file_, key_file_));
  keys_ = *generateKeyPair();
  // The release site is created before any mirror, since mirror handlers read release_->origin()
  // on every request.
  release_ = start_site(false);
  for (int i = 0; i < mirrors; ++i) mirrors_.push_back(start_site(true));
}

Channel::~Channel() {
  for (auto& m : mirrors_) m->server->stop();
  release_->server->stop();
}

std::unique_ptr<Site> Channel::start_site(bool is_mirror) {
  auto site = std::make_unique<Site>();
  Site* s = site.get();
  // Captures the raw Site pointer; the Site stays alive until its server is stopped in the
  // destructor.
  auto handler = [this, s, is_mirror](const http::ServerRequest& req) -> http::ServerResponse {
    // The override is copied under the lock and called outside it, so a concurrent set() cannot
    // race, and a slow override does not block the logging of other requests.
    std::function<std::optional<http::ServerResponse>(const http::ServerRequest&)> fn;
    {
      std::lock_guard lk(s->mu);
      s->targets.push_back(req.target);
      fn = s->override_fn;
    }
    if (fn) {
      // An override that returns nullopt falls through to the shared content.
      if (auto r = fn(req)) return *r;
    }
    // The query is ignored, so "/m.json?arch=universal&os=macos" is looked up as "/m.json".
    std::string path = req.target.substr(0, req.target.find('?'));
    if (is_mirror) {
      auto prefix = "/" + release_->origin();
      if (!path.starts_with(prefix + "/")) return http::ServerResponse::text(404, "not mirrored");
      path = path.substr(prefix.size());
    }
    if (auto r = content(path)) return *r;
    return http::ServerResponse::text(404, "not found");
  };
  auto srv = http::HttpServer::start({.cert_file = cert_file_, .key_file = key_file_, .threads = 2}, handler);
  EXPECT_TRUE(srv) << srv.error().message();
  site->server = std::move(*srv);
  return site;
}

std::optional<http::ServerResponse> Channel::content(const std::string& path) {
  std::lock_guard lk(mu_);
  // put keeps paths unique, so the first match is the only one.
  for (const auto& [p, r] : content_)
    if (p == path) return r;
  return std::nullopt;
}

void Channel::put(const std::string& path, http::ServerResponse r) {
  std::lock_guard lk(mu_);
  for (auto& [p, old] : content_) {
    if (p == path) {
      old = std::move(r);
      return;
    }
  }
  content_.emplace_back(path, std::move(r));
}

Manifest Channel::sign(Manifest m) const {
  m.Signature = base64_encode(*signWithPem(keys_.private_pem, signingBytes(m)));
  return m;
}

Manifest Channel::publish(const std::string& manifest_path, const std::string& package_path, const std::string& package,
                          const std::string& version, const std::string& os, const std::string& arch) {
  Manifest m;
  m.UpdateAvailable = true;
  m.Version = version;
  m.OS = os;
  m.Arch = arch;
  m.DownloadURL = release_->origin() + package_path;
  m.FileSize = static_cast<std::int64_t>(package.size());
  Sha256 h;
  h.update(package.data(), package.size());
  m.SHA256 = h.hex_digest();
  m.Mandatory = true;
  m.MinSupportedVersion = "1.0.0";
  // Signed after every field is set, because the signature covers them; a field changed later
  // without re-signing fails verification.
  m = sign(m);
  http::ServerResponse pkg;
  pkg.body = package;
  put(package_path, std::move(pkg));
  put_text(manifest_path, manifest_json(m));
  return m;
}

UpdateOptions Channel::options(const std::string& manifest_path) const {
  UpdateOptions o;
  o.ManifestURL = release_->origin() + manifest_path;
  o.CurrentVersion = "1.4.1";
  o.Arch = "universal";
  o.PublicKey = keys_.public_raw;
  o.HTTPClient.extra_ca_file = ca_file_;
  o.HTTPClient.proxy_from_environment = false;
  o.TargetPath = dir_.path() + "/downloads/package";
  o.ReleaseHost = "127.0.0.1";
  std::vector<std::string> prefixes;
  // The trailing "/" matches the "/<origin>/" check in the mirror handler.
  for (const auto& m : mirrors_) prefixes.push_back(m->origin() + "/");
  o.MirrorPrefixes = prefixes;
  return o;
}

}  // namespace orb::update::testing
