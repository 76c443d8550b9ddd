/*
 * Fills the client configuration's unset fields with defaults and reads value sources from files.
 * `ClientCommonConfig::Complete` sets its own defaults and then completes auth, log, transport and
 * web server in turn; transport in turn completes its QUIC and TLS parts. Auth is the only section
 * that can fail, because resolving `tokenSource` reads a file, and that failure stops completion
 * before the later sections.
 */
#include "config/client.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/async.hpp"
#include "core/format.hpp"

#ifndef ORB_DEFAULT_STUN_SERVER
#error "ORB_DEFAULT_STUN_SERVER must be set by the build"
#endif

namespace orb::config {

// Supplied by the build macro; without it the build stops at the #error above.
const char* const kDefaultNatHoleStunServer = ORB_DEFAULT_STUN_SERVER;

// ---------------------------------------------------------------- value sources

Result<std::string> ResolveFileSource(const FileSource* fs, const Context&) {
  if (!fs) return make_error("fileSource cannot be nil");
  if (fs->path.empty()) return make_error("file path cannot be empty");
  // Binary mode keeps the bytes as they are; `errno` is read right after the failed open so the
  // reported cause belongs to that open.
  std::ifstream in(fs->path, std::ios::binary);
  if (!in) {
    auto err = system_error(boost::system::error_code(errno, boost::system::system_category()), "open " + fs->path);
    return errorf("failed to read file %s: %v", fs->path, err);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a hard read error fails; an empty file yields "".
  if (in.bad()) {
    auto err = system_error(boost::system::error_code(errno, boost::system::system_category()), "read " + fs->path);
    return errorf("failed to read file %s: %v", fs->path, err);
  }
  // Surrounding whitespace is trimmed, so a file holding "abc\n" yields "abc".
  return std::string(TrimSpace(ss.str()));
}

Result<std::string> FileSource::Resolve(const Context& ctx) const { return ResolveFileSource(this, ctx); }

// The checks run in order, and only the first problem found is reported.
Error ValidateValueSource(const ValueSource* vs) {
  if (!vs) return make_error("valueSource cannot be nil");
  if (vs->type != "file") return errorf("unsupported value source type: %s (only 'file' is supported)", vs->type);
  if (!vs->file) return make_error("file configuration is required when type is 'file'");
  if (vs->file->path.empty()) return make_error("file path cannot be empty");
  return {};
}

Error ValueSource::Validate() const { return ValidateValueSource(this); }

Result<std::string> ValueSource::Resolve(const Context& ctx) const {
  if (auto e = Validate()) return e;
  if (type == "file") return ResolveFileSource(file ? &*file : nullptr, ctx);
  return errorf("unsupported value source type: %s", type);
}

// ---------------------------------------------------------------- completion

Error AuthClientConfig::Complete() {
  method = EmptyOr(method, "token");
  // A token source is resolved only for the "token" method; the token read from it replaces
  // `token`.
  if (method == "token" && tokenSource) {
    auto ctx = Context::background();
    auto v = tokenSource->Resolve(ctx);
    if (!v) return errorf("failed to resolve auth.tokenSource: %w", v.error());
    token = std::move(*v);
    // Cleared, so a second `Complete` keeps the resolved token and does not read the file again.
    tokenSource.reset();
  }
  return {};
}

void LogConfig::Complete() {
  to = EmptyOr(to, "console");
  level = EmptyOr(level, "info");
  maxDays = EmptyOr<std::int64_t>(maxDays, 3);
}

void WebServerConfig::Complete() { addr = EmptyOr(addr, "127.0.0.1"); }

void QUICOptions::Complete() {
  keepalivePeriod = EmptyOr<std::int64_t>(keepalivePeriod, 10);
  maxIdleTimeout = EmptyOr<std::int64_t>(maxIdleTimeout, 30);
  maxIncomingStreams = EmptyOr<std::int64_t>(maxIncomingStreams, 100000);
}

void TLSClientConfig::Complete() {
  if (!enable) enable = true;
  if (!disableCustomTLSFirstByte) disableCustomTLSFirstByte = true;
}

void ClientTransportConfig::Complete() {
  protocol = EmptyOr(protocol, "tcp");
  dialServerTimeout = EmptyOr<std::int64_t>(dialServerTimeout, 10);
  dialServerKeepalive = EmptyOr<std::int64_t>(dialServerKeepalive, 7200);
  if (proxyURL.empty()) {
    // Consulted only when no proxy URL is configured; only the lowercase variable is read.
    if (const char* env = std::getenv("http_proxy")) proxyURL = env;
  }
  poolCount = EmptyOr<std::int64_t>(poolCount, 1);
  if (!tcpMux) tcpMux = true;
  tcpMuxKeepaliveInterval = EmptyOr<std::int64_t>(tcpMuxKeepaliveInterval, 30);
  // Heartbeat defaults follow the multiplexer: with `tcpMux` unset it becomes true, and both
  // values default to -1 (heartbeats off); with it false they default to 30 s and 90 s.
  if (*tcpMux) {
    heartbeatInterval = EmptyOr<std::int64_t>(heartbeatInterval, -1);
    heartbeatTimeout = EmptyOr<std::int64_t>(heartbeatTimeout, -1);
  } else {
    heartbeatInterval = EmptyOr<std::int64_t>(heartbeatInterval, 30);
    heartbeatTimeout = EmptyOr<std::int64_t>(heartbeatTimeout, 90);
  }
  quic.Complete();
  tls.Complete();
}

Result<featuregate::Gates> ClientCommonConfig::FeatureGates() const {
  // The process-wide default gates, overlaid with this configuration's `featureGates`.
  return featuregate::DefaultMutableFeatureGate().Snapshot().With(featureGates);
}

Error ClientCommonConfig::Complete() {
  serverAddr = EmptyOr(serverAddr, "0.0.0.0");
  serverPort = EmptyOr<std::int64_t>(serverPort, 7000);
  if (!loginFailExit) loginFailExit = true;
  natHoleStunServer = EmptyOr(natHoleStunServer, kDefaultNatHoleStunServer);
  // Completed first among the sections; its error returns before log, transport and web server are
  // completed.
  if (auto e = auth.Complete()) return e;
  log.Complete();
  transport.Complete();
  webServer.Complete();
  udpPacketSize = EmptyOr<std::int64_t>(udpPacketSize, 1500);
  return {};
}

}  // namespace orb::config
