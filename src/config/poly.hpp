// An owning, copyable pointer to a polymorphic record: copies clone the
// record, equality compares the records themselves.
#pragma once

#include <memory>
#include <utility>

namespace orb::config {

template <class Base>
class ClonePtr {
 public:
  ClonePtr() = default;
  ClonePtr(std::nullptr_t) {}  // NOLINT implicit
  explicit ClonePtr(std::unique_ptr<Base> p) : p_(std::move(p)) {}
  ClonePtr(const ClonePtr& o) : p_(o.p_ ? o.p_->Clone() : nullptr) {}
  ClonePtr(ClonePtr&&) noexcept = default;
  ClonePtr& operator=(const ClonePtr& o) {
    if (this != &o) p_ = o.p_ ? o.p_->Clone() : nullptr;
    return *this;
  }
  ClonePtr& operator=(ClonePtr&&) noexcept = default;

  Base* get() const { return p_.get(); }
  Base* operator->() const { return p_.get(); }
  Base& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  friend bool operator==(const ClonePtr& a, const ClonePtr& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return a.p_->Equals(*b.p_);
  }

 private:
  std::unique_ptr<Base> p_;
};

}  // namespace orb::config
