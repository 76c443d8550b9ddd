// Release versions: three decimal parts with optional "v", pre-release and
// build parts. Only the three numbers order releases.
#include <array>
#include <charconv>

#include "update/internal.hpp"
#include "core/text.hpp"

namespace orb::update {
namespace {

// Trimmed, one leading "v" dropped, cut at the first "+" and then "-".
std::string_view core_part(std::string_view text) {
  auto s = trim_space(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (auto p = s.find('+'); p != std::string_view::npos) s = s.substr(0, p);
  if (auto p = s.find('-'); p != std::string_view::npos) s = s.substr(0, p);
  return s;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto p = s.find('.', start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// A part that is not a plain decimal number (or does not fit) reads as 0.
std::int64_t part_value(std::string_view p) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || ptr != p.data() + p.size() || v < 0) return 0;
  return v;
}

}  // namespace

std::string NormalizeVersion(std::string_view text) {
  auto s = trim_space(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

bool isVersion(std::string_view text) {
  auto parts = split_dots(core_part(text));
  if (parts.size() != 3) return false;
  for (auto p : parts) {
    if (p.empty()) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto triple = [](std::string_view s) {
    std::array<std::int64_t, 3> t{0, 0, 0};
    auto parts = split_dots(core_part(s));
    for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) t[i] = part_value(parts[i]);
    return t;
  };
  auto ta = triple(a), tb = triple(b);
  for (int i = 0; i < 3; ++i) {
    if (ta[i] < tb[i]) return -1;
    if (ta[i] > tb[i]) return 1;
  }
  return 0;
}

}  // namespace orb::update
