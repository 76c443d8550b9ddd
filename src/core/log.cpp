#include "core/log.hpp"
#include "core/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>

namespace orb::log {
namespace {

namespace fs = std::filesystem;

struct Sink {
  Options opts;
  std::FILE* file = nullptr;  // open log file when output is a path
  std::string file_day;       // the local day the open file belongs to
  bool color = false;
};

std::mutex g_mu;
Sink g_sink;
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::string* g_capture = nullptr;
std::function<std::chrono::system_clock::time_point()> g_clock;

std::chrono::system_clock::time_point now_time() { return g_clock ? g_clock() : std::chrono::system_clock::now(); }

const char* tag(Level l) {
  switch (l) {
    case Level::Trace: return "[T]";
    case Level::Debug: return "[D]";
    case Level::Info: return "[I]";
    case Level::Warn: return "[W]";
    case Level::Error: return "[E]";
  }
  return "[I]";
}

const char* color_of(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[90m";
    case Level::Debug: return "\x1b[36m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// "dir/file:line" from a source path: the last directory and the file name.
void append_position(std::string& out, const std::source_location& loc) {
  std::string_view path = loc.file_name();
  auto last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = path.rfind('/', last - 1);
    path = path.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  out += '[';
  out += path;
  out += ':';
  out += std::to_string(loc.line());
  out += "] ";
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string day_of(const std::tm& tm) {
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void close_file(Sink& s) {
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.file_day.clear();
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD", the suffix of the files rotation writes.
bool is_day(std::string_view s) {
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && is_digits(s.substr(0, 4)) && is_digits(s.substr(5, 2)) &&
         is_digits(s.substr(8, 2));
}

// Whether the text starts like a line this logger writes:
// "YYYY-MM-DD HH:MM:SS.mmm [X] ".
bool looks_like_our_line(std::string_view s) {
  if (s.size() < 28 || !is_day(s.substr(0, 10)) || s[10] != ' ') return false;
  const auto t = s.substr(11, 12);
  if (!(is_digits(t.substr(0, 2)) && t[2] == ':' && is_digits(t.substr(3, 2)) && t[5] == ':' &&
        is_digits(t.substr(6, 2)) && t[8] == '.' && is_digits(t.substr(9, 3))))
    return false;
  return s[23] == ' ' && s[24] == '[' && std::string_view("TDIWE").find(s[25]) != std::string_view::npos &&
         s[26] == ']' && s[27] == ' ';
}

// An existing file at the log path is ours when it is empty or starts with
// one of our lines. Anything else belongs to someone else: the path may come
// from a remote configuration, so it is never renamed nor written into.
bool is_our_log(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[28];
  const auto n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return n == 0 || looks_like_our_line(std::string_view(buf, n));
}

// Deletes rotated files older than max_days: only regular files named
// exactly NAME.YYYY-MM-DD, the names rotation gives; other files sharing the
// prefix ("notes.txt" beside a log at "notes") are not ours.
void prune(const Sink& s) {
  if (s.opts.max_days <= 0) return;
  fs::path p(s.opts.output);
  auto dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  auto stem = p.filename().string() + ".";
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24) * s.opts.max_days;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.size() != stem.size() + 10 || name.rfind(stem, 0) != 0 || !is_day(std::string_view(name).substr(stem.size())))
      continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    auto t = fs::last_write_time(it->path(), fec);
    if (!fec && t < cutoff) fs::remove(it->path(), fec);
  }
}

// Moves the log file to NAME.DAY, unless a file of that name is already
// there (it is kept; the log goes on in the current file).
void rotate_to(const Sink& s, const std::string& day) {
  std::error_code ec;
  const auto target = s.opts.output + "." + day;
  if (fs::exists(fs::symlink_status(target, ec))) return;
  fs::rename(s.opts.output, target, ec);
}

// Opens (or rotates) the log file for the given day. False when the path
// holds something that is not our log.
bool ensure_file(Sink& s, const std::string& day) {
  if (s.file && s.file_day == day) return true;
  std::error_code ec;
  if (s.file) {
    // The open file belongs to an earlier day: keep it under that day's name.
    auto old_day = s.file_day;
    close_file(s);
    rotate_to(s, old_day);
    prune(s);
  } else if (fs::exists(fs::symlink_status(s.opts.output, ec))) {
    const auto st = fs::symlink_status(s.opts.output, ec);
    if (ec || !fs::is_regular_file(st) || !is_our_log(s.opts.output)) return false;
    // A log left from an earlier run on another day is rotated too.
    auto mt = fs::last_write_time(s.opts.output, ec);
    if (!ec) {
      auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          mt - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
      auto file_day = day_of(local_tm(std::chrono::system_clock::to_time_t(sys)));
      if (file_day != day) rotate_to(s, file_day);
    }
    prune(s);
  }
  s.file = std::fopen(s.opts.output.c_str(), "a");
  s.file_day = day;
  return true;
}

}  // namespace

Result<Level> parse_level(std::string_view s) {
  const std::string l = to_lower(s);
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  return orb::errorf("unknown log level %q", s);
}

Error init(const Options& opts) {
  std::lock_guard lk(g_mu);
  close_file(g_sink);
  g_sink.opts = opts;
  g_sink.color = false;
  if (opts.output.empty() || opts.output == "console") {
    g_sink.opts.output = "console";
    g_sink.color = !opts.disable_color && isatty(STDOUT_FILENO);
  } else {
    std::error_code ec;
    fs::path p(opts.output);
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    if (!ensure_file(g_sink, day_of(local_tm(std::chrono::system_clock::to_time_t(now_time()))))) {
      g_sink.opts.output = "console";
      return orb::errorf("open log file %s: the file there is not a log written by this program; not touching it",
                         opts.output);
    }
    if (!g_sink.file) {
      g_sink.opts.output = "console";
      return orb::errorf("open log file %s: cannot open for writing", opts.output);
    }
  }
  g_level = static_cast<int>(opts.level);
  return {};
}

Level level() { return static_cast<Level>(g_level.load()); }

bool enabled(Level l) { return static_cast<int>(l) >= g_level.load(std::memory_order_relaxed); }

void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lk(g_mu);
  g_clock = std::move(clock);
}

void capture_for_tests(std::string* sink) {
  std::lock_guard lk(g_mu);
  g_capture = sink;
}

void write(Level l, const std::source_location& loc, std::string_view msg) {
  if (!enabled(l)) return;
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard lk(g_mu);
    now = now_time();
  }
  auto t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  auto tm = local_tm(t);
  char ts[40];
  auto n = std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(ts + n, sizeof ts - n, ".%03d", static_cast<int>(ms));

  std::string line;
  line.reserve(64 + msg.size());
  line += ts;
  line += ' ';
  line += tag(l);
  line += ' ';
  append_position(line, loc);
  line += msg;
  line += '\n';

  std::lock_guard lk(g_mu);
  if (g_capture) {
    *g_capture += line;
    return;
  }
  if (g_sink.opts.output == "console") {
    if (g_sink.color) {
      std::string colored = std::string(color_of(l)) + line.substr(0, line.size() - 1) + "\x1b[0m\n";
      std::fwrite(colored.data(), 1, colored.size(), stdout);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
    return;
  }
  ensure_file(g_sink, day_of(tm));
  if (g_sink.file) {
    std::fwrite(line.data(), 1, line.size(), g_sink.file);
    std::fflush(g_sink.file);
  }
}

Logger Logger::with_prefix(std::string name, std::string value, int priority) const {
  Logger l = *this;
  l.set_prefix(std::move(name), std::move(value), priority);
  return l;
}

void Logger::set_prefix(std::string name, std::string value, int priority) {
  auto it = std::find_if(prefixes_.begin(), prefixes_.end(), [&](const Prefix& p) { return p.name == name; });
  if (it != prefixes_.end()) {
    it->value = std::move(value);
    it->priority = priority;
  } else {
    prefixes_.push_back(Prefix{std::move(name), std::move(value), priority});
  }
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const Prefix& a, const Prefix& b) { return a.priority < b.priority; });
}

std::string Logger::prefix_text() const {
  std::string s;
  for (const auto& p : prefixes_) {
    s += '[';
    s += p.value;
    s += "] ";
  }
  return s;
}

}  // namespace orb::log
