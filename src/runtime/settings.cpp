/*
 * Works out which configuration endpoint and extra CA file to use: the built-in endpoint,
 * overridden by a TOML settings file under the XDG config folder, which the environment overrides
 * in turn. ResolveEndpoint records where each value came from, so every error names its source. It
 * then validates the URL and checks that any CA file holds a PEM certificate.
 */
#include "runtime/settings.hpp"

#include <toml++/toml.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "bootstrap/protocol.hpp"
#include "core/file.hpp"
#include "core/format.hpp"

extern char** environ;

namespace orb::runtime {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> process_env() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

std::string get(const std::map<std::string, std::string>& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// A readable file holding at least one PEM certificate.
Error check_ca(const std::string& path, const std::string& where) {
  // Only the certificate marker is looked for; the file is not parsed as PEM.
  auto text = read_file(path);
  if (!text) return errorf("%s: cannot read CA file %q: %w", where, path, text.error());
  if (text->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return make_error(format("%s: %q holds no PEM certificate", where, path));
  return {};
}

}  // namespace

// The endpoint is fixed at build time by ORB_CONFIG_ENDPOINT.
const char* defaultBootstrapEndpoint() { return ORB_CONFIG_ENDPOINT; }

// Empty when neither an absolute XDG_CONFIG_HOME nor HOME is known; ResolveEndpoint then skips the
// file.
std::string settingsFilePath(const std::map<std::string, std::string>& env) {
  auto xdg = get(env, "XDG_CONFIG_HOME");
  // Relative XDG paths are invalid and ignored, as the base-directory rules say.
  if (!xdg.empty() && xdg.front() == '/') return (fs::path(xdg) / "orbelund" / "settings.toml").string();
  auto home = get(env, "HOME");
  if (home.empty()) return {};
  return (fs::path(home) / ".config" / "orbelund" / "settings.toml").string();
}

Result<EndpointSettings> ResolveEndpoint(std::optional<std::map<std::string, std::string>> env_in) {
  // An injected environment replaces the process one.
  auto env = env_in ? std::move(*env_in) : process_env();
  std::string url, url_from, ca, ca_from;

  auto path = settingsFilePath(env);
  std::error_code ec;
  // A missing file is no error, and an exists() failure reads as missing.
  if (!path.empty() && fs::exists(path, ec)) {
    auto text = read_file(path);
    if (!text) return errorf("settings file %s: %w", path, text.error());
    toml::table tbl;
    try {
      tbl = toml::parse(*text, path);
    } catch (const toml::parse_error& e) {
      return make_error(format("settings file %s: %s", path, std::string(e.description())));
    }
    for (auto&& [k, v] : tbl) {
      std::string key(k.str());
      // Any other key fails the whole resolution rather than being ignored.
      if (key != "config_url" && key != "config_ca")
        return make_error(format("settings file %s: unknown key %q", path, key));
      auto s = v.value<std::string>();
      if (!s) return make_error(format("settings file %s: %s must be a string", path, key));
      if (key == "config_url") {
        url = *s;
        url_from = format("settings file %s: config_url", path);
      } else {
        ca = *s;
        // A relative CA path in the file resolves against the file's own folder, e.g. ca.pem
        // beside the settings file.
        if (!ca.empty() && fs::path(ca).is_relative()) ca = (fs::path(path).parent_path() / ca).string();
        ca_from = format("settings file %s: config_ca", path);
      }
    }
  }
  // The environment wins over the file, but only when its value is non-empty.
  if (auto v = get(env, kConfigUrlEnv); !v.empty()) {
    url = v;
    url_from = kConfigUrlEnv;
  }
  if (auto v = get(env, kConfigCaEnv); !v.empty()) {
    ca = v;
    // A relative CA path from the environment resolves against the current directory.
    if (fs::path(ca).is_relative()) ca = fs::absolute(ca, ec).string();
    ca_from = kConfigCaEnv;
  }

  EndpointSettings out;
  // With no URL from file or environment, the built-in endpoint is used and named as the source.
  if (url_from.empty()) {
    url = defaultBootstrapEndpoint();
    url_from = "built-in configuration endpoint";
  }
  auto valid = bootstrap::ValidateEndpoint(url);
  if (!valid) return errorf("%s: %w", url_from, valid.error());
  out.url = *valid;
  if (!ca_from.empty()) {
    // An explicitly empty config_ca in the file is an error, not "no CA".
    if (ca.empty()) return make_error(format("%s: empty path", ca_from));
    if (auto e = check_ca(ca, ca_from)) return e;
    out.ca_file = ca;
  }
  return out;
}

}  // namespace orb::runtime
