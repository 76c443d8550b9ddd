// Manifest URLs, endpoint candidates through the mirrors, and the HTTPS rule.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <map>

#include "core/format.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "update/internal.hpp"

namespace orb::update {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again: replacing "{os}" with "x{os}" ends after one pass.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Brackets around an IPv6 literal are stripped, so "[::1]" compares as "::1". The port is not part
// of the encoded host.
std::string host_without_port(const boost::urls::url_view& u) {
  std::string h(u.encoded_host());
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component; false on a bad escape.
bool query_unescape(std::string_view in, std::string& out) {
  // This follows form encoding: '+' becomes a space, and "%41" becomes 'A'. A '%' without two
  // hexadecimal digits after it fails the whole component.
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}


}  // namespace

std::string manifestURLForPlatform(std::string_view tmpl, std::string_view os, std::string_view arch) {
  return replace_all(replace_all(std::string(tmpl), "{os}", os), "{arch}", arch);
}

std::vector<std::string> githubEndpointCandidates(std::string_view url, std::string_view release_host,
                                                  const std::vector<std::string>& mirror_prefixes) {
  auto u = boost::urls::parse_uri(url);
  if (!u || release_host.empty() || !equal_fold(host_without_port(*u), release_host)) return {std::string(url)};
  std::vector<std::string> out;
  out.reserve(mirror_prefixes.size() + 1);
  for (const auto& prefix : mirror_prefixes) {
    std::string_view p = prefix;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    out.push_back(std::string(p) + "/" + std::string(url));
  }
  out.emplace_back(url);
  return out;
}

// The port is kept in the name. A URL that does not parse, or has no host, is named by the fixed
// fallback text.
std::string endpointHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->encoded_host().empty()) return "update endpoint";
  return std::string(u->encoded_host_and_port());
}

Error validateHTTPS(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !equal_fold(u->scheme(), "https") || u->encoded_host().empty())
    return make_error("update endpoint must use HTTPS");
  return {};
}

// Earlier values of os and arch are replaced, not added to. Because std::map sorts its keys,
// "?b=2&os=x&a=1" becomes "a=1&arch=amd64&b=2&os=linux" for linux and amd64. Any fragment is
// dropped.
Result<std::string> withPlatformQuery(std::string_view url, std::string_view os, std::string_view arch) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return errorf("parse update endpoint %q: %s", url, parsed.error().message());
  boost::urls::url u(*parsed);
  // Keys in order; values of one key keep their order. Malformed pairs are
  // dropped, as form decoders do.
  std::map<std::string, std::vector<std::string>> params;
  std::string_view q = u.encoded_query();
  while (!q.empty() && u.has_query()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // A pair that contains ';' is skipped whole rather than split.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string k, v;
    if (!query_unescape(pair.substr(0, eq), k)) continue;
    if (eq != std::string_view::npos && !query_unescape(pair.substr(eq + 1), v)) continue;
    params[k].push_back(v);
  }
  params["os"] = {std::string(os)};
  params["arch"] = {std::string(arch)};
  std::string encoded;
  for (const auto& [k, vs] : params) {
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += http::form_escape(k) + "=" + http::form_escape(v);
    }
  }
  u.set_encoded_query(encoded);
  u.remove_fragment();
  return std::string(u.buffer());
}

}  // namespace orb::update
