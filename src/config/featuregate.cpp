/*
 * Implements feature-gate sets: `Gates` is an immutable snapshot holding shared pointers to a map
 * of known specs and a map of explicit values, and `featureGate` is the mutable process-wide gate.
 * `featureGate` replaces whole maps under `mu_`, while readers load the atomic pointers without
 * taking the lock. Both types check settings through `apply` and answer `Enabled` through
 * `enabled_in`. `Snapshot` hands the gate's current maps to a `Gates`, and `With` layers a
 * configuration's settings onto a copy of those values.
 */
#include "config/featuregate.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace orb::config::featuregate {

namespace {

// The shared checks of a map of settings against the known gates.
Error apply(const Gates::Known& known, const std::map<std::string, bool>& m, Gates::Values& values) {
  // `apply` writes into `values` as it goes, so callers pass a copy and keep it only on success; a
  // failure halfway leaves the caller's maps as they were.
  for (const auto& [name, value] : m) {
    auto it = known.find(name);
    if (it == known.end()) return errorf("unrecognized feature gate: %s", name);
    // A gate locked to a default of false accepts false but fails on true.
    if (it->second.LockToDefault && it->second.Default != value)
      return errorf("cannot set feature gate %v to %v, feature is locked to %v", name, value, it->second.Default);
    values[name] = value;
  }
  return {};
}

bool enabled_in(const Gates::Known& known, const Gates::Values& values, const Feature& f) {
  // An explicit value wins, then the spec's default; a feature absent from both reads false.
  if (auto it = values.find(f); it != values.end()) return it->second;
  if (auto it = known.find(f); it != known.end()) return it->second.Default;
  return false;
}

std::string values_string(const Gates::Values& values) {
  std::string out;
  for (const auto& [name, value] : values) {  // a std::map: already sorted
    if (!out.empty()) out += ',';
    out += format("%s=%t", name, value);
  }
  return out;
}

}  // namespace

Gates::Gates() : known_(std::make_shared<const Known>()), values_(std::make_shared<const Values>()) {}

Gates::Gates(std::shared_ptr<const Known> known, std::shared_ptr<const Values> values)
    : known_(std::move(known)), values_(std::move(values)) {}

Result<Gates> Gates::With(const std::map<std::string, bool>& m) const {
  // An empty map returns this snapshot as is, sharing both pointers.
  if (m.empty()) return *this;
  Values values = *values_;
  if (auto e = apply(*known_, m, values)) return e;
  // The new snapshot shares `known_` with this one; only the values map is new.
  return Gates(known_, std::make_shared<const Values>(std::move(values)));
}

bool Gates::Enabled(const Feature& f) const { return enabled_in(*known_, *values_, f); }

std::string Gates::String() const { return values_string(*values_); }

featureGate::featureGate(std::map<Feature, FeatureSpec> known)
    : known_(std::make_shared<const Known>(std::move(known))), enabled_(std::make_shared<const Enabled_>()) {}

Error featureGate::Add(const std::map<Feature, FeatureSpec>& features) {
  std::lock_guard lk(mu_);
  if (closed_) return make_error("cannot add feature gates after the gate is in use");
  Known known = *known_.load();
  for (const auto& [name, spec] : features) {
    // Re-adding an identical spec is skipped; a differing one fails before anything is stored.
    if (auto it = known.find(name); it != known.end()) {
      if (it->second.Default == spec.Default && it->second.LockToDefault == spec.LockToDefault &&
          it->second.Stage == spec.Stage)
        continue;
      return errorf("feature gate %s with different spec already exists", name);
    }
    known[name] = spec;
  }
  known_.store(std::make_shared<const Known>(std::move(known)));
  return {};
}

bool featureGate::Enabled(const Feature& f) const { return enabled_in(*known_.load(), *enabled_.load(), f); }

std::vector<std::string> featureGate::KnownFeatures() const {
  std::vector<std::string> out;
  auto kn = known_.load();
  for (const auto& [name, spec] : *kn) {
    // `GA` is the empty stage, so features of that stage are not listed.
    if (spec.Stage == GA) continue;
    out.push_back(format("%s=true|false (%s - default=%t)", name, spec.Stage, spec.Default));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Error featureGate::SetFromMap(const std::map<std::string, bool>& m) {
  std::lock_guard lk(mu_);
  Known known = *known_.load();
  Enabled_ enabled = *enabled_.load();
  // Both maps are stored only after `apply` succeeds.
  if (auto e = apply(known, m, enabled)) return e;
  known_.store(std::make_shared<const Known>(std::move(known)));
  enabled_.store(std::make_shared<const Enabled_>(std::move(enabled)));
  return {};
}

std::string featureGate::String() const { return values_string(*enabled_.load()); }

// Later `SetFromMap` calls store new maps, so this snapshot keeps the values it was given.
Gates featureGate::Snapshot() const { return Gates(known_.load(), enabled_.load()); }

void featureGate::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

const std::map<Feature, FeatureSpec>& DefaultFeatures() {
  static const std::map<Feature, FeatureSpec> features = {
      {VirtualNet, FeatureSpec{false, false, Alpha}},
  };
  return features;
}

MutableFeatureGate& DefaultMutableFeatureGate() {
  // A function-local static, built from `DefaultFeatures` on the first call.
  static featureGate gate(DefaultFeatures());
  return gate;
}

bool Enabled(const Feature& f) { return DefaultMutableFeatureGate().Enabled(f); }

Error SetFromMap(const std::map<std::string, bool>& m) { return DefaultMutableFeatureGate().SetFromMap(m); }

}  // namespace orb::config::featuregate
