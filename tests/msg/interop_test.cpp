// Frames checked against an independent peer: a Go program built on
// encoding/json and encoding/binary (tests/support/peers/msgpeer) decodes every
// frame we write into its own records and encodes them again. Identical
// bytes back mean a Go peer reads every key we send and would itself send
// exactly these bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "golden_values.hpp"
#include "support/msg_util.hpp"
#include "support/peer_process.hpp"
#include "msg/codec.hpp"

namespace orb::msg {
namespace {

namespace fs = std::filesystem;

using test::slurp;

class GoPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = test::go_peer("msgpeer");
    work_ = fs::path(peer_).parent_path() / "msg_peer";
    fs::create_directories(work_);
  }

  // Runs the peer over `input`; returns its output, or fails the test.
  std::string round_trip(const std::string& input) {
    EXPECT_FALSE(peer_.empty()) << "building the Go peer failed";
    if (peer_.empty()) return {};
    const fs::path in = work_ / "in.bin", out = work_ / "out.bin", err = work_ / "err.txt";
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = "'" + peer_ + "' < '" + in.string() + "' > '" + out.string() + "' 2> '" +
                            err.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(err);
    return slurp(out);
  }

  static inline fs::path work_;
  static inline std::string peer_;
};

std::string frames_of(const std::vector<Message>& msgs) {
  std::string out;
  for (const auto& m : msgs) EXPECT_FALSE(AppendFrame(out, m));
  return out;
}

TEST_F(GoPeer, EveryMessageFullAndEmpty) {
  std::vector<Message> msgs;
  for (auto& [name, v] : msgtest::golden_values()) {
    msgs.push_back(v);
    Message empty = v;
    std::visit([](auto& x) { x = std::decay_t<decltype(x)>{}; }, empty);
    msgs.push_back(empty);
  }
  const std::string ours = frames_of(msgs);
  EXPECT_EQ(round_trip(ours), ours);
}

TEST_F(GoPeer, AwkwardValues) {
  // Texts and numbers where encoders like to differ: escapes, non-ASCII,
  // line separators, extreme integers, sorted map keys, records present but
  // empty. (Invalid UTF-8 cannot be checked this way: the peer only ever
  // sees the replacement character we wrote.)
  Login login;
  login.user = "Zoë \"quoted\" \\ back\tslash\x01";
  login.hostname = "<script>&amp;</script>";
  login.os = "\xe2\x80\xa8\xe2\x80\xa9 line separators";
  login.run_id = "表情 😀";
  login.timestamp = INT64_MIN;
  login.pool_count = INT64_MAX;
  login.metas = {{"z", "last"}, {"A", "upper"}, {"a", "lower"}, {"", "empty key"}, {"é", "non-ascii key"}};
  login.client_spec = ClientSpec{};  // present but empty
  StartWorkConn swc{"p", "::1", "fe80::1%eth0", 65535, 1, ""};
  UDPPacket pkt;
  pkt.content.data = std::string(1500, '\xab');
  pkt.local = UDPAddr{"10.0.0.1", 0, ""};
  NatHoleResp resp;
  resp.detect_behavior = NatHoleDetectBehavior{};  // present but empty
  resp.candidate_addrs = {"", "x"};
  const std::string ours = frames_of({login, swc, pkt, resp});
  EXPECT_EQ(round_trip(ours), ours);

  // And our reader takes back what the peer wrote.
  Runtime rt(1);
  msgtest::run(rt, [&]() -> asio::awaitable<void> {
    auto s = std::make_shared<msgtest::ScriptStream>(rt.executor(), ours, 5);
    for (const Message& want : std::vector<Message>{login, swc, pkt, resp}) {
      auto got = co_await ReadMsg(s);
      EXPECT_TRUE(got.ok()) << got.error().message();
      if (got) {
        EXPECT_TRUE(*got == want) << type_name(want);
      }
    }
  });
}

}  // namespace
}  // namespace orb::msg
