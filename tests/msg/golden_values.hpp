// The records behind tests/msg/golden/msg_frames.txt, every field set.
#pragma once

#include <map>
#include <string>

#include "msg/msg.hpp"

namespace orb::msg::msgtest {

// Builds a fresh map on each call, keyed by message type name, so callers may change the values
// freely; because it is a std::map, iterating it visits the types in sorted key order. Each record
// fills its fields with non-default values, so a full record and its default-constructed copy
// encode differently.
inline std::map<std::string, Message> golden_values() {
  std::map<std::string, Message> v;
  // The metas pairs are listed out of key order, so an encoder that sorts map keys writes them in
  // a different order than given.
  v["Login"] = Login{"0.9.1", "h1", "darwin", "amd64", "alice", std::string(32, 'k'), 1700000000, "r-1",
                     {{"b", "2"}, {"a", "1"}}, "cred", ClientSpec{"desk", true}, 5};
  v["LoginResp"] = LoginResp{"0.9.1", "abc123", "bad token"};
  NewProxy np;
  np.proxy_name = "web";
  np.proxy_type = "http";
  np.use_encryption = true;
  np.use_compression = true;
  np.bandwidth_limit = "1MB";
  np.bandwidth_limit_mode = "client";
  np.group = "g";
  np.group_key = "gk";
  np.metas = {{"m", "v"}};
  np.annotations = {{"n", "w"}};
  np.local_port = 8080;
  np.remote_port = 6000;
  np.custom_domains = {"a.example", "b.example"};
  np.subdomain = "sub";
  np.locations = {"/", "/api"};
  np.http_user = "u";
  // The password holds <, & and >, characters that some JSON encoders escape and others write as
  // they are.
  np.http_pwd = "p<w&d>";
  np.host_header_rewrite = "in.example";
  np.headers = {{"X", "1"}};
  np.response_headers = {{"Y", "2"}};
  np.route_by_http_user = "ru";
  np.sk = "secret";
  np.allow_users = {"*"};
  np.multiplexer = "httpconnect";
  v["NewProxy"] = np;
  v["NewProxyResp"] = NewProxyResp{"web", ":6000", "port unavailable"};
  v["CloseProxy"] = CloseProxy{"web"};
  // The second field is a fixed 32-character hexadecimal string.
  v["NewWorkConn"] = NewWorkConn{"abc123", "0123456789abcdef0123456789abcdef", 1700000001};
  v["ReqWorkConn"] = ReqWorkConn{};
  // 65535 is the largest value a 16-bit port can hold.
  v["StartWorkConn"] = StartWorkConn{"web", "203.0.113.5", "198.51.100.7", 54321, 65535, "e"};
  // The negative -5 exercises the encoding of signed numbers.
  v["NewVisitorConn"] = NewVisitorConn{"abc123", "alice.ssh", "sk", -5, true, true};
  v["NewVisitorConnResp"] = NewVisitorConnResp{"alice.ssh", "refused"};
  v["Ping"] = Ping{"pk", 1700000002};
  v["Pong"] = Pong{"token mismatch"};
  // The explicit length 8 keeps the leading NUL byte and the trailing 0xff byte in the payload;
  // built from the literal alone, the string would end at the first NUL and come out empty.
  v["UDPPacket"] = UDPPacket{{std::string("\x00\x01hello\xff", 8)},
                             UDPAddr{"127.0.0.1", 53, ""},
                             UDPAddr{"fe80::1", 5353, "eth0"}};
  v["NatHoleVisitor"] =
      NatHoleVisitor{"t1", "p2p", true, "quic", "s", 1700000003, {"1.2.3.4:5"}, {"10.0.0.1:7", "10.0.0.2:8"}};
  v["NatHoleClient"] = NatHoleClient{"t2", "p2p", "sid1", {"1.2.3.4:6"}, {"10.0.0.3:9"}};
  // Holds a nested NatHoleDetectBehavior whose last list contains pairs, one of them with both
  // ends equal.
  v["NatHoleResp"] = NatHoleResp{"t3",
                                 "sid2",
                                 "kcp",
                                 {"5.6.7.8:9"},
                                 {"10.0.0.4:1"},
                                 NatHoleDetectBehavior{"sender", 2, 7, 20, 5000, {{1000, 1010}, {2000, 2000}}, 3, 4},
                                 "no peer"};
  v["NatHoleSid"] = NatHoleSid{"t4", "sid3", true, "n0nce"};
  v["NatHoleReport"] = NatHoleReport{"sid4", true};
  return v;
}

}  // namespace orb::msg::msgtest
