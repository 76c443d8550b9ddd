// The manifest and download steps over HTTPS.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/format.hpp"
#include "core/text.hpp"
#include "update/files.hpp"
#include "update/internal.hpp"

namespace orb::update {
namespace {

// Each manifest endpoint gets five seconds in total before the next one is tried.
constexpr auto kManifestAttemptLimit = std::chrono::seconds(5);
// A download may take as long as it needs; what ends it is failing to
// connect, or the server going silent, for this long.
constexpr auto kDownloadStallLimit = std::chrono::seconds(15);
// The redirect policy counts previous hops in via; the tenth hop is refused. The error text
// repeats the number, so both change together.
constexpr std::size_t kMaxRedirects = 10;
// How often a download hands its written bytes to the disk in the background.
constexpr std::int64_t kWritebackStep = 8 << 20;

// "404 Not Found" as the server sent it; the code alone if it sent nothing.
std::string status_text(const http::Response& r) {
  // An empty reason phrase falls back to the bare status code, e.g. "404".
  return r.status_text.empty() ? std::to_string(r.status) : r.status_text;
}

// Clears the caller's timeouts and body cap: time is bounded by the per-attempt context for
// manifests and by the stall limits set in download, size by the sinks.
http::Options client_options(const UpdateOptions& opts) {
  http::Options o = opts.HTTPClient;
  o.timeout = std::chrono::milliseconds(0);
  o.connect_timeout = std::chrono::milliseconds(0);
  o.idle_timeout = std::chrono::milliseconds(0);
  o.max_body = 0;
  o.redirect_policy = [](const http::Redirect& r) -> Error {
    if (r.via.size() >= kMaxRedirects) return make_error("stopped after 10 redirects");
    // Every redirect target must pass the same HTTPS check as the starting URL.
    return validateHTTPS(r.url);
  };
  return o;
}

// Ends a request whose final status is not 200 before its body is read: an
// error page is never taken for a manifest or a package.
struct StatusRefused : ErrorImpl {
  explicit StatusRefused(std::string t) : text(std::move(t)) {}
  std::string message() const override { return text; }
  std::string text;
};

// Runs on the response head, before any body byte reaches the sink; `what` must outlive the
// returned check, as the string literals passed here do.
http::HeadCheck require_ok(const char* what) {
  return [what](int status, const std::string& status_text, const std::vector<http::Header>&) -> Error {
    if (status == 200) return {};
    // Produces texts such as "update manifest status: Not Found".
    return make_error_of<StatusRefused>(format("%s status: %s", what, status_text));
  };
}

// The error to record for a failed exchange: a refused redirect, a refused
// status and a refused body are reported by their own texts.
Error exchange_error(const Error& err) {
  // The first cause of a redirect failure, or of a failure carrying StatusRefused, is returned, so
  // the endpoint record shows the policy's or the status text instead of the transport wrapper.
  if (auto* t = as<http::TransportError>(err)) {
    if (t->kind() == http::TransportError::Kind::Redirect || as<StatusRefused>(err)) {
      auto causes = t->unwrap();
      if (!causes.empty()) return causes.front();
    }
  }
  return err;
}

// One shared instance, so `is` can recognise the sink's refusal after the client wraps it.
const Error& manifest_too_large() {
  static const Error e = make_error("update manifest is too large");
  return e;
}
const Error& download_size_mismatch() {
  static const Error e = make_error("update download size mismatch or too large");
  return e;
}

Result<Manifest> fetchManifest(const Context& ctx, const std::string& candidate, const UpdateOptions& opts) {
  if (auto e = validateHTTPS(candidate)) return e;
  // The platform query is added only after the bare candidate passed the HTTPS check.
  auto url = withPlatformQuery(candidate, opts.OS, opts.Arch);
  if (!url) return url.error();
  std::string body;
  const auto limit = static_cast<std::uint64_t>(opts.MaxManifestBytes);
  auto sink = [&](std::string_view chunk) -> Error {
    // Checked before appending, so the body never exceeds the limit: with a 1 MiB limit and
    // 1,000,000 bytes held, a 100,000-byte chunk ends the transfer.
    if (body.size() + chunk.size() > limit) return manifest_too_large();
    body.append(chunk);
    return {};
  };
  http::Client client(client_options(opts));
  auto resp = client.send_blocking(
      ctx, http::Request{.method = "GET", .url = *url, .head_check = require_ok("update manifest")}, sink);
  if (!resp) {
    // The size refusal is reported by itself, not through the transport wrapper.
    if (is(resp.error(), manifest_too_large())) return manifest_too_large();
    return exchange_error(resp.error());
  }
  // A non-200 that still reaches here is refused the same way the head check does.
  if (resp->status != 200) return errorf("update manifest status: %s", status_text(*resp));
  Manifest m;
  if (auto e = json::decode(body, m)) return errorf("decode update manifest: %w", e);
  return m;
}

// Structure first, then platform, the HTTPS download URL and a size between 1 and MaxPackageBytes;
// the signature check comes last.
Error checkOfferedManifest(const Manifest& m, const UpdateOptions& opts) {
  if (auto e = validateManifest(m)) return e;
  if (m.OS != opts.OS || m.Arch != opts.Arch) return errorf("update platform mismatch: %s/%s", m.OS, m.Arch);
  if (auto e = validateHTTPS(m.DownloadURL)) return e;
  if (m.FileSize <= 0 || m.FileSize > opts.MaxPackageBytes) return make_error("update file size is invalid or too large");
  return verifySignature(m, opts.PublicKey);
}

// Joins endpoint records with "; ", e.g. "a: x; b: y"; an empty list gives "".
std::string join_records(const std::vector<std::string>& records) {
  std::string s;
  for (const auto& r : records) {
    if (!s.empty()) s += "; ";
    s += r;
  }
  return s;
}

Result<std::string> download(const Context& ctx, const std::string& candidate, const UpdateOptions& opts,
                                  const Manifest& m) {
  if (auto e = validateHTTPS(candidate)) return e;
  TempFile file;
  // The package is written to a temporary file in the download directory under this name prefix.
  if (auto e = file.create(downloadDir(opts), ".orbelund-qrxc-update-")) return e;
  file.use_direct_io();
  Sha256 hash;
  std::int64_t received = 0, scheduled = 0;
  const std::int64_t expected = m.FileSize;
  // Hashing and writing run beside the transfer and beside each other.
  BlockPipe pipe({[&](std::string_view block) -> Error {
                    hash.update(block.data(), block.size());
                    return {};
                  },
                  [&](std::string_view block) -> Error {
                    if (auto e = file.write(block.data(), block.size())) return e;
                    // Every 8 MiB written, the file starts writing back in the background and the
                    // mark moves on.
                    if (static_cast<std::int64_t>(file.written()) - scheduled >= kWritebackStep) {
                      file.start_writeback();
                      scheduled = static_cast<std::int64_t>(file.written());
                    }
                    return {};
                  }});
  auto sink = [&](std::string_view chunk) -> Error {
    // Counted before the block is queued, so the limit check sees the running total.
    received += static_cast<std::int64_t>(chunk.size());
    // More bytes than announced can never verify: stop reading at once.
    if (received > expected || received > opts.MaxPackageBytes) return download_size_mismatch();
    return pipe.put(chunk);
  };
  http::Options o = client_options(opts);
  // Unlike the manifest fetch, a download has no total time limit; only connecting or a silent
  // server for 15 s ends it.
  o.connect_timeout = kDownloadStallLimit;
  o.idle_timeout = kDownloadStallLimit;
  http::Client client(o);
  auto resp = client.send_blocking(
      ctx, http::Request{.method = "GET", .url = candidate, .head_check = require_ok("update download")}, sink);
  if (!resp) {
    if (is(resp.error(), download_size_mismatch())) return download_size_mismatch();
    return exchange_error(resp.error());
  }
  if (resp->status != 200) return errorf("update download status: %s", status_text(*resp));
  // Fewer bytes than announced also fail, as a body larger than announced already did in the sink.
  if (received != expected) return download_size_mismatch();
  // Finishing the pipe waits for every block to be hashed and written before the digest is read.
  if (auto e = pipe.finish()) return e;
  // The manifest's digest is trimmed and lowercased before comparing with the computed hex digest.
  if (hash.hex_digest() != to_lower(trim_space(m.SHA256))) return make_error("update SHA-256 mismatch");
  if (auto e = file.sync_and_close()) return e;
  auto pkg = extractReleasePackage(file.path(), opts.MaxPackageBytes);
  if (!pkg) return pkg.error();
  // When extraction produced another file, the downloaded one is discarded and the extracted path
  // returned; otherwise the temporary file is kept and its path returned.
  if (*pkg != file.path()) {
    file.discard();
    return std::move(*pkg);
  }
  return file.release();
}

}  // namespace

Result<Inspection> inspectUpdateManifest(const Context& ctx, UpdateOptions& opts) {
  // applyDefaults fills opts in place, which the caller's copy then keeps for the download.
  applyDefaults(opts);
  auto url = manifestURLForPlatform(opts.ManifestURL, opts.OS, opts.Arch);
  auto candidates = githubEndpointCandidates(url, *opts.ReleaseHost, *opts.MirrorPrefixes);
  std::vector<std::string> failures;
  // A mirror's signed answer that offers nothing newer: kept in case no
  // later candidate answers, but never allowed to end the search, so a
  // lagging mirror cannot hide a release the others offer.
  bool mirror_says_current = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& candidate = candidates[i];
    // The last candidate is treated differently below: its answers end the search.
    const bool last = i + 1 == candidates.size();
    if (ctx.done()) return ctx.err();
    auto attempt = ctx.with_timeout(kManifestAttemptLimit);
    auto fetched = fetchManifest(attempt, candidate, opts);
    // Cancelled right away so nothing of this attempt keeps running.
    attempt.cancel();
    // Checked again so a cancelled caller gets its own error, not an endpoint failure.
    if (ctx.done()) return ctx.err();
    auto record = [&](const Error& e) { failures.push_back(endpointHost(candidate) + ": " + e.message()); };
    if (!fetched) {
      record(fetched.error());
      continue;
    }
    Manifest m = std::move(*fetched);
    // An answer with no update only counts from the last endpoint; from the others it is recorded
    // as a failure and the search goes on.
    if (!m.UpdateAvailable) {
      if (!last) {
        record(make_error("mirror did not provide a signed release manifest"));
        continue;
      }
      return Inspection{};
    }
    if (auto e = checkOfferedManifest(m, opts)) {
      record(e);
      continue;
    }
    m.Version = NormalizeVersion(m.Version);
    m.MinSupportedVersion = NormalizeVersion(m.MinSupportedVersion);
    // The first signed manifest offering a newer version than the current one wins.
    if (compareVersions(m.Version, opts.CurrentVersion) > 0) return Inspection{true, std::move(m)};
    if (last) return Inspection{};
    mirror_says_current = true;
  }
  // No endpoint offered anything newer, yet one answered that nothing is: that counts as no update
  // rather than total failure.
  if (mirror_says_current) return Inspection{};
  return errorf("all update manifest endpoints failed: %s", join_records(failures));
}

Result<std::string> downloadFromEndpoints(const Context& ctx, const UpdateOptions& opts, const Manifest& m) {
  auto candidates = githubEndpointCandidates(m.DownloadURL, *opts.ReleaseHost, *opts.MirrorPrefixes);
  std::vector<std::string> failures;
  for (const auto& candidate : candidates) {
    if (ctx.done()) return ctx.err();
    // No per-attempt timeout here; download bounds stalls itself.
    auto attempt = ctx.with_cancel();
    auto got = download(attempt, candidate, opts, m);
    attempt.cancel();
    if (got) return got;
    if (ctx.done()) return ctx.err();
    failures.push_back(endpointHost(candidate) + ": " + got.error().message());
  }
  return errorf("all update download endpoints failed: %s", join_records(failures));
}

UpdateOutcome CheckForUpdate(const Context& ctx, UpdateOptions opts) {
  auto r = inspectUpdateManifest(ctx, opts);
  if (!r) return UpdateOutcome{.Err = r.error()};
  if (!r->found) return UpdateOutcome{};
  // Updated reports that an update is available; nothing is downloaded.
  return UpdateOutcome{.Updated = true, .Version = r->manifest.Version, .Mandatory = r->manifest.Mandatory};
}

UpdateOutcome CheckAndUpdate(const Context& ctx, UpdateOptions opts) {
  auto r = inspectUpdateManifest(ctx, opts);
  if (!r) return UpdateOutcome{.Err = r.error()};
  if (!r->found) return UpdateOutcome{};
  auto path = downloadFromEndpoints(ctx, opts, r->manifest);
  if (!path) return UpdateOutcome{.Err = path.error()};
  // Makes the package executable; on failure the file is removed and the error named with its
  // path.
  if (::chmod(path->c_str(), 0755) != 0) {
    int e = errno;
    ::unlink(path->c_str());
    return UpdateOutcome{.Err = errorf("chmod %s: %s", *path, std::strerror(e))};
  }
  return UpdateOutcome{.Updated = true, .Version = r->manifest.Version, .Mandatory = r->manifest.Mandatory, .TempPath = *path};
}

}  // namespace orb::update
