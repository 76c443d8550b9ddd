// release: the publisher's side of the update channel and a check that runs
// the client's own manifest and download steps.
//
//   release keygen --private FILE --public FILE
//   release manifest --package FILE --version V --os OS --arch ARCH --url URL
//                    --min-version V --key PRIVATE.pem [--mandatory] [--out FILE]
//   release desktop --app DIR/Orbelund.app --out ZIP --version V --url URL
//                   --min-version V --key PRIVATE.pem [--mandatory] [--os OS]
//                   [--arch ARCH] [--manifest-out FILE]
//   release check --public-key KEY [--manifest-url TEMPLATE] [--os OS] [--arch ARCH]
//                 [--current V] [--ca FILE] [--release-host HOST] [--mirror PREFIX]...
//                 [--download DIR]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "core/json.hpp"
#include "update/desktop.hpp"
#include "update/internal.hpp"

namespace {

namespace upd = orb::update;

const char kKeygenUsage[] =
    "  orbelund-tool release keygen --private FILE --public FILE\n"
    "      writes a new Ed25519 key pair: the private key as PKCS#8 PEM (mode 0600)\n"
    "      and the public key as standard base64 (the build's update key setting)\n";
const char kManifestUsage[] =
    "  orbelund-tool release manifest --package FILE --version V --os OS --arch ARCH\n"
    "      --url URL --min-version V --key PRIVATE.pem [--mandatory] [--out FILE]\n"
    "      prints (or writes) the signed manifest of a package\n";
const char kDesktopUsage[] =
    "  orbelund-tool release desktop --app DIR/Orbelund.app --out ZIP --version V --url URL\n"
    "      --min-version V --key PRIVATE.pem [--mandatory] [--os OS] [--arch ARCH]\n"
    "      [--manifest-out FILE]\n"
    "      writes the desktop package (a zip of the application directory, modes kept)\n"
    "      and prints (or writes) its signed manifest; OS and ARCH default to this\n"
    "      machine's words (linux and e.g. amd64), as the desktop program asks for them\n";
const char kCheckUsage[] =
    "  orbelund-tool release check --public-key BASE64|FILE [--manifest-url TEMPLATE]\n"
    "      [--os OS] [--arch ARCH] [--current VERSION] [--ca PEM] [--release-host HOST]\n"
    "      [--mirror PREFIX]... [--download DIR]\n"
    "      runs the client's check (and with --download the download and verification)\n";

// The usage of one subcommand, or of all. Asked for (--help): standard
// output, status 0; after a usage error: standard error, status 2.
int print_usage(std::FILE* out, const char* sub_usage = nullptr) {
  std::fputs("usage:\n", out);
  if (sub_usage) {
    std::fputs(sub_usage, out);
  } else {
    std::fputs(kKeygenUsage, out);
    std::fputs(kManifestUsage, out);
    std::fputs(kDesktopUsage, out);
    std::fputs(kCheckUsage, out);
  }
  // The stream decides the status: stdout means help was asked for (0), and any other stream means
  // a usage error (2).
  return out == stdout ? 0 : 2;
}

int usage(const std::string& why = {}, const char* sub_usage = nullptr) {
  if (!why.empty()) std::fprintf(stderr, "release: %s\n", why.c_str());
  return print_usage(stderr, sub_usage);
}

bool is_help(const std::string& a) { return a == "--help" || a == "-h"; }

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// Each value option keeps all of its occurrences in order. get returns the last one, so a repeated
// single-value option takes its final value, while check reads every --mirror from values
// directly.
struct Args {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, bool> flags;
  std::string error;
  bool help = false;  // --help or -h: print the usage, nothing else

  const std::string* get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? nullptr : &it->second.back();
  }
  std::string get_or(const std::string& k, std::string d = {}) const {
    auto* v = get(k);
    return v ? *v : d;
  }
};

// Options are "--name value"; names in `flag_names` take no value.
Args parse_args(int argc, char** argv, const std::vector<std::string>& value_names,
                const std::vector<std::string>& flag_names) {
  // Parsing starts at index 0 because run_release passes argv+2, with the subcommand already
  // removed. Parsing stops at the first error, so --help is honoured only when it comes before any
  // bad argument.
  Args a;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (is_help(arg)) {
      a.help = true;
      return a;
    }
    if (!arg.starts_with("--")) {
      a.error = "unexpected argument " + arg;
      return a;
    }
    std::string name = arg.substr(2);
    // Flag names are looked up before value names, so a name in both lists would take no value.
    if (std::find(flag_names.begin(), flag_names.end(), name) != flag_names.end()) {
      a.flags[name] = true;
      continue;
    }
    if (std::find(value_names.begin(), value_names.end(), name) == value_names.end()) {
      a.error = "unknown option " + arg;
      return a;
    }
    if (i + 1 >= argc) {
      a.error = "option " + arg + " needs a value";
      return a;
    }
    // The next argument is taken as the value even when it begins with "--": with "--version
    // --out", the version is the text "--out".
    a.values[name].push_back(argv[++i]);
  }
  return a;
}

// Reads the whole file as bytes, with no trimming; check removes the trailing newline itself.
orb::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return orb::make_error("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates a new file with the given mode; an existing file is never
// replaced, so a key cannot be overwritten by accident.
orb::Error write_new_file(const std::string& path, const std::string& data, mode_t mode) {
  // O_EXCL makes open fail with EEXIST when the path already exists, so nothing is ever written
  // through an existing file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return orb::make_error("create " + path + ": " + std::strerror(errno));
  ::fchmod(fd, mode);
  const char* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    auto w = ::write(fd, p, n);
    if (w < 0) {
      // An interrupted write is retried with the same pointer and count, since nothing was
      // written.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return orb::make_error("write " + path + ": " + std::strerror(e));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  // The data is flushed to disk before success is reported, so a key the tool printed is also on
  // disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return orb::make_error("write " + path + ": " + std::strerror(errno));
  return {};
}

int keygen(int argc, char** argv) {
  auto a = parse_args(argc, argv, {"private", "public"}, {});
  if (a.help) return print_usage(stdout, kKeygenUsage);
  if (!a.error.empty()) return usage(a.error, kKeygenUsage);
  if (!a.get("private") || !a.get("public")) return usage("keygen needs --private and --public", kKeygenUsage);
  auto kp = upd::generateKeyPair();
  if (!kp) return fail(kp.error().message());
  if (auto e = write_new_file(*a.get("private"), kp->private_pem, 0600)) return fail(e.message());
  // If the public file cannot be created, the private key just written is removed as well, so a
  // rerun can make both files anew.
  if (auto e = write_new_file(*a.get("public"), orb::base64_encode(kp->public_raw) + "\n", 0644)) {
    ::unlink(a.get("private")->c_str());
    return fail(e.message());
  }
  // The same base64 text as the public file, without its newline, goes to stdout to be pasted into
  // the build's update key setting.
  std::printf("%s\n", orb::base64_encode(kp->public_raw).c_str());
  return 0;
}

// Signs the manifest of `package` and prints it, or writes it to `out`.
int sign_and_write(const std::string& package, const Args& a, const std::string& os, const std::string& arch,
                   const std::string* out) {
  // The stat rejects a missing file or a directory before any hashing, and it also supplies
  // FileSize.
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("package " + package + " is not a readable file");
  auto sum = upd::sha256File(package);
  if (!sum) return fail(sum.error().message());
  auto pem = read_file(*a.get("key"));
  if (!pem) return fail(pem.error().message());

  upd::Manifest m;
  m.UpdateAvailable = true;
  m.Version = *a.get("version");
  m.OS = os;
  m.Arch = arch;
  m.DownloadURL = *a.get("url");
  m.FileSize = static_cast<std::int64_t>(st.st_size);
  m.SHA256 = *sum;
  // --mandatory is a flag, so its presence alone sets the field.
  m.Mandatory = a.flags.count("mandatory") > 0;
  m.MinSupportedVersion = *a.get("min-version");
  // The client would refuse anything else: say so before publishing.
  if (auto e = upd::validateHTTPS(m.DownloadURL)) return fail(e.message());
  // Signing comes after every other field is set, since signingBytes is built from m; the
  // signature is stored afterwards and the whole manifest is validated once more.
  auto sig = upd::signWithPem(*pem, upd::signingBytes(m));
  if (!sig) return fail(sig.error().message());
  m.Signature = orb::base64_encode(*sig);
  if (auto e = upd::validateManifest(m)) return fail(e.message());
  auto text = orb::json::encode(m) + "\n";
  if (out) {
    // Unlike the key files, an existing manifest file is truncated and replaced.
    std::ofstream f(*out, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) return fail("write " + *out + ": " + std::strerror(errno));
  } else {
    std::fputs(text.c_str(), stdout);
  }
  return 0;
}

int manifest(int argc, char** argv) {
  auto a = parse_args(argc, argv, {"package", "version", "os", "arch", "url", "min-version", "key", "out"},
                      {"mandatory"});
  if (a.help) return print_usage(stdout, kManifestUsage);
  if (!a.error.empty()) return usage(a.error, kManifestUsage);
  // Here os and arch are required; desktop instead falls back to this machine's words.
  for (const char* k : {"package", "version", "os", "arch", "url", "min-version", "key"})
    if (!a.get(k)) return usage(std::string("manifest needs --") + k, kManifestUsage);
  // The get_or defaults are never used here, since the loop above already required every option it
  // reads.
  return sign_and_write(*a.get("package"), a, a.get_or("os"), a.get_or("arch"), a.get("out"));
}

int desktop(int argc, char** argv) {
  auto a = parse_args(argc, argv,
                      {"app", "out", "version", "os", "arch", "url", "min-version", "key", "manifest-out"}, {"mandatory"});
  if (a.help) return print_usage(stdout, kDesktopUsage);
  if (!a.error.empty()) return usage(a.error, kDesktopUsage);
  for (const char* k : {"app", "out", "version", "url", "min-version", "key"})
    if (!a.get(k)) return usage(std::string("desktop needs --") + k, kDesktopUsage);
  // A partly written zip is removed on failure, so no package is left behind without a matching
  // manifest.
  if (auto e = upd::writeDesktopPackage(*a.get("app"), *a.get("out"))) {
    ::unlink(a.get("out")->c_str());
    return fail(e.message());
  }
  // The zip just written is the package that gets hashed and signed, and the manifest goes to
  // --manifest-out or to stdout.
  return sign_and_write(*a.get("out"), a, a.get_or("os", upd::desktopOS()), a.get_or("arch", upd::desktopArch()),
                        a.get("manifest-out"));
}

int check(int argc, char** argv) {
  auto a = parse_args(argc, argv,
                      {"manifest-url", "os", "arch", "current", "public-key", "ca", "release-host", "mirror", "download"},
                      {});
  if (a.help) return print_usage(stdout, kCheckUsage);
  if (!a.error.empty()) return usage(a.error, kCheckUsage);
  if (!a.get("public-key")) return usage("check needs --public-key", kCheckUsage);
  std::string key_text = *a.get("public-key");
  struct stat key_st {};
  // When the argument names something stat can see, it is read as a key file; otherwise the
  // argument itself is decoded as the base64 key.
  if (::stat(key_text.c_str(), &key_st) == 0) {
    // A file holding the key (as keygen writes it).
    if (auto f = read_file(key_text)) {
      key_text = *f;
      // The newline keygen appends, plus any CR or spaces, is trimmed from the end before
      // decoding.
      while (!key_text.empty() && (key_text.back() == '\n' || key_text.back() == '\r' || key_text.back() == ' '))
        key_text.pop_back();
    }
  }
  upd::UpdateOptions opts;
  opts.ManifestURL = a.get_or("manifest-url");
  opts.OS = a.get_or("os");
  opts.Arch = a.get_or("arch");
  opts.CurrentVersion = a.get_or("current");
  auto key = upd::DecodePublicKey(key_text);
  if (!key) return fail(key.error().message());
  opts.PublicKey = *key;
  opts.HTTPClient.extra_ca_file = a.get_or("ca");
  if (auto* h = a.get("release-host")) opts.ReleaseHost = *h;
  // Every --mirror is passed in command-line order, not only the last one.
  if (a.values.count("mirror")) opts.MirrorPrefixes = a.values["mirror"];

  auto ctx = orb::Context::background();
  if (auto* dir = a.get("download")) {
    // The download is written as "package" inside the given directory; that directory has to exist
    // already.
    opts.TargetPath = *dir + "/package";
    // Timing covers only CheckAndUpdate, the steady clock keeping it free of wall-clock jumps.
    const auto start = orb::SteadyClock::now();
    auto r = upd::CheckAndUpdate(ctx, opts);
    const auto elapsed = orb::SteadyClock::now() - start;
    if (r.Err) return fail(r.Err.message());
    if (!r.Updated) {
      std::printf("no newer release\n");
      return 0;
    }
    // How long the check, download, verification and flush took, without
    // the program's start: what a publisher compares with a plain fetch.
    std::printf("version: %s\nmandatory: %s\nfile: %s\nelapsed: %.3fs\n", r.Version.c_str(),
                r.Mandatory ? "true" : "false", r.TempPath.c_str(), std::chrono::duration<double>(elapsed).count());
    return 0;
  }
  // Without --download only the manifest is fetched and checked, and its fields are printed;
  // nothing is downloaded.
  auto r = upd::inspectUpdateManifest(ctx, opts);
  if (!r) return fail(r.error().message());
  if (!r->found) {
    std::printf("no newer release\n");
    return 0;
  }
  const auto& m = r->manifest;
  std::printf("version: %s\nmandatory: %s\npackage: %s\nsize: %lld\nsha256: %s\n", m.Version.c_str(),
              m.Mandatory ? "true" : "false", m.DownloadURL.c_str(), static_cast<long long>(m.FileSize),
              m.SHA256.c_str());
  return 0;
}

int run_release(int argc, char** argv) {
  // With no subcommand, the full usage goes to stderr with status 2.
  if (argc < 2) return usage();
  std::string sub = argv[1];
  // Each subcommand gets argv+2, so its parse_args sees only options.
  if (sub == "keygen") return keygen(argc - 2, argv + 2);
  if (sub == "manifest") return manifest(argc - 2, argv + 2);
  if (sub == "desktop") return desktop(argc - 2, argv + 2);
  if (sub == "check") return check(argc - 2, argv + 2);
  // help is matched only after the real subcommands; any other word is reported as unknown with
  // the full usage.
  if (is_help(sub) || sub == "help") return print_usage(stdout);
  return usage("unknown subcommand " + sub);
}

}  // namespace

ORB_TOOL_COMMAND("release", "publish signed update manifests and check the release channel", run_release);
