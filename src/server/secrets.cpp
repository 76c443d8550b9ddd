/*
 * Gathers what the server needs at start: the auth token, the TLS certificate and key, and an
 * optional run-time credential check. A token given in the settings wins; otherwise it is read
 * from a file, which is filled with random content when it does not exist. Without a configured
 * certificate, a local CA and a server certificate signed by it are generated in the state
 * directory and reused on later starts. Credential mode "hmac" reads a hexadecimal key file and
 * "ed25519" a public key; any other mode leaves the check empty.
 */
#include "server/secrets.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <fstream>

#include "core/file.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "server/capability.hpp"
#include "transport/pki.hpp"

namespace orb::server {

namespace fs = std::filesystem;

namespace {

// A missing directory is created with mode 0700. An existing one must be a directory that neither
// group nor others can write.
Error private_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return errorf("cannot create %s: %s", dir.string(), ec.message());
    ::chmod(dir.c_str(), 0700);
    return {};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errorf("%s is not a directory", dir.string());
  // Keys live here: a directory others may write to could have them swapped.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return errorf("%s is writable by others; refusing to keep keys there", dir.string());
  return {};
}

// `made` receives the token only when this call generated the file, so the caller can tell a fresh
// token from a loaded one.
Result<std::string> load_or_make_token(const fs::path& file, std::optional<std::string>& made) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (auto e = private_dir(file.parent_path())) return e;
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) return make_error("random source failed");
    auto token = HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    // The token is written to a .tmp sibling and then renamed, so an interrupted write never
    // leaves a partial token file under the real name.
    auto tmp = file;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      ::chmod(tmp.c_str(), 0600);
      out << token << "\n";
      if (!out) return errorf("cannot write %s", tmp.string());
    }
    fs::rename(tmp, file, ec);
    if (ec) return errorf("cannot write %s: %s", file.string(), ec.message());
    made = token;
  }
  // The file is read back even just after writing it, so both paths trim the trailing newline and
  // any whitespace the same way.
  auto text = read_file(file.string());
  if (!text) return text.error();
  auto token = std::string(trim_space(*text));
  if (token.empty()) return errorf("%s is empty", file.string());
  return token;
}

}  // namespace

Result<ServerSecrets> PrepareSecrets(const ServerSettings& s) {
  ServerSecrets out;
  fs::path state(s.stateDir);

  if (!s.auth.token.empty()) {
    out.token = s.auth.token;
  } else {
    auto file = s.auth.tokenFile.empty() ? state / "token" : fs::path(s.auth.tokenFile);
    auto t = load_or_make_token(file, out.new_token);
    if (!t) return errorf("auth token: %w", t.error());
    out.token = std::move(*t);
  }

  std::string cert = s.transport.tls.certFile, key = s.transport.tls.keyFile;
  if (cert.empty()) {
    if (auto e = private_dir(state)) return e;
    auto ca_cert = state / "ca.crt", ca_key = state / "ca.key";
    auto srv_cert = state / "server.crt", srv_key = state / "server.key";
    std::error_code ec;
    if (!fs::exists(ca_cert, ec) || !fs::exists(ca_key, ec)) {
      auto ca = transport::pki::generate_ca({.common_name = "orbelund-serverd local CA"});
      if (!ca) return errorf("making the CA: %w", ca.error());
      if (auto e = transport::pki::write_pem(*ca, ca_cert, ca_key)) return e;
      // Removing the old server certificate makes the next block issue one signed by the new CA.
      fs::remove(srv_cert, ec);  // a new CA needs a new server certificate
    }
    if (!fs::exists(srv_cert, ec) || !fs::exists(srv_key, ec)) {
      auto ca = transport::pki::load_pem(ca_cert, ca_key);
      if (!ca) return errorf("reading the CA: %w", ca.error());
      transport::pki::ServerOptions so;
      for (const auto& n : s.transport.tls.serverNames) {
        boost::system::error_code bec;
        boost::asio::ip::make_address(n, bec);
        (bec ? so.dns_names : so.ip_addresses).push_back(n);
      }
      // 825 days of validity.
      so.validity = std::chrono::hours(24 * 825);
      auto srv = transport::pki::issue_server(*ca, so);
      if (!srv) return errorf("making the server certificate: %w", srv.error());
      if (auto e = transport::pki::write_pem(*srv, srv_cert, srv_key)) return e;
    }
    cert = srv_cert.string();
    key = srv_key.string();
    // ca_file is set only when the certificates were generated here.
    out.ca_file = ca_cert.string();
  }
  auto tls = transport::NewServerTLSConfig(cert, key, s.transport.tls.trustedCaFile);
  if (!tls) return errorf("TLS: %w", tls.error());
  out.tls = *tls;
  out.quic.cert_file = cert;
  out.quic.key_file = key;
  out.quic.ca_file = s.transport.tls.trustedCaFile;

  if (s.credential.mode == "hmac") {
    auto text = read_file(s.credential.keyFile);
    if (!text) return errorf("credential key: %w", text.error());
    auto k = HexDecode(trim_space(*text));
    // At least 16 decoded bytes are required, which is 32 hexadecimal characters.
    if (!k || k->size() < 16)
      return errorf("%s does not hold a hexadecimal key of at least 16 bytes", s.credential.keyFile);
    // The key moves into the closure, which checks each credential against the wall clock at the
    // time of the check.
    out.credential = [key = std::move(*k)](std::string_view cred) {
      return CheckHmacCapability(key, cred, std::chrono::system_clock::now());
    };
  } else if (s.credential.mode == "ed25519") {
    auto text = read_file(s.credential.publicKeyFile);
    if (!text) return errorf("credential public key: %w", text.error());
    // Fail at start, not at the first login, on a file that is not a key.
    if (auto probe = CheckSignedCapability(*text, "cap2.00.1.00", std::chrono::system_clock::now());
        !probe && probe.error().message().find("public key") != std::string::npos)
      return errorf("%s: %v", s.credential.publicKeyFile, probe.error());
    out.credential = [pem = std::move(*text)](std::string_view cred) {
      return CheckSignedCapability(pem, cred, std::chrono::system_clock::now());
    };
  }
  return out;
}

}  // namespace orb::server
