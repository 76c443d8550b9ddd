// Records of one of several kinds, chosen by their `type` key (proxies,
// visitors, client plugins, visitor plugins): one holder template for all.
//
// A holder is the type name plus an owning, copyable pointer to the record
// of that kind (copies clone it, equality compares the records). In JSON it
// is the record itself, flat: decoding reads `type` first, makes an empty
// record of that kind and decodes the whole object into it. `Kinds` says how:
//   using Base = <the records' base class>;
//   static std::unique_ptr<Base> New(std::string_view type);  // null: unknown
//   static constexpr bool kRequired;       // null: "type is required" (else an empty holder)
//   static constexpr const char* kEmptyType;  // error for "type": "" (nullptr: unknown type)
//   static constexpr const char* kUnknown;    // "... %s" with the type
//   static constexpr const char* kUnmarshal;  // "... %v" with the record's error
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "config/poly.hpp"
#include "config/types.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/json.hpp"

namespace orb::config {

namespace detail {

// Reads only the `type` key of an entry (exact key preferred, else one that
// matches ignoring letter case); a missing key reads as "".
Result<std::string> read_type_key(const boost::json::value& jv);

}  // namespace detail

template <class Kinds>
struct Typed {
  using Base = typename Kinds::Base;

  std::string type;
  ClonePtr<Base> record;

  explicit operator bool() const { return static_cast<bool>(record); }
  // Completes the record with its defaults (no effect on an empty holder).
  template <class... Args>
  void Complete(Args&&... args) {
    if (record) record->Complete(std::forward<Args>(args)...);
  }
  decltype(auto) GetBaseConfig() { return record->GetBaseConfig(); }
  decltype(auto) GetBaseConfig() const { return std::as_const(*record).GetBaseConfig(); }
  template <class Msg>
  void MarshalToMsg(Msg& m) const {
    record->MarshalToMsg(m);
  }
  // The record as kind T, or null when it is another kind (or absent).
  template <class T>
  T* As() const {
    return dynamic_cast<T*>(record.get());
  }
  bool operator==(const Typed&) const = default;
};

template <class Kinds>
void json_encode(json::Writer& w, const Typed<Kinds>& v) {
  if (!v.record) {
    w.null();
    return;
  }
  v.record->EncodeJSON(w);
}

template <class Kinds>
Error json_decode(const boost::json::value& jv, Typed<Kinds>& v, json::DecodeContext&) {
  if (jv.is_null()) return Kinds::kRequired ? make_error("type is required") : Error{};
  auto type = detail::read_type_key(jv);
  if (!type) return type.error();
  if (Kinds::kEmptyType && type->empty()) return make_error(Kinds::kEmptyType);
  auto rec = Kinds::New(*type);
  if (!rec) return errorf(Kinds::kUnknown, *type);
  if (auto e = rec->DecodeJSON(jv, detail::strict_decoding())) return errorf(Kinds::kUnmarshal, e);
  v.type = *type;
  v.record = ClonePtr<typename Kinds::Base>(std::move(rec));
  return {};
}

}  // namespace orb::config
