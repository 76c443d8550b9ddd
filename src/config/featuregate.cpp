#include "config/featuregate.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace orb::config::featuregate {

featureGate::featureGate(std::map<Feature, FeatureSpec> known)
    : known_(std::make_shared<const Known>(std::move(known))), enabled_(std::make_shared<const Enabled_>()) {}

Error featureGate::Add(const std::map<Feature, FeatureSpec>& features) {
  std::lock_guard lk(mu_);
  if (closed_) return make_error("cannot add feature gates after the gate is in use");
  Known known = *known_.load();
  for (const auto& [name, spec] : features) {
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

bool featureGate::Enabled(const Feature& f) const {
  auto en = enabled_.load();
  if (auto it = en->find(f); it != en->end()) return it->second;
  auto kn = known_.load();
  if (auto it = kn->find(f); it != kn->end()) return it->second.Default;
  return false;
}

std::vector<std::string> featureGate::KnownFeatures() const {
  std::vector<std::string> out;
  auto kn = known_.load();
  for (const auto& [name, spec] : *kn) {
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
  for (const auto& [name, value] : m) {
    auto it = known.find(name);
    if (it == known.end()) return errorf("unrecognized feature gate: %s", name);
    if (it->second.LockToDefault && it->second.Default != value)
      return errorf("cannot set feature gate %v to %v, feature is locked to %v", name, value, it->second.Default);
    enabled[name] = value;
  }
  known_.store(std::make_shared<const Known>(std::move(known)));
  enabled_.store(std::make_shared<const Enabled_>(std::move(enabled)));
  return {};
}

std::string featureGate::String() const {
  auto en = enabled_.load();
  std::vector<std::string> pairs;
  for (const auto& [name, value] : *en) pairs.push_back(format("%s=%t", name, value));
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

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
  static featureGate gate(DefaultFeatures());
  return gate;
}

bool Enabled(const Feature& f) { return DefaultMutableFeatureGate().Enabled(f); }

Error SetFromMap(const std::map<std::string, bool>& m) { return DefaultMutableFeatureGate().SetFromMap(m); }

}  // namespace orb::config::featuregate
