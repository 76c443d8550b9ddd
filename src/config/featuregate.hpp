// Process-wide feature gates: named switches with a default, which a
// configuration may turn on or off. Values set by one configuration stay
// for the life of the process unless a later one sets them again.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace orb::config::featuregate {

using Feature = std::string;
using FeatureStage = std::string;

inline constexpr const char* Alpha = "ALPHA";
inline constexpr const char* Beta = "BETA";
inline constexpr const char* GA = "";

struct FeatureSpec {
  bool Default = false;
  bool LockToDefault = false;
  FeatureStage Stage;
};

// Known features.
inline const Feature VirtualNet = "VirtualNet";

class MutableFeatureGate {
 public:
  virtual ~MutableFeatureGate() = default;
  virtual Error Add(const std::map<Feature, FeatureSpec>& features) = 0;
  virtual bool Enabled(const Feature& f) const = 0;
  virtual std::vector<std::string> KnownFeatures() const = 0;
  virtual Error SetFromMap(const std::map<std::string, bool>& m) = 0;
  virtual std::string String() const = 0;
};

// A gate whose snapshots are replaced whole and read without the lock.
class featureGate final : public MutableFeatureGate {
 public:
  explicit featureGate(std::map<Feature, FeatureSpec> known);

  Error Add(const std::map<Feature, FeatureSpec>& features) override;
  bool Enabled(const Feature& f) const override;
  std::vector<std::string> KnownFeatures() const override;
  Error SetFromMap(const std::map<std::string, bool>& m) override;
  std::string String() const override;
  // Stops further Add calls.
  void Close();

 private:
  using Known = std::map<Feature, FeatureSpec>;
  using Enabled_ = std::map<Feature, bool>;
  std::mutex mu_;
  std::atomic<std::shared_ptr<const Known>> known_;
  std::atomic<std::shared_ptr<const Enabled_>> enabled_;
  bool closed_ = false;
};

// The features this program knows.
const std::map<Feature, FeatureSpec>& DefaultFeatures();
// The process-wide gate.
MutableFeatureGate& DefaultMutableFeatureGate();
bool Enabled(const Feature& f);
Error SetFromMap(const std::map<std::string, bool>& m);

}  // namespace orb::config::featuregate
