// Feature gates: named switches with a default, which a configuration may
// turn on or off.
//
// - `Gates` is an immutable set of values. A client configuration carries
//   its own (`ClientCommonConfig::FeatureGates()`): the process-wide gate's values
//   with the configuration's `featureGates` on top. Validation and every
//   reader of a gate ask that configuration, so two nodes in one process
//   with different gates never see each other's settings.
// - The process-wide gate (`DefaultMutableFeatureGate`) only supplies the
//   defaults: a program may set it once at start (from a command-line
//   flag, say); applying a configuration never writes to it.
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

// A snapshot of gate values. Cheap to copy; safe to share across threads.
class Gates {
 public:
  using Known = std::map<Feature, FeatureSpec>;
  using Values = std::map<Feature, bool>;

  // Nothing known, nothing enabled.
  Gates();
  Gates(std::shared_ptr<const Known> known, std::shared_ptr<const Values> values);

  // These gates with `m` on top: all of it or, on an unknown or locked
  // gate, none (the error names it).
  Result<Gates> With(const std::map<std::string, bool>& m) const;
  bool Enabled(const Feature& f) const;
  // The explicitly set values, "A=true,B=false", sorted.
  std::string String() const;

 private:
  std::shared_ptr<const Known> known_;
  std::shared_ptr<const Values> values_;
};

class MutableFeatureGate {
 public:
  virtual ~MutableFeatureGate() = default;
  virtual Error Add(const std::map<Feature, FeatureSpec>& features) = 0;
  virtual bool Enabled(const Feature& f) const = 0;
  virtual std::vector<std::string> KnownFeatures() const = 0;
  virtual Error SetFromMap(const std::map<std::string, bool>& m) = 0;
  virtual std::string String() const = 0;
  // The current values, for a configuration to build on.
  virtual Gates Snapshot() const = 0;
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
  Gates Snapshot() const override;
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
// The process-wide gate: the defaults every configuration starts from.
MutableFeatureGate& DefaultMutableFeatureGate();
// Reads and sets the process-wide gate. A node's code reads its
// configuration's gates instead (`ClientCommonConfig::FeatureGates()`).
bool Enabled(const Feature& f);
Error SetFromMap(const std::map<std::string, bool>& m);

}  // namespace orb::config::featuregate
