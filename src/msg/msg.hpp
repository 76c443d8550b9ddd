// Control message records exchanged with the tunnel server and between peers.
//
// Each record lists its JSON keys in wire order. Every key is left out when
// its value is empty (empty string, 0, false, empty list or map, absent
// record), so an empty message encodes as "{}". The only exception is the
// UDP address inside `UDPPacket`, whose three keys are always written.
//
// The one-byte type letter of each record is `msg_letter<T>` and its type
// name (used as a lane type by the message transporter) is `msg_type_name<T>`.
// `Message` holds any one of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace orb::msg {

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// Raw bytes that travel as standard base64 text.
struct Base64Bytes {
  // Holds arbitrary bytes, not text; only its JSON form is base64, so any byte value survives the
  // round trip.
  std::string data;
  bool operator==(const Base64Bytes&) const = default;
};
// Writes the quotes and base64 text straight into the writer's buffer, skipping escaping; `data`
// is encoded as is, with no size check here.
void json_encode(json::Writer& w, const Base64Bytes& v);
// A JSON null decodes to empty bytes and any non-string is a type error; `v.data` is replaced only
// after base64 decoding succeeds, so on any error `v` keeps its old contents.
Error json_decode(const boost::json::value& jv, Base64Bytes& v, json::DecodeContext& c);
// The emptiness test for these bytes: no bytes counts as empty, so a UDPPacket with no datagram
// encodes without its "c" key.
inline bool json_is_empty(const Base64Bytes& v) { return v.data.empty(); }

// With both keys omitted when empty, a ClientSpec with an empty type and `always_auth_pass` false
// encodes as "{}".
struct ClientSpec {
  std::string type;
  bool always_auth_pass = false;
  bool operator==(const ClientSpec&) const = default;
};
inline auto json_fields(const ClientSpec*) {
  using namespace orb::json;
  return std::make_tuple(field("type", &ClientSpec::type, omitempty),
                         field("always_auth_pass", &ClientSpec::always_auth_pass, omitempty));
}

// The keys are written in the order json_fields lists them. A zero `timestamp` or `pool_count` is
// left out, and a decoder filling a default Login reads it back as 0.
struct Login {
  std::string version;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string user;
  std::string privilege_key;
  std::int64_t timestamp = 0;
  std::string run_id;
  StringMap metas;
  std::string credential;
  // Left out of the JSON entirely when it holds no value; when it holds one, the nested record is
  // written with its own omit-empty rules.
  std::optional<ClientSpec> client_spec;
  std::int64_t pool_count = 0;
  bool operator==(const Login&) const = default;
};
// The pointer parameter has no name and is never used: it only picks this overload by record type,
// so callers can pass a null pointer of the right type.
inline auto json_fields(const Login*) {
  using namespace orb::json;
  return std::make_tuple(
      field("version", &Login::version, omitempty), field("hostname", &Login::hostname, omitempty),
      field("os", &Login::os, omitempty), field("arch", &Login::arch, omitempty),
      field("user", &Login::user, omitempty), field("privilege_key", &Login::privilege_key, omitempty),
      field("timestamp", &Login::timestamp, omitempty), field("run_id", &Login::run_id, omitempty),
      field("metas", &Login::metas, omitempty), field("credential", &Login::credential, omitempty),
      field("client_spec", &Login::client_spec, omitempty), field("pool_count", &Login::pool_count, omitempty));
}

// The three strings are each left out when empty, so a reply with no error has no "error" key at
// all.
struct LoginResp {
  std::string version;
  std::string run_id;
  std::string error;
  bool operator==(const LoginResp&) const = default;
};
inline auto json_fields(const LoginResp*) {
  using namespace orb::json;
  return std::make_tuple(field("version", &LoginResp::version, omitempty),
                         field("run_id", &LoginResp::run_id, omitempty),
                         field("error", &LoginResp::error, omitempty));
}

// The largest record here. False flags, zero ports and empty lists and maps are all left out, so a
// small proxy definition encodes only the keys it actually sets.
struct NewProxy {
  std::string proxy_name;
  std::string proxy_type;
  bool use_encryption = false;
  bool use_compression = false;
  std::string bandwidth_limit;
  std::string bandwidth_limit_mode;
  std::string group;
  std::string group_key;
  StringMap metas;
  StringMap annotations;
  std::int64_t local_port = 0;
  std::int64_t remote_port = 0;
  StringList custom_domains;
  std::string subdomain;
  StringList locations;
  std::string http_user;
  std::string http_pwd;
  std::string host_header_rewrite;
  StringMap headers;
  StringMap response_headers;
  std::string route_by_http_user;
  std::string sk;
  StringList allow_users;
  std::string multiplexer;
  bool operator==(const NewProxy&) const = default;
};
// Key order here is the wire order. A key added to the struct but not listed here is neither
// written nor read.
inline auto json_fields(const NewProxy*) {
  using namespace orb::json;
  using T = NewProxy;
  return std::make_tuple(
      field("proxy_name", &T::proxy_name, omitempty), field("proxy_type", &T::proxy_type, omitempty),
      field("use_encryption", &T::use_encryption, omitempty),
      field("use_compression", &T::use_compression, omitempty),
      field("bandwidth_limit", &T::bandwidth_limit, omitempty),
      field("bandwidth_limit_mode", &T::bandwidth_limit_mode, omitempty), field("group", &T::group, omitempty),
      field("group_key", &T::group_key, omitempty), field("metas", &T::metas, omitempty),
      field("annotations", &T::annotations, omitempty), field("local_port", &T::local_port, omitempty),
      field("remote_port", &T::remote_port, omitempty), field("custom_domains", &T::custom_domains, omitempty),
      field("subdomain", &T::subdomain, omitempty), field("locations", &T::locations, omitempty),
      field("http_user", &T::http_user, omitempty), field("http_pwd", &T::http_pwd, omitempty),
      field("host_header_rewrite", &T::host_header_rewrite, omitempty), field("headers", &T::headers, omitempty),
      field("response_headers", &T::response_headers, omitempty),
      field("route_by_http_user", &T::route_by_http_user, omitempty), field("sk", &T::sk, omitempty),
      field("allow_users", &T::allow_users, omitempty), field("multiplexer", &T::multiplexer, omitempty));
}

struct NewProxyResp {
  std::string proxy_name;
  std::string remote_addr;
  std::string error;
  bool operator==(const NewProxyResp&) const = default;
};
inline auto json_fields(const NewProxyResp*) {
  using namespace orb::json;
  return std::make_tuple(field("proxy_name", &NewProxyResp::proxy_name, omitempty),
                         field("remote_addr", &NewProxyResp::remote_addr, omitempty),
                         field("error", &NewProxyResp::error, omitempty));
}

// Names the proxy to close; an empty name encodes as "{}".
struct CloseProxy {
  std::string proxy_name;
  bool operator==(const CloseProxy&) const = default;
};
inline auto json_fields(const CloseProxy*) {
  using namespace orb::json;
  return std::make_tuple(field("proxy_name", &CloseProxy::proxy_name, omitempty));
}

// Carries the same run_id, privilege_key and timestamp keys as Login, with the same
// omit-when-empty rule.
struct NewWorkConn {
  std::string run_id;
  std::string privilege_key;
  std::int64_t timestamp = 0;
  bool operator==(const NewWorkConn&) const = default;
};
inline auto json_fields(const NewWorkConn*) {
  using namespace orb::json;
  return std::make_tuple(field("run_id", &NewWorkConn::run_id, omitempty),
                         field("privilege_key", &NewWorkConn::privilege_key, omitempty),
                         field("timestamp", &NewWorkConn::timestamp, omitempty));
}

// Has no data members, so every ReqWorkConn compares equal and encodes as "{}" through the
// dedicated codec in msg.cpp.
struct ReqWorkConn {
  bool operator==(const ReqWorkConn&) const = default;
};
// No keys: written as "{}". (Its own codec because an empty field list trips
// the unused-variable warning inside the generic record code.)
void json_encode(json::Writer& w, const ReqWorkConn& v);
// Accepts a JSON null or any object, ignoring whatever keys the object holds; any other JSON kind
// fails with a type error naming "object".
Error json_decode(const boost::json::value& jv, ReqWorkConn& v, json::DecodeContext& c);

// `error` is left out when empty, so a successful start carries only addresses and ports.
struct StartWorkConn {
  std::string proxy_name;
  std::string src_addr;
  std::string dst_addr;
  // Ports are 16-bit, so the values run from 0 to 65535; port 0 is left out of the JSON.
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::string error;
  bool operator==(const StartWorkConn&) const = default;
};
inline auto json_fields(const StartWorkConn*) {
  using namespace orb::json;
  using T = StartWorkConn;
  return std::make_tuple(field("proxy_name", &T::proxy_name, omitempty), field("src_addr", &T::src_addr, omitempty),
                         field("dst_addr", &T::dst_addr, omitempty), field("src_port", &T::src_port, omitempty),
                         field("dst_port", &T::dst_port, omitempty), field("error", &T::error, omitempty));
}

struct NewVisitorConn {
  std::string run_id;
  std::string proxy_name;
  std::string sign_key;
  std::int64_t timestamp = 0;
  bool use_encryption = false;
  bool use_compression = false;
  bool operator==(const NewVisitorConn&) const = default;
};
inline auto json_fields(const NewVisitorConn*) {
  using namespace orb::json;
  using T = NewVisitorConn;
  return std::make_tuple(field("run_id", &T::run_id, omitempty), field("proxy_name", &T::proxy_name, omitempty),
                         field("sign_key", &T::sign_key, omitempty), field("timestamp", &T::timestamp, omitempty),
                         field("use_encryption", &T::use_encryption, omitempty),
                         field("use_compression", &T::use_compression, omitempty));
}

struct NewVisitorConnResp {
  std::string proxy_name;
  std::string error;
  bool operator==(const NewVisitorConnResp&) const = default;
};
inline auto json_fields(const NewVisitorConnResp*) {
  using namespace orb::json;
  return std::make_tuple(field("proxy_name", &NewVisitorConnResp::proxy_name, omitempty),
                         field("error", &NewVisitorConnResp::error, omitempty));
}

// A zero timestamp and an empty privilege_key are both left out, so a bare Ping encodes as "{}".
struct Ping {
  std::string privilege_key;
  std::int64_t timestamp = 0;
  bool operator==(const Ping&) const = default;
};
inline auto json_fields(const Ping*) {
  using namespace orb::json;
  return std::make_tuple(field("privilege_key", &Ping::privilege_key, omitempty),
                         field("timestamp", &Ping::timestamp, omitempty));
}

// Only an error string, so a successful reply encodes as "{}".
struct Pong {
  std::string error;
  bool operator==(const Pong&) const = default;
};
inline auto json_fields(const Pong*) {
  using namespace orb::json;
  return std::make_tuple(field("error", &Pong::error, omitempty));
}

// A UDP endpoint as carried in `UDPPacket`: all three keys are always
// written; IP is the address text ("" when absent), Zone the IPv6 zone.
struct UDPAddr {
  // None of the three keys is omit-empty, so an address with no IP, port or zone still encodes as
  // {"IP":"","Port":0,"Zone":""}. The capitalised key names are the exact wire names.
  std::string IP;
  std::int64_t Port = 0;
  std::string Zone;
  bool operator==(const UDPAddr&) const = default;
};
inline auto json_fields(const UDPAddr*) {
  using namespace orb::json;
  return std::make_tuple(field("IP", &UDPAddr::IP), field("Port", &UDPAddr::Port), field("Zone", &UDPAddr::Zone));
}

// The datagram plus its optional endpoints. An absent endpoint drops its whole key, while a
// present one always writes all three of its keys.
struct UDPPacket {
  Base64Bytes content;            // the datagram
  std::optional<UDPAddr> local;   // local side
  std::optional<UDPAddr> remote;  // remote side
  bool operator==(const UDPPacket&) const = default;
};
inline auto json_fields(const UDPPacket*) {
  using namespace orb::json;
  // The one-letter keys keep each datagram's frame small. The body must fit in kMaxMsgLength
  // (10240 bytes). A 7000-byte datagram becomes 4*ceil(7000/3) = 9336 base64 characters, giving a
  // 9344-byte body with no endpoints. A larger body makes AppendFrame refuse the frame, and the
  // dispatcher's send loop logs it and skips it.
  return std::make_tuple(field("c", &UDPPacket::content, omitempty), field("l", &UDPPacket::local, omitempty),
                         field("r", &UDPPacket::remote, omitempty));
}

struct NatHoleVisitor {
  std::string transaction_id;
  std::string proxy_name;
  bool pre_check = false;
  std::string protocol;
  std::string sign_key;
  std::int64_t timestamp = 0;
  // Like every list here, an empty list is left out rather than written as [].
  StringList mapped_addrs;
  StringList assisted_addrs;
  bool operator==(const NatHoleVisitor&) const = default;
};
inline auto json_fields(const NatHoleVisitor*) {
  using namespace orb::json;
  using T = NatHoleVisitor;
  return std::make_tuple(field("transaction_id", &T::transaction_id, omitempty),
                         field("proxy_name", &T::proxy_name, omitempty), field("pre_check", &T::pre_check, omitempty),
                         field("protocol", &T::protocol, omitempty), field("sign_key", &T::sign_key, omitempty),
                         field("timestamp", &T::timestamp, omitempty),
                         field("mapped_addrs", &T::mapped_addrs, omitempty),
                         field("assisted_addrs", &T::assisted_addrs, omitempty));
}

struct NatHoleClient {
  std::string transaction_id;
  std::string proxy_name;
  std::string sid;
  StringList mapped_addrs;
  StringList assisted_addrs;
  bool operator==(const NatHoleClient&) const = default;
};
inline auto json_fields(const NatHoleClient*) {
  using namespace orb::json;
  using T = NatHoleClient;
  return std::make_tuple(field("transaction_id", &T::transaction_id, omitempty),
                         field("proxy_name", &T::proxy_name, omitempty), field("sid", &T::sid, omitempty),
                         field("mapped_addrs", &T::mapped_addrs, omitempty),
                         field("assisted_addrs", &T::assisted_addrs, omitempty));
}

// Both bounds default to 0 and are left out when 0, so an all-zero range encodes as "{}".
struct PortsRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool operator==(const PortsRange&) const = default;
};
inline auto json_fields(const PortsRange*) {
  using namespace orb::json;
  return std::make_tuple(field("from", &PortsRange::from, omitempty), field("to", &PortsRange::to, omitempty));
}

// All numeric settings are 64-bit and left out when 0; a decoder filling a default record reads a
// missing key back as 0.
struct NatHoleDetectBehavior {
  std::string role;
  std::int64_t mode = 0;
  std::int64_t ttl = 0;
  std::int64_t send_delay_ms = 0;
  std::int64_t read_timeout = 0;  // milliseconds
  std::vector<PortsRange> candidate_ports;
  std::int64_t send_random_ports = 0;
  std::int64_t listen_random_ports = 0;
  bool operator==(const NatHoleDetectBehavior&) const = default;
};
inline auto json_fields(const NatHoleDetectBehavior*) {
  using namespace orb::json;
  using T = NatHoleDetectBehavior;
  return std::make_tuple(field("role", &T::role, omitempty), field("mode", &T::mode, omitempty),
                         field("ttl", &T::ttl, omitempty), field("send_delay_ms", &T::send_delay_ms, omitempty),
                         field("read_timeout", &T::read_timeout, omitempty),
                         field("candidate_ports", &T::candidate_ports, omitempty),
                         field("send_random_ports", &T::send_random_ports, omitempty),
                         field("listen_random_ports", &T::listen_random_ports, omitempty));
}

struct NatHoleResp {
  std::string transaction_id;
  std::string sid;
  std::string protocol;
  StringList candidate_addrs;
  StringList assisted_addrs;
  // Present only when the response carries detection settings; when it holds no value the key is
  // absent.
  std::optional<NatHoleDetectBehavior> detect_behavior;
  std::string error;
  bool operator==(const NatHoleResp&) const = default;
};
inline auto json_fields(const NatHoleResp*) {
  using namespace orb::json;
  using T = NatHoleResp;
  return std::make_tuple(field("transaction_id", &T::transaction_id, omitempty), field("sid", &T::sid, omitempty),
                         field("protocol", &T::protocol, omitempty),
                         field("candidate_addrs", &T::candidate_addrs, omitempty),
                         field("assisted_addrs", &T::assisted_addrs, omitempty),
                         field("detect_behavior", &T::detect_behavior, omitempty), field("error", &T::error, omitempty));
}

struct NatHoleSid {
  std::string transaction_id;
  std::string sid;
  // `response` is left out when false.
  bool response = false;
  std::string nonce;
  bool operator==(const NatHoleSid&) const = default;
};
inline auto json_fields(const NatHoleSid*) {
  using namespace orb::json;
  using T = NatHoleSid;
  return std::make_tuple(field("transaction_id", &T::transaction_id, omitempty), field("sid", &T::sid, omitempty),
                         field("response", &T::response, omitempty), field("nonce", &T::nonce, omitempty));
}

// `success` is left out when false, so a failure report carries only the sid.
struct NatHoleReport {
  std::string sid;
  bool success = false;
  bool operator==(const NatHoleReport&) const = default;
};
inline auto json_fields(const NatHoleReport*) {
  using namespace orb::json;
  return std::make_tuple(field("sid", &NatHoleReport::sid, omitempty),
                         field("success", &NatHoleReport::success, omitempty));
}

// Any one control message. The alternative's index is the message type.
using Message = std::variant<Login, LoginResp, NewProxy, NewProxyResp, CloseProxy, NewWorkConn, ReqWorkConn,
                             StartWorkConn, NewVisitorConn, NewVisitorConnResp, Ping, Pong, UDPPacket, NatHoleVisitor,
                             NatHoleClient, NatHoleResp, NatHoleSid, NatHoleReport>;

// The registry: one letter and one type name per message type, fixed at
// compile time and so identical for every connection and thread.
struct MsgTypeInfo {
  // Letters must be unique across the table: msg_index_of_letter returns the first match, so a
  // repeated letter would make the later type unreachable when decoding.
  char letter;
  std::string_view name;
};
// Entries are indexed by the Message alternative's position, so their order must follow the
// variant's order exactly; for example, index 10 is Ping with letter 'h'. The array is sized by
// the variant, so a missing trailing entry would be value-initialised with letter '\0' and an
// empty name.
inline constexpr MsgTypeInfo kMsgTypes[std::variant_size_v<Message>] = {
    {'o', "Login"},         {'1', "LoginResp"},      {'p', "NewProxy"},       {'2', "NewProxyResp"},
    {'c', "CloseProxy"},    {'w', "NewWorkConn"},    {'r', "ReqWorkConn"},    {'s', "StartWorkConn"},
    {'v', "NewVisitorConn"}, {'3', "NewVisitorConnResp"}, {'h', "Ping"},      {'4', "Pong"},
    {'u', "UDPPacket"},     {'i', "NatHoleVisitor"}, {'n', "NatHoleClient"},  {'m', "NatHoleResp"},
    {'5', "NatHoleSid"},    {'6', "NatHoleReport"},
};

namespace detail {
// Declared only: using it with a second argument that is not a std::variant names an incomplete
// type and fails to compile.
template <class T, class V>
struct variant_index;
template <class T, class... Ts>
struct variant_index<T, std::variant<Ts...>> {
  // Computed at compile time. It gives the position of the first alternative that is exactly T, or
  // the number of alternatives when none is. With Message, Pong gives 11, and int gives 18, which
  // is out of range.
  static constexpr std::size_t value = [] {
    constexpr bool hits[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (hits[i]) return i;
    return sizeof...(Ts);
  }();
};
}  // namespace detail

// Index of record type T within Message (the message type).
template <class T>
inline constexpr std::size_t msg_index = detail::variant_index<T, Message>::value;
// False for any type that is not exactly one of Message's alternatives. It gates msg_letter,
// msg_type_name and the templated codec and dispatcher calls, so passing a wrong type fails at
// compile time.
template <class T>
inline constexpr bool is_message = msg_index<T> < std::variant_size_v<Message>;

// The letter sent in front of T's frame; for example, msg_letter<Ping> is 'h'.
template <class T>
  requires is_message<T>
inline constexpr char msg_letter = kMsgTypes[msg_index<T>].letter;
// The table's name for T, which the message transporter uses as a lane type; for example,
// msg_type_name<UDPPacket> is "UDPPacket".
template <class T>
  requires is_message<T>
inline constexpr std::string_view msg_type_name = kMsgTypes[msg_index<T>].name;

// The type name of the message held ("NatHoleResp", ...).
inline std::string_view type_name(const Message& m) { return kMsgTypes[m.index()].name; }
// Looks up the letter by the alternative m currently holds, using the same table as msg_letter, so
// the two always agree.
inline char type_letter(const Message& m) { return kMsgTypes[m.index()].letter; }

// Message type index of a letter, or -1 when the letter is not registered.
constexpr int msg_index_of_letter(char letter) {
  // A linear scan of the 18 entries that can run at compile time: 'h' gives 10 and an unregistered
  // letter gives -1. FrameReader treats a negative result as ErrMsgType before it reads any length
  // bytes.
  for (std::size_t i = 0; i < std::variant_size_v<Message>; ++i)
    if (kMsgTypes[i].letter == letter) return static_cast<int>(i);
  return -1;
}

}  // namespace orb::msg
