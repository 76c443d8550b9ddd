// Feature gates, and the pipeline that applies a configuration's gates
// before validating it.
#include <gtest/gtest.h>

#include "config/featuregate.hpp"
#include "config/pipeline.hpp"

namespace orb::config {
namespace {

TEST(FeatureGate, SetFromMapIsAllOrNothingAndAccumulates) {
  featuregate::featureGate gate({
      {"VirtualNet", {false, false, featuregate::Alpha}},
      {"Locked", {true, true, featuregate::GA}},
  });
  EXPECT_FALSE(gate.Enabled("VirtualNet"));
  EXPECT_TRUE(gate.Enabled("Locked"));
  EXPECT_FALSE(gate.Enabled("Nope"));

  EXPECT_EQ(gate.SetFromMap({{"VirtualNet", true}, {"Nope", true}}).message(), "unrecognized feature gate: Nope");
  EXPECT_FALSE(gate.Enabled("VirtualNet"));
  EXPECT_EQ(gate.SetFromMap({{"Locked", false}, {"VirtualNet", true}}).message(),
            "cannot set feature gate Locked to false, feature is locked to true");
  EXPECT_FALSE(gate.Enabled("VirtualNet"));
  EXPECT_EQ(gate.String(), "");

  ASSERT_FALSE(gate.SetFromMap({{"VirtualNet", true}}));
  ASSERT_FALSE(gate.SetFromMap({{"Locked", true}}));
  EXPECT_TRUE(gate.Enabled("VirtualNet"));
  EXPECT_EQ(gate.String(), "Locked=true,VirtualNet=true");
  EXPECT_EQ(gate.KnownFeatures(), std::vector<std::string>{"VirtualNet=true|false (ALPHA - default=false)"});
}

// The process-wide gate keeps what earlier configurations switched on, so
// this runs as one sequence.
TEST(Pipeline, VirtualNetNeedsTheGateOnceInTheProcess) {
  auto run = [](const char* text) {
    auto cfg = ParseClientContent(text);
    EXPECT_TRUE(cfg) << cfg.error().message();
    auto [w, e] = ValidateClient(&*cfg);
    return e ? e.message() : std::string();
  };
  const char* without_gate = "virtualNet:\n  address: 100.86.0.1/24\n";
  EXPECT_EQ(run(without_gate),
            "VirtualNet feature is not enabled; enable it by setting the appropriate feature gate flag");
  EXPECT_EQ(run("featureGates: {Unknown: true}\n"), "unrecognized feature gate: Unknown");
  EXPECT_FALSE(featuregate::Enabled(featuregate::VirtualNet));
  EXPECT_EQ(run("featureGates: {VirtualNet: true}\nvirtualNet:\n  address: 100.86.0.1/24\n"), "");
  EXPECT_EQ(run(without_gate), "");
  EXPECT_EQ(featuregate::DefaultMutableFeatureGate().String(), "VirtualNet=true");
}

TEST(Pipeline, ContentSteps) {
  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {"serverAdr: x\n", "bootstrap configuration parsing failed: json: unknown field \"serverAdr\""},
      {"includes: [a.toml]\n", "bootstrap configuration must not contain includes"},
      {"auth: {tokenSource: {type: env}}\n",
       "bootstrap configuration completion failed: failed to resolve auth.tokenSource: unsupported value source type: "
       "env (only 'file' is supported)"},
  };
  for (const auto& tc : cases) {
    auto cfg = ParseClientContent(tc.text);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), tc.err);
  }

  auto cfg = ParseClientContent("user: u\nproxies: [{type: tcp, name: a}]\nvisitors: [{type: stcp, name: v, serverName: a}]\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->proxies[0].GetBaseConfig().name, "u.a");
  EXPECT_EQ(cfg->visitors[0].GetBaseConfig().serverName, "u.a");
  EXPECT_EQ(cfg->common.serverPort, 7000);
  EXPECT_EQ(ValidateClient(nullptr).second.message(), "rizu client configuration is missing");
}

}  // namespace
}  // namespace orb::config
