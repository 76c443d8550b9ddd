// Feature gates, and the pipeline that checks a configuration's own gates
// before validating it.
#include <gtest/gtest.h>

#include "config/featuregate.hpp"
#include "config/pipeline.hpp"

namespace orb::config {
namespace {

// Checks that one SetFromMap call with any unknown or locked-conflicting key applies none of its
// keys, and that successful calls add to what earlier calls set.
TEST(FeatureGate, SetFromMapIsAllOrNothingAndAccumulates) {
  // Locked's entry makes it refuse the value false, as the error checked at 23 shows.
  featuregate::featureGate gate({
      {"VirtualNet", {false, false, featuregate::Alpha}},
      {"Locked", {true, true, featuregate::GA}},
  });
  EXPECT_FALSE(gate.Enabled("VirtualNet"));
  EXPECT_TRUE(gate.Enabled("Locked"));
  // A name that is not in the table reads as disabled rather than failing.
  EXPECT_FALSE(gate.Enabled("Nope"));

  EXPECT_EQ(gate.SetFromMap({{"VirtualNet", true}, {"Nope", true}}).message(), "unrecognized feature gate: Nope");
  EXPECT_FALSE(gate.Enabled("VirtualNet"));
  EXPECT_EQ(gate.SetFromMap({{"Locked", false}, {"VirtualNet", true}}).message(),
            "cannot set feature gate Locked to false, feature is locked to true");
  EXPECT_FALSE(gate.Enabled("VirtualNet"));
  // String lists only values set by successful calls, so after two rejected calls it is empty.
  EXPECT_EQ(gate.String(), "");

  ASSERT_FALSE(gate.SetFromMap({{"VirtualNet", true}}));
  // Setting Locked to true, the value it is locked to, is accepted and recorded.
  ASSERT_FALSE(gate.SetFromMap({{"Locked", true}}));
  EXPECT_TRUE(gate.Enabled("VirtualNet"));
  // The output is ordered by name: VirtualNet was set first but Locked is listed first.
  EXPECT_EQ(gate.String(), "Locked=true,VirtualNet=true");
  // Only VirtualNet is listed, in the form name=true|false (STAGE - default=value); Locked does
  // not appear.
  EXPECT_EQ(gate.KnownFeatures(), std::vector<std::string>{"VirtualNet=true|false (ALPHA - default=false)"});
}

// Two nodes in one process with different gates: each configuration is
// validated with its own, in any order, and the process-wide gate supplies
// only the defaults.
TEST(Pipeline, EachConfigurationValidatesWithItsOwnGates) {
  // On a parse failure this reports the error and returns an empty record, so the later checks
  // still run.
  auto parse = [](const char* text) {
    auto cfg = ParseClientContent(text);
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? *cfg : ClientConfig{};
  };
  // Reduces ValidateClient's pair to its error message, with empty meaning valid; the first member
  // is ignored.
  auto check = [](const ClientConfig& cfg) {
    auto [w, e] = ValidateClient(&cfg);
    return e ? e.message() : std::string();
  };
  const std::string not_enabled =
      "VirtualNet feature is not enabled; enable it by setting the appropriate feature gate flag";
  // The three records share one virtualNet address and differ only in the featureGates entry:
  // true, absent and false.
  auto with_gate = parse("featureGates: {VirtualNet: true}\nvirtualNet:\n  address: 100.86.0.1/24\n");
  auto without_gate = parse("virtualNet:\n  address: 100.86.0.1/24\n");
  auto gate_off = parse("featureGates: {VirtualNet: false}\nvirtualNet:\n  address: 100.86.0.1/24\n");

  // If validating one record changed shared state, the second round would see it and give a
  // different result.
  for (int round = 0; round < 2; ++round) {  // the order must not matter
    EXPECT_EQ(check(with_gate), "");
    EXPECT_EQ(check(without_gate), not_enabled);
    EXPECT_EQ(check(gate_off), not_enabled);
  }
  EXPECT_TRUE(with_gate.common.FeatureGates()->Enabled(featuregate::VirtualNet));
  EXPECT_FALSE(without_gate.common.FeatureGates()->Enabled(featuregate::VirtualNet));
  // The process-wide gate stays off and has nothing set, so validation only read each record's own
  // gates.
  EXPECT_FALSE(featuregate::Enabled(featuregate::VirtualNet)) << "a configuration changed the process-wide gate";
  EXPECT_EQ(featuregate::DefaultMutableFeatureGate().String(), "");

  auto unknown = parse("featureGates: {Unknown: true}\n");
  EXPECT_EQ(check(unknown), "unrecognized feature gate: Unknown");
  // The same error comes from FeatureGates() itself, which returns an error result rather than a
  // gate for an unknown name.
  EXPECT_EQ(unknown.common.FeatureGates().error().message(), "unrecognized feature gate: Unknown");

  // A process-wide value (a program flag) is the default for configurations
  // that do not set the gate; one that does still wins.
  ASSERT_FALSE(featuregate::SetFromMap({{featuregate::VirtualNet, true}}));
  // With the process-wide VirtualNet on, the record that does not mention the gate now passes,
  // while gate_off still fails at 72.
  EXPECT_EQ(check(without_gate), "");
  EXPECT_EQ(check(gate_off), not_enabled);
  // Resets the process-wide value to false so that later tests start from the default.
  ASSERT_FALSE(featuregate::SetFromMap({{featuregate::VirtualNet, false}}));
  EXPECT_EQ(check(without_gate), not_enabled);
}

// A snapshot is a fixed copy of a gate, and With returns a new copy with overrides applied.
TEST(FeatureGate, SnapshotsAreIndependentOfLaterChanges) {
  featuregate::featureGate gate({{"A", {false, false, featuregate::Beta}}, {"L", {true, true, featuregate::GA}}});
  auto base = gate.Snapshot();
  // With leaves base untouched, as the check at 83 confirms.
  auto on = base.With({{"A", true}});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->Enabled("A"));
  EXPECT_FALSE(base.Enabled("A"));
  // As with the mutable gate, String lists only the keys that were set.
  EXPECT_EQ(on->String(), "A=true");
  // The same checks as the mutable gate, all or nothing.
  EXPECT_EQ(base.With({{"A", true}, {"L", false}}).error().message(),
            "cannot set feature gate L to false, feature is locked to true");
  // The change to the gate after the snapshot does not reach base; only a fresh snapshot sees it
  // at 90.
  ASSERT_FALSE(gate.SetFromMap({{"A", true}}));
  EXPECT_FALSE(base.Enabled("A")) << "a snapshot follows the gate it was taken from";
  EXPECT_TRUE(gate.Snapshot().Enabled("A"));
  // With can turn a feature back off on top of a snapshot in which it is on.
  EXPECT_FALSE(gate.Snapshot().With({{"A", false}})->Enabled("A"));
}

// ParseClientContent runs parsing, an includes check and completion in turn, and each failure
// carries the prefix of its step.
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

  // Completion has run: the user prefix gives "u.a" for both the proxy name and the visitor's
  // serverName, and serverPort holds its default.
  auto cfg = ParseClientContent("user: u\nproxies: [{type: tcp, name: a}]\nvisitors: [{type: stcp, name: v, serverName: a}]\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->proxies[0].GetBaseConfig().name, "u.a");
  EXPECT_EQ(cfg->visitors[0].GetBaseConfig().serverName, "u.a");
  EXPECT_EQ(cfg->common.serverPort, 7000);
  // A null record yields an error in the second member of the pair instead of a crash.
  EXPECT_EQ(ValidateClient(nullptr).second.message(), "rizu client configuration is missing");
}

}  // namespace
}  // namespace orb::config
