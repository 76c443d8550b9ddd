// The local configuration service: accounts with hashed passwords, node
// configuration texts from a directory, short-lived runtime credentials,
// and the reply and rejection codes the desktop client understands.
//
// The account file and node files are read again whenever they change, so a
// running client picks up edits at its next poll. So is the credential key:
// an operator rotates it by putting a new file in place, without a restart.
// While its file is missing or does not hold a key, a login that passes
// every other check is answered RIZU_CONFIG_CAPABILITY_UNAVAILABLE, and the
// log says why, once per change of the file.
//
// Every password check costs a deliberately slow hash, so a login is admitted
// to it in steps that cost nothing: the request must parse, the pair (account,
// client address) must not be waiting out a delay for its failed logins, and
// the client address must have a token left in its bucket and fewer than
// `logins_in_flight` checks queued or running. Only then does
// `handle` hand back a deferred response that does the hashing, which the
// HTTP server runs on its workers behind a bounded queue. Failed logins are
// counted per account and address, so a stranger's guesses delay only the
// stranger; the delay doubles with every failure past the free ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "http/server.hpp"

namespace orb::configd {

// Rejection codes sent in the reply's "code".
inline constexpr const char* kCodeAuthFailed = "RIZU_CONFIG_AUTH_FAILED";
inline constexpr const char* kCodeRateLimited = "RIZU_CONFIG_RATE_LIMITED";
inline constexpr const char* kCodeNoTunnels = "RIZU_CONFIG_NO_TUNNELS";
inline constexpr const char* kCodeServerNotFound = "RIZU_CONFIG_SERVER_NOT_FOUND";
inline constexpr const char* kCodeCapabilityUnavailable = "RIZU_CONFIG_CAPABILITY_UNAVAILABLE";
inline constexpr const char* kCodeVersionUnsupported = "RIZU_CONFIG_VERSION_UNSUPPORTED";
inline constexpr const char* kCodeBadRequest = "RIZU_CONFIG_BAD_REQUEST";
inline constexpr const char* kCodeBusy = "RIZU_CONFIG_BUSY";

inline constexpr const char* kDefaultPath = "/api/v1/rizu/config";
inline constexpr int kDefaultIterations = 600000;

// "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>" with a fresh 16-byte salt.
Result<std::string> HashPassword(std::string_view password, int iterations = kDefaultIterations);
// Checks a password against such a text in constant time; malformed texts
// never match.
bool VerifyPassword(std::string_view password, std::string_view encoded);

struct Account {
  std::string name;
  std::string password_hash;
  std::vector<std::string> nodes;
  std::optional<std::int64_t> refresh_interval_seconds;
  std::optional<std::string> bootstrap_endpoint;
};

struct AccountFile {
  std::optional<std::int64_t> refresh_interval_seconds;
  std::int64_t capability_ttl_seconds = 3600;
  std::string min_client_version;
  // Failed logins of one account from one address before each further try
  // has to wait (1 s, then doubling, at most the window); the count is
  // forgotten a window after the last failure, or at a success.
  int max_failed_logins = 5;
  std::int64_t failure_window_seconds = 300;
  std::string bootstrap_endpoint;
  std::map<std::string, Account> accounts;
};

// Parses the TOML account file (format in docs/configd.md).
Result<AccountFile> ParseAccountFile(std::string_view text, std::string_view source = "accounts file");

struct ServiceOptions {
  std::filesystem::path accounts_file;
  std::filesystem::path nodes_dir;        // default: "nodes" beside the account file
  std::filesystem::path capability_key;   // HMAC key (hex) for runtime credentials
  // When set, credentials are signed with this Ed25519 key (PEM) instead,
  // so tunnel servers need only its public key.
  std::filesystem::path capability_signing_key;
  std::string path = kDefaultPath;
  // Password checks per client address (IPv6: per /64): a bucket of
  // `login_burst` tokens refilled at `login_rate` per second.
  double login_rate = 2;
  int login_burst = 10;
  // Password checks of one client address queued or running at once, so
  // that one address cannot fill the queue in front of everyone else.
  int logins_in_flight = 2;
  // Wall clock, replaceable for tests of expiry.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Credential text: "cap1.<account hex>.<expiry>.<hmac-sha256 hex>", the MAC
// over "cap1.<account hex>.<expiry>" with the capability key. The code is
// shared with the tunnel server (server/capability.hpp), which also has the
// signed form.
std::string MakeCapability(std::string_view key, std::string_view account, std::int64_t expires_at);
// Checks a credential and returns its account; for tunnel servers sharing the key.
Result<std::string> CheckCapability(std::string_view key, std::string_view capability,
                                    std::chrono::system_clock::time_point now);

// Reads a capability key file (64 hex digits); creates it (mode 0600) when
// `create` is set and it does not exist. With `create`, its directory is
// made private as PreparePrivateDir does.
Result<std::string> LoadCapabilityKey(const std::filesystem::path& file, bool create);

// A directory for private files: a missing one is created with mode 0700
// (with any missing parents); an existing one is left as it is, unless
// others may write to it, which is refused.
Error PreparePrivateDir(const std::filesystem::path& dir);

// Outside input as it may appear in the log: at most `max` bytes, and a
// note of the full length when cut.
std::string LogSafe(std::string_view text, std::size_t max = 64);

// The key that groups a client's requests: the address without the port,
// IPv6 addresses by their /64 (one host usually holds a whole /64).
std::string ClientKey(std::string_view remote);

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Loads the account file once; a broken file fails here.
  static Result<std::shared_ptr<Service>> create(ServiceOptions opts);

  // Answers one HTTP request: at once, or with a deferred response that
  // checks the password (see the model above). Thread-safe.
  http::ServerResponse handle(const http::ServerRequest& req);

  // The answer for a request that finds the hashing queue full: HTTP 503,
  // which clients take as "try again later".
  http::ServerResponse busy_response() const;

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Failures {
    int count = 0;
    TimePoint last;
  };
  struct Bucket {
    double tokens = 0;
    TimePoint last;
  };
  explicit Service(ServiceOptions opts) : opts_(std::move(opts)) {}
  Error reload_if_changed();
  http::ServerResponse reply(const std::string& code, const std::string& message, int status = 200) const;
  http::ServerResponse finish(std::string user, std::string client, std::string password, std::string remote,
                              AccountFile settings, std::optional<Account> account, TimePoint admitted);
  void prune_locked(TimePoint now, std::chrono::seconds window);
  // The credential key (raw HMAC key, or the signing key's PEM) as its file
  // holds it now: read again only when the file is another one than last
  // time (identity, size, times), so a login costs no read.
  Result<std::string> credential_key();

  // What a key file looked like when it was last read; `present` false
  // when it could not be looked at.
  struct FileStamp {
    bool present = false;
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  ServiceOptions opts_;
  std::mutex mu_;
  AccountFile accounts_;
  std::filesystem::file_time_type accounts_mtime_{};
  std::uintmax_t accounts_size_ = 0;
  // Failed logins per account and client key ("<account>\n<client>").
  std::map<std::string, Failures> failures_;
  // Password-check tokens per client key.
  std::map<std::string, Bucket> buckets_;
  // Password checks queued or running per client key.
  std::map<std::string, int> in_flight_;
  TimePoint last_prune_{};

  std::mutex key_mu_;
  bool key_read_ = false;
  FileStamp key_stamp_;
  Result<std::string> key_ = make_error("not read yet");
};

}  // namespace orb::configd
