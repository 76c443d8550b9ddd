// Loading, completing and validating a configuration with 1,000 proxies in
// each format, against parsing the same JSON text alone as the baseline.
#include <benchmark/benchmark.h>

#include <string>

#include "config/load.hpp"
#include "config/pipeline.hpp"
#include "core/json.hpp"

namespace {

// Used by all three text builders and reported as the "proxies" counter, so every format carries
// the same 1,000 entries.
constexpr int kProxies = 1000;

// Cycles through eight proxy types by index: i=0 gives tcp, i=9 gives udp (9 % 8 = 1), so 1,000
// proxies give 125 of each type.
const char* kind(int i) {
  static const char* kinds[] = {"tcp", "udp", "http", "https", "tcpmux", "stcp", "xtcp", "sudp"};
  return kinds[i % 8];
}

// Each proxy p<i> gets localPort 1000+i, and the fields its type needs are added below; for
// example, p0 is tcp with localPort 1000 and remotePort 20000.
std::string toml_text() {
  std::string s = "serverAddr = \"203.0.113.5\"\nuser = \"bench\"\n[auth]\ntoken = \"t\"\n";
  for (int i = 0; i < kProxies; ++i) {
    std::string k = kind(i);
    s += "\n[[proxies]]\nname = \"p" + std::to_string(i) + "\"\ntype = \"" + k + "\"\nlocalPort = " +
         std::to_string(1000 + i) + "\n";
    // remotePort only for tcp and udp, subdomain for http, https and tcpmux, and secretKey with
    // allowUsers for stcp, xtcp and sudp.
    if (k == "tcp" || k == "udp") s += "remotePort = " + std::to_string(20000 + i) + "\n";
    if (k == "http" || k == "https" || k == "tcpmux") s += "subdomain = \"s" + std::to_string(i) + "\"\n";
    if (k == "tcpmux") s += "multiplexer = \"httpconnect\"\n";
    if (k == "stcp" || k == "xtcp" || k == "sudp") s += "secretKey = \"k\"\nallowUsers = [\"*\"]\n";
    s += "annotations = { \"example.com/id\" = \"" + std::to_string(i) + "\" }\n";
    s += "transport = { useEncryption = true, bandwidthLimit = \"1MB\" }\n";
  }
  return s;
}

// Builds the same fields and values as toml_text, so the TOML and YAML rounds differ only in
// format.
std::string yaml_text() {
  std::string s = "serverAddr: 203.0.113.5\nuser: bench\nauth:\n  token: t\nproxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    std::string k = kind(i);
    s += "  - name: p" + std::to_string(i) + "\n    type: " + k + "\n    localPort: " + std::to_string(1000 + i) + "\n";
    if (k == "tcp" || k == "udp") s += "    remotePort: " + std::to_string(20000 + i) + "\n";
    if (k == "http" || k == "https" || k == "tcpmux") s += "    subdomain: s" + std::to_string(i) + "\n";
    if (k == "tcpmux") s += "    multiplexer: httpconnect\n";
    if (k == "stcp" || k == "xtcp" || k == "sudp") s += "    secretKey: k\n    allowUsers: ['*']\n";
    // The annotation value is quoted so YAML reads it as a string, as the TOML text does.
    s += "    annotations:\n      example.com/id: '" + std::to_string(i) + "'\n";
    s += "    transport:\n      useEncryption: true\n      bandwidthLimit: 1MB\n";
  }
  return s;
}

// Builds JSON by decoding the TOML text once and encoding the result, so the JSON round and the
// baseline use the same content.
std::string json_text() {
  // The TOML document decoded once gives the same content as JSON.
  orb::config::ClientConfig raw;
  (void)orb::config::LoadConfigure(toml_text(), raw, true);
  return orb::json::encode(raw);
}

void run_pipeline(benchmark::State& state, const std::string& text) {
  // Each iteration parses and then validates; warnings are ignored, and the first parse or
  // validation error ends the benchmark with that message.
  for (auto _ : state) {
    auto cfg = orb::config::ParseClientContent(text);
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      return;
    }
    auto [w, e] = orb::config::ValidateClient(&*cfg);
    if (e) {
      state.SkipWithError(e.message().c_str());
      return;
    }
    // Keeps the loaded configuration from being optimized away.
    benchmark::DoNotOptimize(cfg->proxies.size());
  }
  state.counters["proxies"] = kProxies;
}

void BM_Baseline_ParseJSONOnly(benchmark::State& state) {
  // The text is built on the first call, before the timed loop; this round only parses JSON, so
  // the gap to BM_LoadCompleteValidate_JSON is the cost of loading, completing and validating.
  static const std::string text = json_text();
  for (auto _ : state) {
    auto v = orb::json::parse(text);
    benchmark::DoNotOptimize(v.ok());
  }
}
BENCHMARK(BM_Baseline_ParseJSONOnly)->Unit(benchmark::kMillisecond);

void BM_LoadCompleteValidate_JSON(benchmark::State& state) {
  static const std::string text = json_text();
  run_pipeline(state, text);
}
BENCHMARK(BM_LoadCompleteValidate_JSON)->Unit(benchmark::kMillisecond);

void BM_LoadCompleteValidate_TOML(benchmark::State& state) {
  static const std::string text = toml_text();
  run_pipeline(state, text);
}
BENCHMARK(BM_LoadCompleteValidate_TOML)->Unit(benchmark::kMillisecond);

void BM_LoadCompleteValidate_YAML(benchmark::State& state) {
  static const std::string text = yaml_text();
  run_pipeline(state, text);
}
BENCHMARK(BM_LoadCompleteValidate_YAML)->Unit(benchmark::kMillisecond);

}  // namespace
