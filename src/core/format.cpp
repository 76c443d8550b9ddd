/*
 * Implements placeholder formatting: vformat parses each placeholder's flags, width and precision
 * into a Spec, takes the next FmtArg, renders a body string chosen by the verb and hands it to pad
 * for the width. value_text supplies each kind's default text for %v, %s, %w and for the
 * %!verb(...) markers of mismatched verbs, while quote and duration_string serve %q and durations.
 * When causes is given, the non-null errors passed to %w are collected there.
 */
#include "core/format.hpp"

#include "core/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace orb {
namespace {

using detail::decode_utf8;

// C0 and C1 controls, DEL, the soft hyphen, the line and paragraph separators, the byte order mark
// and BMP private use count as non-printable, so quote escapes them.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

// Writes exactly `digits` hex digits, keeping leading zeros and dropping higher bits; v=7 with
// digits=2 gives "07".
void append_hex(std::string& out, std::uint64_t v, int digits, bool upper = false) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

// With verb 'v' and no precision, uses the shortest round-trip to_chars text, then gives the
// exponent a sign and at least two digits. Otherwise 'v' becomes %g and a missing precision means
// 6, so %f of 1.5 gives "1.500000".
std::string fmt_real(double d, char verb, int prec) {
  char buf[64];
  if (verb == 'v' && prec < 0) {
    // Shortest text that reads back to the same value.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // Large exponents are written as 1e+21 rather than 1e21.
    auto e = s.find('e');
    if (e != std::string::npos && e + 1 < s.size() && s[e + 1] != '-' && s[e + 1] != '+') s.insert(e + 1, "+");
    if (e != std::string::npos) {
      // two-digit exponent at least: 1e+06
      auto digits_at = e + 2;
      // Counted after the sign is in place: "1e+6" has one digit from e+2, so a zero is inserted,
      // giving "1e+06".
      if (s.size() - digits_at == 1) s.insert(digits_at, "0");
    }
    return s;
  }
  char f[8] = "%.*f";
  // Index 3 is the conversion letter of "%.*f", so it is replaced by the verb.
  f[3] = (verb == 'v') ? 'g' : verb;
  std::snprintf(buf, sizeof buf, f, prec < 0 ? 6 : prec, d);
  return buf;
}

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

// Width counts code points, with an undecodable byte counting as one. A body at or over the width
// is written as is. Minus pads with trailing spaces and wins over zero; zero on numeric bodies
// puts the zeros after a sign, so "-5" at width 4 gives "-005".
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  std::size_t len = 0;
  for (std::size_t i = 0; i < body.size();) {
    auto [cp, l] = decode_utf8(body, i);
    i += l ? l : 1;
    ++len;
  }
  if (sp.width < 0 || static_cast<std::size_t>(sp.width) <= len) {
    out += body;
    return;
  }
  std::size_t fill = sp.width - len;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Null errors print as "<nil>", string lists as [a b c] without quotes, and pointers as 0x plus
// lowercase hex.
std::string value_text(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::Str:
      return std::string(a.s);
    case FmtArg::Kind::Int:
      return std::to_string(a.i);
    case FmtArg::Kind::Uint:
      return std::to_string(a.u);
    case FmtArg::Kind::Bool:
      return a.b ? "true" : "false";
    case FmtArg::Kind::Real:
      return fmt_real(a.d, 'v', -1);
    case FmtArg::Kind::Err:
      return *a.err ? a.err->message() : "<nil>";
    case FmtArg::Kind::StrList: {
      std::string s = "[";
      for (std::size_t i = 0; i < a.list->size(); ++i) {
        if (i) s += ' ';
        s += (*a.list)[i];
      }
      return s + "]";
    }
    case FmtArg::Kind::Duration:
      return duration_string(a.dur);
    case FmtArg::Kind::Ptr: {
      std::string s = "0x";
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(a.ptr), 16);
      return s + std::string(buf, r.ptr);
    }
  }
  return {};
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8(s, i);
    if (len == 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          append_hex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          append_hex(out, cp, 4);
        } else {
          out += "\\U";
          append_hex(out, cp, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Below a second, uses the largest fitting unit of ns, µs and ms. From one second up, hours appear
// when non-zero and minutes when hours or minutes are non-zero: 90,500,000,000 ns is h=0, m=1,
// s=30 plus half a second, giving "1m30.5s".
std::string duration_string(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating avoids int64 overflow, so the minimum count maps to 2^63.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  // The remainder is zero-padded to `digits` before trailing zeros are dropped, so 1,050 ns at
  // unit 1000 gives "050", then "05", and so "1.05".
  auto frac = [](std::uint64_t v, std::uint64_t unit, int digits) {
    // v / unit with trailing zeros of the fraction removed
    std::string s = std::to_string(v / unit);
    std::uint64_t rem = v % unit;
    if (rem) {
      std::string f(digits, '0');
      for (int k = digits - 1; k >= 0; --k) {
        f[k] = static_cast<char>('0' + rem % 10);
        rem /= 10;
      }
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = frac(u, 1000, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = frac(u, 1000000, 6) + "ms";
  } else {
    std::uint64_t secs = u / 1000000000;
    std::uint64_t sub = u % 1000000000;
    std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = frac(s * 1000000000 + sub, 1000000000, 9) + "s";
    if (h) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m) out = std::to_string(m) + "m" + sec;
    else out = sec;
  }
  return neg ? "-" + out : out;
}

namespace detail {

// A format ending inside a placeholder appends %!(NOVERB) and stops, and %% uses no argument. A
// verb with no argument left writes a marker such as %!d(MISSING), and unused arguments are listed
// at the end as %!(EXTRA a, b). A verb unsuited to its argument writes %!verb(text), so some
// output is always produced.
std::string vformat(std::string_view fmt, const FmtArg* args, std::size_t n, std::vector<Error>* causes) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  std::size_t argi = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    std::size_t j = i + 1;
    for (; j < fmt.size(); ++j) {
      char f = fmt[j];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[j] - '0');
      ++j;
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      // A dot alone sets precision 0, so "%.s" truncates a string to nothing.
      sp.prec = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[j] - '0');
        ++j;
      }
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[j];
    // Leaves i on the verb so the loop's ++i resumes after it.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    std::string body;
    bool numeric = false;
    switch (verb) {
      case 'w':
        if (causes && a.kind == FmtArg::Kind::Err && *a.err) causes->push_back(*a.err);
        body = value_text(a);
        break;
      case 's':
      case 'v':
        // Reals follow precision via %g, so %.3v of 3.14159 gives "3.14".
        if (a.kind == FmtArg::Kind::Real) {
          body = fmt_real(a.d, 'v', sp.prec);
          numeric = true;
        } else {
          body = value_text(a);
          numeric = a.kind == FmtArg::Kind::Int || a.kind == FmtArg::Kind::Uint;
          if (verb == 's' && sp.prec >= 0 && a.kind == FmtArg::Kind::Str && body.size() > static_cast<std::size_t>(sp.prec))
            body.resize(sp.prec);
        }
        // Here the plus flag signs only non-negative signed integers, not unsigned values or
        // reals.
        if (sp.plus && numeric && a.kind == FmtArg::Kind::Int && a.i >= 0) body = "+" + body;
        break;
      case 'd':
        numeric = true;
        if (a.kind == FmtArg::Kind::Int) body = std::to_string(a.i);
        else if (a.kind == FmtArg::Kind::Uint) body = std::to_string(a.u);
        else if (a.kind == FmtArg::Kind::Duration) body = std::to_string(a.dur.count());
        else body = "%!d(" + value_text(a) + ")";
        if (sp.plus && !body.empty() && body[0] != '-') body = "+" + body;
        break;
      case 'q':
        if (a.kind == FmtArg::Kind::StrList) {
          body = "[";
          for (std::size_t k = 0; k < a.list->size(); ++k) {
            if (k) body += ' ';
            body += quote((*a.list)[k]);
          }
          body += "]";
        } else {
          body = quote(value_text(a));
        }
        break;
      case 't':
        body = a.kind == FmtArg::Kind::Bool ? (a.b ? "true" : "false") : "%!t(" + value_text(a) + ")";
        break;
      case 'x':
      case 'X': {
        bool upper = verb == 'X';
        if (a.kind == FmtArg::Kind::Int || a.kind == FmtArg::Kind::Uint) {
          numeric = true;
          // Negative ints print their magnitude with the minus placed before any prefix, so %#x of
          // -255 gives "-0xff".
          std::uint64_t v = a.kind == FmtArg::Kind::Int ? static_cast<std::uint64_t>(a.i < 0 ? -a.i : a.i) : a.u;
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
          body.assign(buf, r.ptr);
          if (upper)
            for (auto& ch : body) ch = static_cast<char>(std::toupper(ch));
          if (sp.sharp) body = (upper ? "0X" : "0x") + body;
          if (a.kind == FmtArg::Kind::Int && a.i < 0) body = "-" + body;
        } else {
          std::string v = value_text(a);
          // Other kinds are hex-dumped from the bytes of their default text, so "hi" gives "6869".
          for (unsigned char ch : v) append_hex(body, ch, 2, upper);
        }
        break;
      }
      case 'f':
      case 'e':
      case 'g':
        numeric = true;
        if (a.kind == FmtArg::Kind::Real) body = fmt_real(a.d, verb, sp.prec);
        else if (a.kind == FmtArg::Kind::Int) body = fmt_real(static_cast<double>(a.i), verb, sp.prec);
        else body = "%!" + std::string(1, verb) + "(" + value_text(a) + ")";
        if (sp.plus && !body.empty() && body[0] != '-') body = "+" + body;
        break;
      case 'p':
        body = value_text(a);
        break;
      default:
        body = "%!" + std::string(1, verb) + "(" + value_text(a) + ")";
    }
    pad(out, body, sp, numeric);
  }
  if (argi < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      out += value_text(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace detail
}  // namespace orb
