/*
 * Runs the configuration service behind the HTTP listeners: it hashes passwords as
 * pbkdf2-sha256$iterations$salt$key, parses the TOML accounts file strictly, prepares private
 * state directories and loads the runtime credential key. Service::handle takes each request: it
 * checks path and method, reloads the accounts file when its time or size changed, copies the
 * settings and account under mu_, applies per-user-and-address failure delays and a per-address
 * token bucket, and returns a deferred response. That deferred call runs finish, which does the
 * PBKDF2 check, records or clears failures, reads each node's file and signs or MACs a credential
 * with the key from credential_key. mu_ guards accounts, failures, buckets and in-flight counts,
 * while key_mu_ guards the cached key.
 */
#include "service.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "bootstrap/config.hpp"
#include "bootstrap/protocol.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/stream.hpp"
#include "core/text.hpp"
#include "server/capability.hpp"

namespace orb::configd {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

namespace {

// Lowercase, two characters per byte, high nibble first.
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

// Accepts either case; an odd length or any non-hex character gives nullopt, and empty input gives
// an empty string.
std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Bounds both new hashes and stored ones, so an accounts file cannot demand more work per check
// than this.
constexpr int kMaxIterations = 10'000'000;

// PBKDF2-HMAC-SHA256 through OpenSSL, giving len raw bytes; nullopt when OpenSSL reports failure.
std::optional<std::string> pbkdf2(std::string_view password, std::string_view salt, int iterations, std::size_t len) {
  std::string out(len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(len), reinterpret_cast<unsigned char*>(out.data())) != 1)
    return std::nullopt;
  return out;
}

struct ParsedHash {
  int iterations;
  std::string salt, key;
};

// Needs exactly four '$' fields. For example "pbkdf2-sha256$100000$" + 32 hex + "$" + 64 hex gives
// 100000 iterations, a 16-byte salt and a 32-byte key. The `used` check refuses "12x".
std::optional<ParsedHash> parse_hash(std::string_view encoded) {
  auto parts = split(encoded, '$');
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return std::nullopt;
  int iterations = 0;
  try {
    std::size_t used = 0;
    iterations = std::stoi(std::string(parts[1]), &used);
    if (used != parts[1].size()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  if (iterations < 1 || iterations > kMaxIterations) return std::nullopt;
  auto salt = unhex(parts[2]);
  auto key = unhex(parts[3]);
  // The key length, 16 to 64 bytes, is also the output length VerifyPassword derives.
  if (!salt || !key || salt->size() < 8 || key->size() < 16 || key->size() > 64) return std::nullopt;
  return ParsedHash{iterations, std::move(*salt), std::move(*key)};
}

// Only letters, digits, '.', '_' and '-', up to 128 characters and not starting with '.', so no
// '/' or ".." can take node + extension outside the nodes directory.
bool valid_node_name(std::string_view n) {
  if (n.empty() || n.size() > 128 || n.front() == '.') return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

// Dotted numeric versions, missing parts counting as 0; -1, 0, 1 like strcmp.
int compare_versions(std::string_view a, std::string_view b) {
  auto pa = split(a, '.'), pb = split(b, '.');
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    auto num = [](const std::vector<std::string_view>& p, std::size_t i) -> long long {
      if (i >= p.size()) return 0;
      long long v = 0;
      for (char c : p[i]) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > 1'000'000'000) break;
      }
      return v;
    };
    auto x = num(pa, i), y = num(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Reads the whole file in binary; a failed open or a stream left bad gives an error.
Result<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return errorf("cannot read %s", p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errorf("cannot read %s", p.string());
  return ss.str();
}

}  // namespace

// Each call draws a fresh 16-byte salt and derives a 32-byte key. Both sizes fall within what
// parse_hash accepts (salt at least 8, key 16 to 64), so the output can be pasted into the
// accounts file.
Result<std::string> HashPassword(std::string_view password, int iterations) {
  if (password.empty()) return make_error("password must not be empty");
  if (iterations < 1 || iterations > kMaxIterations) return errorf("iterations must be between 1 and %d", kMaxIterations);
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return make_error("random source failed");
  std::string s(reinterpret_cast<char*>(salt), sizeof salt);
  auto key = pbkdf2(password, s, iterations, 32);
  if (!key) return make_error("password hashing failed");
  return format("pbkdf2-sha256$%d$%s$%s", iterations, hex(salt, sizeof salt),
                hex(reinterpret_cast<const unsigned char*>(key->data()), key->size()));
}

// Re-derives with the stored salt, iteration count and key length, then compares in constant time
// with CRYPTO_memcmp. A hash that does not parse fails the check.
bool VerifyPassword(std::string_view password, std::string_view encoded) {
  auto h = parse_hash(encoded);
  if (!h) return false;
  auto key = pbkdf2(password, h->salt, h->iterations, h->key.size());
  return key && CRYPTO_memcmp(key->data(), h->key.data(), key->size()) == 0;
}

// Any key not on the known lists fails, at top level, in [service] and in each [[accounts]] entry,
// and every error names the source. Settings that are left out keep the AccountFile defaults.
Result<AccountFile> ParseAccountFile(std::string_view text, std::string_view source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    std::ostringstream ss;
    ss << e.source().begin;
    return errorf("%s: %s (at %s)", std::string(source), std::string(e.description()), ss.str());
  }
  AccountFile out;
  auto fail = [&](const std::string& what) { return errorf("%s: %s", std::string(source), what); };

  // An absent key leaves dst untouched; a present non-integer such as 30.0 or "30" is an error.
  auto get_int = [&](const toml::table& t, std::string_view key, std::optional<std::int64_t>& dst) -> Error {
    if (auto* n = t.get(key)) {
      auto v = n->value<std::int64_t>();
      if (!n->is_integer() || !v) return fail(format("%s must be an integer", std::string(key)));
      dst = *v;
    }
    return {};
  };
  auto get_str = [&](const toml::table& t, std::string_view key, std::optional<std::string>& dst) -> Error {
    if (auto* n = t.get(key)) {
      if (!n->is_string()) return fail(format("%s must be a string", std::string(key)));
      dst = *n->value<std::string>();
    }
    return {};
  };
  auto interval_ok = [](std::int64_t v) { return v >= 5 && v <= 600; };
  auto endpoint_ok = [&](const std::string& ep) -> Error {
    if (auto r = bootstrap::ValidateEndpoint(ep); !r) return fail("bootstrapEndpoint: " + r.error().message());
    return {};
  };

  for (const auto& [k, v] : root) {
    if (k.str() != "service" && k.str() != "accounts") return fail(format("unknown key %q", std::string(k.str())));
    (void)v;
  }
  if (auto* svc = root.get("service")) {
    if (!svc->is_table()) return fail("service must be a table");
    const auto& t = *svc->as_table();
    for (const auto& [k, v] : t) {
      static const char* known[] = {"refreshIntervalSeconds", "capabilityTtlSeconds", "minClientVersion",
                                    "maxFailedLogins", "failureWindowSeconds", "bootstrapEndpoint"};
      bool ok = false;
      for (auto* n : known) ok = ok || k.str() == n;
      if (!ok) return fail(format("unknown key service.%s", std::string(k.str())));
      (void)v;
    }
    // i and s are shared between fields and reset before reuse, because get_int and get_str leave
    // them untouched when a key is absent, which would carry the previous field's value over.
    std::optional<std::int64_t> i;
    std::optional<std::string> s;
    if (auto e = get_int(t, "refreshIntervalSeconds", out.refresh_interval_seconds)) return e;
    if (out.refresh_interval_seconds && !interval_ok(*out.refresh_interval_seconds))
      return fail("service.refreshIntervalSeconds must be between 5 and 600");
    if (auto e = get_int(t, "capabilityTtlSeconds", i)) return e;
    if (i) {
      if (*i < 60 || *i > 30 * 24 * 3600) return fail("service.capabilityTtlSeconds must be between 60 and 2592000");
      out.capability_ttl_seconds = *i;
    }
    i.reset();
    if (auto e = get_int(t, "maxFailedLogins", i)) return e;
    if (i) {
      if (*i < 1 || *i > 1000) return fail("service.maxFailedLogins must be between 1 and 1000");
      out.max_failed_logins = static_cast<int>(*i);
    }
    i.reset();
    if (auto e = get_int(t, "failureWindowSeconds", i)) return e;
    if (i) {
      if (*i < 1 || *i > 86400) return fail("service.failureWindowSeconds must be between 1 and 86400");
      out.failure_window_seconds = *i;
    }
    if (auto e = get_str(t, "minClientVersion", s)) return e;
    // Trimmed; an empty value turns the client-version check in handle off.
    if (s) out.min_client_version = std::string(trim_space(*s));
    s.reset();
    if (auto e = get_str(t, "bootstrapEndpoint", s)) return e;
    // A blank endpoint counts as unset; any other value must pass ValidateEndpoint and is then
    // stored trimmed.
    if (s && !trim_space(*s).empty()) {
      if (auto e = endpoint_ok(*s)) return e;
      out.bootstrap_endpoint = std::string(trim_space(*s));
    }
  }
  if (auto* accs = root.get("accounts")) {
    // Being an array of tables makes each as_table() below non-null.
    if (!accs->is_array_of_tables()) return fail("accounts must be an array of tables ([[accounts]])");
    std::size_t idx = 0;
    for (const auto& node : *accs->as_array()) {
      ++idx;
      const auto& t = *node.as_table();
      auto where = format("accounts[%d]", static_cast<int>(idx));
      for (const auto& [k, v] : t) {
        static const char* known[] = {"name", "password", "nodes", "refreshIntervalSeconds", "bootstrapEndpoint"};
        bool ok = false;
        for (auto* n : known) ok = ok || k.str() == n;
        if (!ok) return fail(format("unknown key %s.%s", where, std::string(k.str())));
        (void)v;
      }
      Account a;
      std::optional<std::string> s;
      if (auto e = get_str(t, "name", s)) return e;
      a.name = s ? std::string(trim_space(*s)) : std::string();
      if (a.name.empty()) return fail(where + ".name is required");
      s.reset();
      if (auto e = get_str(t, "password", s)) return e;
      // A plain-text password is refused at load, so every stored hash parses in VerifyPassword.
      if (!s || !parse_hash(std::string(trim_space(*s))))
        return fail(format("account %q: password must be a hash made by \"orbelund-configd hash-password\"", a.name));
      a.password_hash = std::string(trim_space(*s));
      if (auto* n = t.get("nodes")) {
        if (!n->is_array()) return fail(format("account %q: nodes must be a list of names", a.name));
        for (const auto& e : *n->as_array()) {
          auto name = e.value<std::string>();
          // is_string() is tested first, so *name is never read from an empty optional.
          if (!e.is_string() || !valid_node_name(*name))
            return fail(format("account %q: node names use letters, digits, '.', '_' and '-' only", a.name));
          a.nodes.push_back(*name);
        }
      }
      if (auto e = get_int(t, "refreshIntervalSeconds", a.refresh_interval_seconds)) return e;
      if (a.refresh_interval_seconds && !interval_ok(*a.refresh_interval_seconds))
        return fail(format("account %q: refreshIntervalSeconds must be between 5 and 600", a.name));
      s.reset();
      if (auto e = get_str(t, "bootstrapEndpoint", s)) return e;
      if (s && !trim_space(*s).empty()) {
        if (auto e = endpoint_ok(*s)) return e;
        a.bootstrap_endpoint = std::string(trim_space(*s));
      }
      // Names are compared after trimming, so "ops" and " ops " are a duplicate.
      if (out.accounts.count(a.name)) return fail(format("account %q is listed twice", a.name));
      out.accounts.emplace(a.name, std::move(a));
    }
  }
  return out;
}

// expires_at is in seconds since the epoch, as finish computes it.
std::string MakeCapability(std::string_view key, std::string_view account, std::int64_t expires_at) {
  return server::MintHmacCapability(key, account, expires_at);
}

Result<std::string> CheckCapability(std::string_view key, std::string_view capability,
                                    std::chrono::system_clock::time_point now) {
  return server::CheckHmacCapability(key, capability, now);
}

// An existing directory is accepted only if group and others cannot write it, and its mode is left
// alone. A missing one is created with 0700, after creating any missing parents the same way. An
// empty path is a no-op.
Error PreparePrivateDir(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return errorf("%s is not a directory", dir.string());
    // Someone else could swap or plant files here; and its mode is not ours
    // to change (think of /tmp and its sticky bit).
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      char mode[8];
      // Printed in octal, e.g. 1777 for a world-writable sticky directory.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return errorf("%s is writable by other users (mode %s); use a directory only its owner can write",
                    dir.string(), std::string(mode));
    }
    return {};
  }
  // Any stat failure other than "does not exist", such as EACCES, is fatal.
  if (errno != ENOENT) return errorf("cannot use %s: %s", dir.string(), std::string(std::strerror(errno)));
  // The parent_path() != dir test stops the recursion at the root.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    // Missing parents are ours too; an existing one is used as it is.
    struct stat pst {};
    if (::stat(dir.parent_path().c_str(), &pst) != 0) {
      if (auto e = PreparePrivateDir(dir.parent_path())) return e;
    }
  }
  // EEXIST is tolerated in case the directory appeared between stat and mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return errorf("cannot create %s: %s", dir.string(), std::string(std::strerror(errno)));
  ::chmod(dir.c_str(), 0700);  // the umask may have taken bits off, never more
  return {};
}

// With max 64, a 300-byte name is logged as its first 64 bytes plus "...(300 bytes)".
std::string LogSafe(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return format("%s...(%d bytes)", std::string(text.substr(0, max)), text.size());
}

std::string ClientKey(std::string_view remote) {
  std::string host(remote);
  if (auto hp = split_host_port(remote)) host = hp->first;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return host;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string();
  if (addr.is_v4()) return addr.to_string();
  auto bytes = addr.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// With create set, a missing key is written as 32 random bytes in hex to FILE.tmp and renamed into
// place, so readers never see half a key; an existing file is never replaced. The content is
// trimmed and must decode to at least 16 bytes.
Result<std::string> LoadCapabilityKey(const fs::path& file, bool create) {
  std::error_code ec;
  if (create && file.has_parent_path()) {
    if (auto e = PreparePrivateDir(file.parent_path())) return errorf("capability key: %v", e);
  }
  if (create && !fs::exists(file, ec)) {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return make_error("random source failed");
    auto tmp = file;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      ::chmod(tmp.c_str(), 0600);
      out << hex(raw, sizeof raw) << "\n";
      if (!out) return errorf("cannot write %s", tmp.string());
    }
    fs::rename(tmp, file, ec);
    if (ec) return errorf("cannot write %s: %s", file.string(), ec.message());
  }
  auto text = read_file(file);
  if (!text) return text.error();
  auto key = unhex(std::string(trim_space(*text)));
  if (!key || key->size() < 16) return errorf("%s does not hold a hexadecimal key of at least 16 bytes", file.string());
  return std::move(*key);
}

Result<std::shared_ptr<Service>> Service::create(ServiceOptions opts) {
  // Defaults to a "nodes" directory beside the accounts file; opts.now can be replaced for a
  // custom clock.
  if (opts.nodes_dir.empty()) opts.nodes_dir = opts.accounts_file.parent_path() / "nodes";
  if (!opts.now) opts.now = [] { return SysClock::now(); };
  std::shared_ptr<Service> svc(new Service(std::move(opts)));
  // The first load must succeed, so an unreadable or invalid accounts file stops create.
  if (auto e = svc->reload_if_changed()) return e;
  return svc;
}

// The file is parsed again only when its modification time or size differs from the last load.
// accounts_size_ 0 means "never loaded", which is why an empty file is stored as size 1. Parsing
// happens outside the lock, and on any error the previous accounts stay in place.
Error Service::reload_if_changed() {
  std::error_code ec;
  auto mtime = fs::last_write_time(opts_.accounts_file, ec);
  if (ec) return errorf("cannot read %s: %s", opts_.accounts_file.string(), ec.message());
  auto size = fs::file_size(opts_.accounts_file, ec);
  if (ec) return errorf("cannot read %s: %s", opts_.accounts_file.string(), ec.message());
  {
    std::lock_guard lock(mu_);
    if (mtime == accounts_mtime_ && size == accounts_size_ && accounts_size_ != 0) return {};
  }
  auto text = read_file(opts_.accounts_file);
  if (!text) return text.error();
  auto parsed = ParseAccountFile(*text, opts_.accounts_file.string());
  if (!parsed) return parsed.error();
  std::lock_guard lock(mu_);
  // The first load is not logged; only later reloads are.
  bool first = accounts_size_ == 0;
  accounts_ = std::move(*parsed);
  accounts_mtime_ = mtime;
  accounts_size_ = size == 0 ? 1 : size;
  if (!first) log::infof("reloaded %s: %d accounts", opts_.accounts_file.string(), static_cast<int>(accounts_.accounts.size()));
  return {};
}

// The stamp (device, inode, size, mtime, ctime) is compared with the cached one. A key renamed
// into place changes the inode, so a rotation is picked up at the next login with no restart.
Result<std::string> Service::credential_key() {
  const bool signing = !opts_.capability_signing_key.empty();
  const fs::path& file = signing ? opts_.capability_signing_key : opts_.capability_key;
  FileStamp stamp;
  struct stat st {};
  int stat_errno = 0;
  if (::stat(file.c_str(), &st) != 0) {
    stat_errno = errno;
  } else {
    stamp.present = true;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A change of mode or owner (a key made readable again) shows here.
    stamp.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  }
  std::lock_guard lock(key_mu_);
  // An unchanged stamp returns the cached result, a cached error included, without logging again.
  if (key_read_ && stamp == key_stamp_) return key_;
  Result<std::string> key = make_error("no key");
  if (!stamp.present) {
    key = errorf("cannot read %s: %s", file.string(), std::string(std::strerror(stat_errno)));
  } else {
    key = signing ? server::LoadSigningKey(file, false) : LoadCapabilityKey(file, false);
  }
  // Said once per change of the file, not at every login.
  if (!key) {
    log::errorf("runtime credential key unusable, logins are answered %s until it is fixed: %v",
                kCodeCapabilityUnavailable, key.error());
  } else if (key_read_) {
    log::infof("runtime credential key %s read again", file.string());
  }
  // The stamp is stored even on failure, so the error is logged once per change of the file.
  key_read_ = true;
  key_stamp_ = stamp;
  key_ = key;
  return key;
}

http::ServerResponse Service::reply(const std::string& code, const std::string& message, int status) const {
  bootstrap::ResponseEnvelope env;
  env.Code = boost::json::string(code);
  env.Message = message;
  http::ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  r.body = json::encode(env);
  return r;
}

http::ServerResponse Service::handle(const http::ServerRequest& req) {
  // Any query string is ignored when matching the path.
  auto path = req.target.substr(0, req.target.find('?'));
  if (path != opts_.path) return http::ServerResponse::text(404, "not found\n");
  if (req.method != "POST") {
    auto r = http::ServerResponse::text(405, "method not allowed\n");
    r.headers.push_back({"Allow", "POST"});
    return r;
  }
  // Runs on every POST; a broken edit is logged and the last good accounts keep serving.
  if (auto e = reload_if_changed()) log::errorf("keeping the previous accounts: %v", e);

  bootstrap::FetchRequest fr;
  if (auto e = json::decode(req.body, fr)) return reply(kCodeBadRequest, "request body is not a valid request", 400);
  const std::string user(trim_space(fr.Credential.Username));
  auto answer = [&](const std::string& code, const std::string& message) {
    log::infof("request from %s for %q: %s", req.remote, LogSafe(user), code);
    return reply(code, message);
  };

  // A snapshot is taken under the lock, so the deferred check sees one consistent view even if a
  // reload happens meanwhile.
  AccountFile settings;
  std::optional<Account> account;
  {
    std::lock_guard lock(mu_);
    settings.refresh_interval_seconds = accounts_.refresh_interval_seconds;
    settings.capability_ttl_seconds = accounts_.capability_ttl_seconds;
    settings.min_client_version = accounts_.min_client_version;
    settings.max_failed_logins = accounts_.max_failed_logins;
    settings.failure_window_seconds = accounts_.failure_window_seconds;
    settings.bootstrap_endpoint = accounts_.bootstrap_endpoint;
    if (auto it = accounts_.accounts.find(user); it != accounts_.accounts.end()) account = it->second;
  }

  if (trim_space(fr.Version) != "v1") return answer(kCodeVersionUnsupported, format("api version %q is not supported", fr.Version));
  // With a minimum of "2.1", client "2.0.9" compares 2 = 2, then 0 < 1, and is refused; a missing
  // client version is refused too.
  if (!settings.min_client_version.empty() &&
      (trim_space(fr.ClientVersion).empty() || compare_versions(std::string(trim_space(fr.ClientVersion)), settings.min_client_version) < 0))
    return answer(kCodeVersionUnsupported,
                  format("client version %q is older than %s", fr.ClientVersion, settings.min_client_version));

  const std::string client = ClientKey(req.remote);
  // The newline keeps the user and address parts apart, so failures count per user name per client
  // address, for unknown names too.
  const std::string pair = user + "\n" + client;
  auto now = opts_.now();
  auto window = std::chrono::seconds(settings.failure_window_seconds);
  {
    std::lock_guard lock(mu_);
    prune_locked(now, window);
    // With maxFailedLogins 5, a count of 5 waits 1 s after the last failure and a count of 7 waits
    // 4 s, capped at the failure window. Doublings stop at 30, so the shift cannot overflow.
    if (auto it = failures_.find(pair); it != failures_.end() && it->second.count >= settings.max_failed_logins) {
      // 1 s after the first failure past the free ones, doubling from there.
      auto doublings = std::min(it->second.count - settings.max_failed_logins, 30);
      auto delay = std::min<std::chrono::seconds>(std::chrono::seconds(std::int64_t{1} << doublings), window);
      auto until = it->second.last + delay;
      if (now < until) {
        auto wait = std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
        return answer(kCodeRateLimited,
                      format("too many failed logins; try again in %d seconds", std::max<long long>(wait, 1)));
      }
    }
    // The address pays a token for the hashing it is about to cause.
    auto [bit, fresh] = buckets_.try_emplace(client);
    auto& b = bit->second;
    double burst = std::max(1, opts_.login_burst);
    if (fresh) {
      // A new address starts with a full bucket of login_burst tokens (at least 1).
      b.tokens = burst;
    } else {
      double elapsed = std::chrono::duration<double>(now - b.last).count();
      // Refills at login_rate per second up to the burst: with rate 2 and an empty bucket, one
      // token is back after 0.5 s. A clock that runs backwards adds nothing.
      b.tokens = std::min(burst, b.tokens + std::max(0.0, elapsed) * opts_.login_rate);
    }
    b.last = now;
    // The address is also refused while logins_in_flight (at least 1) of its checks are queued or
    // running.
    bool busy = in_flight_[client] >= std::max(1, opts_.logins_in_flight);
    if (b.tokens < 1 || busy) {
      // The [] lookup above inserts a zero entry for a new client, and that entry is removed again
      // here.
      if (in_flight_[client] == 0) in_flight_.erase(client);
      // A busy address waits 1 s; otherwise the wait is the time to one token, e.g. 0.2 tokens at
      // rate 2 gives ceil(0.4) = 1 s, and a rate of 0 gives 60 s.
      long long wait = busy ? 1
                       : opts_.login_rate > 0 ? static_cast<long long>(std::ceil((1 - b.tokens) / opts_.login_rate))
                                              : 60;
      wait = std::max<long long>(wait, 1);
      log::infof("request from %s for %q: throttled", req.remote, LogSafe(user));
      auto r = reply(kCodeRateLimited, format("too many requests from this address; try again in %d seconds", wait),
                     429);
      r.headers.push_back({"Retry-After", std::to_string(wait)});
      return r;
    }
    // The token and the in-flight slot are taken before the check is queued, so the queued work is
    // already paid for.
    b.tokens -= 1;
    ++in_flight_[client];
  }
  // Held by the deferred check: released when it has run, or when the
  // server drops it (a full queue, a stop).
  std::shared_ptr<void> slot(nullptr, [self = shared_from_this(), client](void*) {
    std::lock_guard lock(self->mu_);
    if (auto it = self->in_flight_.find(client); it != self->in_flight_.end() && --it->second <= 0)
      self->in_flight_.erase(it);
  });
  http::ServerResponse deferred;
  // Everything the check needs is copied in, and now is the admission time, not the time the check
  // runs.
  deferred.deferred = [self = shared_from_this(), user, client, password = fr.Credential.Password,
                       remote = req.remote, settings, account, now, slot]() mutable {
    return self->finish(std::move(user), std::move(client), std::move(password), std::move(remote),
                        std::move(settings), std::move(account), now);
  };
  return deferred;
}

// Answer for requests the hash queue has no room for, with HTTP 503 and Retry-After of 1 s.
http::ServerResponse Service::busy_response() const {
  auto r = reply(kCodeBusy, "the service is busy; try again shortly", 503);
  r.headers.push_back({"Retry-After", "1"});
  return r;
}

// Caller holds mu_. A clock that went backwards forces a pass. Failures go once the window has
// passed since the last one; buckets go once they would have refilled to the burst, which is how a
// fresh bucket starts anyway.
void Service::prune_locked(TimePoint now, std::chrono::seconds window) {
  // Whole passes at most once a second: entries only matter while they
  // hold a delay or a spent bucket, and guessed names must not pile up.
  if (now >= last_prune_ && now - last_prune_ < std::chrono::seconds(1)) return;
  last_prune_ = now;
  std::erase_if(failures_, [&](const auto& kv) { return kv.second.last + window <= now; });
  double burst = std::max(1, opts_.login_burst);
  std::erase_if(buckets_, [&](const auto& kv) {
    double elapsed = std::chrono::duration<double>(now - kv.second.last).count();
    return kv.second.tokens + std::max(0.0, elapsed) * opts_.login_rate >= burst;
  });
}

// Runs the hashing for a request that handle admitted, then builds the reply from the snapshot
// taken at admission.
http::ServerResponse Service::finish(std::string user, std::string client, std::string password, std::string remote,
                                     AccountFile settings, std::optional<Account> account, TimePoint admitted) {
  auto answer = [&](const std::string& code, const std::string& message) {
    log::infof("request from %s for %q: %s", remote, LogSafe(user), code);
    return reply(code, message);
  };
  const std::string pair = user + "\n" + client;
  bool ok = false;
  // An empty user name never matches, even if such an account could exist.
  if (account && !user.empty()) {
    ok = VerifyPassword(password, account->password_hash);
  } else {
    // An unknown account costs the same hashing work as a known one.
    static const std::string dummy = *HashPassword("unused", kDefaultIterations);
    (void)VerifyPassword(password, dummy);
  }
  // The credential's life counts from the request, not from the end of the
  // (possibly queued) check.
  auto now = admitted;
  if (!ok) {
    std::lock_guard lock(mu_);
    // Failures are stamped when the check ends, so the delay runs from then.
    auto failed_at = opts_.now();
    auto& f = failures_[pair];
    // A count whose last failure is older than the window restarts at 1, in case pruning has not
    // run yet.
    if (f.count > 0 && f.last + std::chrono::seconds(settings.failure_window_seconds) <= failed_at) f.count = 0;
    ++f.count;
    f.last = failed_at;
    return answer(kCodeAuthFailed, "account or password is incorrect");
  }
  {
    std::lock_guard lock(mu_);
    // A success clears the count for this user at this address only.
    failures_.erase(pair);
  }
  if (account->nodes.empty()) return answer(kCodeNoTunnels, format("account %q has no tunnels", user));

  std::vector<std::string> texts;
  for (const auto& node : account->nodes) {
    std::optional<std::string> text;
    // The first regular file among .toml, .yaml, .yml and .json is used. If that file cannot be
    // read, the search stops and the node is reported missing.
    for (const char* ext : {".toml", ".yaml", ".yml", ".json"}) {
      auto p = opts_.nodes_dir / (node + ext);
      std::error_code ec;
      if (!fs::is_regular_file(p, ec)) continue;
      auto t = read_file(p);
      if (t) text = std::move(*t);
      break;
    }
    if (!text) return answer(kCodeServerNotFound, format("node %q is not available", node));
    texts.push_back(std::move(*text));
  }

  // With a TTL of 3600, a login admitted at 12:00:00 gets a credential expiring at 13:00:00, even
  // if the check ran at 12:00:05.
  auto expires = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() +
                 settings.capability_ttl_seconds;
  // With a signing key, credentials are signed (servers hold only the public
  // key); otherwise they carry a MAC with the shared key. A key that cannot
  // be used has been logged by credential_key() already.
  Result<std::string> capability = make_error("no key");
  // Fetched only after the password and node checks pass, so a key problem affects only logins
  // that would otherwise succeed.
  auto key = credential_key();
  if (key && !opts_.capability_signing_key.empty()) capability = server::MintSignedCapability(*key, user, expires);
  else if (key) capability = MakeCapability(*key, user, expires);
  if (!capability) {
    // Key errors are logged by credential_key, so only minting errors are logged here.
    if (key) log::errorf("runtime credential for %q: %v", LogSafe(user), capability.error());
    return answer(kCodeCapabilityUnavailable, "runtime credential cannot be issued now");
  }

  bootstrap::Config cfg;
  cfg.Version = "v1";
  cfg.RefreshIntervalSeconds =
      account->refresh_interval_seconds ? account->refresh_interval_seconds : settings.refresh_interval_seconds;
  cfg.BootstrapEndpoint = account->bootstrap_endpoint.value_or(settings.bootstrap_endpoint);
  cfg.RuntimeCapability = *capability;
  cfg.RuntimeCapabilityExpiresAt = expires;
  // A single node's text goes inline; several become child configs, each with its own SHA-256.
  if (texts.size() == 1) {
    cfg.Content = texts[0];
    cfg.SHA256 = bootstrap::Sha256Hex(texts[0]);
  } else {
    for (auto& t : texts) {
      bootstrap::Config child;
      child.Version = "v1";
      child.SHA256 = bootstrap::Sha256Hex(t);
      child.Content = std::move(t);
      cfg.Configs.push_back(std::move(child));
    }
  }
  bootstrap::ResponseEnvelope env;
  env.Code = boost::json::string("OK");
  env.Message = "ok";
  env.Data = std::move(cfg);
  log::infof("request from %s for %q: OK, %d nodes", remote, LogSafe(user), static_cast<int>(account->nodes.size()));
  http::ServerResponse r;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  r.body = json::encode(env);
  return r;
}

}  // namespace orb::configd
