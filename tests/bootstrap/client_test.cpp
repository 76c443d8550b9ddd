// Client construction, the request body, and the endpoint bookkeeping that
// needs no network.
#include <gtest/gtest.h>

#include "bootstrap/client.hpp"
#include "core/json.hpp"

namespace orb::bootstrap {
namespace {

using namespace std::chrono_literals;

TEST(Client, Construction) {
  // A plain http endpoint is rejected when the client is built, before any request.
  auto bad = NewClient("http://cfg.example/p", std::nullopt, 0s, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bootstrap endpoint must use https");

  struct Case {
    std::optional<std::chrono::milliseconds> given;  // the HTTP client's own limit
    Duration timeout;
    std::chrono::milliseconds want;
  } cases[] = {
      {std::nullopt, 0s, 15000ms}, {std::nullopt, -3s, 15000ms}, {std::nullopt, 2s, 2000ms}, {7000ms, 2s, 7000ms},
  };
  for (const auto& c : cases) {
    std::optional<http::Options> opts;
    if (c.given) {
      opts.emplace();
      opts->timeout = *c.given;
    }
    // Spaces around the endpoint are trimmed, a blank API version becomes "v1", and the body limit
    // is 8 MiB whatever the caller passed.
    auto cl = NewClient(" https://cfg.example/p ", opts, c.timeout, "  ");
    ASSERT_TRUE(cl);
    EXPECT_EQ((*cl)->HttpOptions().timeout, c.want);
    EXPECT_EQ((*cl)->Endpoint(), "https://cfg.example/p");
    EXPECT_EQ((*cl)->ApiVersion(), "v1");
    EXPECT_EQ((*cl)->HttpOptions().max_body, 8u * 1024 * 1024);
  }
  // A caller's redirect policy still runs, behind the built-in checks.
  http::Options opts;
  int calls = 0;
  opts.redirect_policy = [&](const http::Redirect&) {
    ++calls;
    return Error();
  };
  auto cl = NewClient("https://cfg.example/p", opts, 0s, " v2 ");
  ASSERT_TRUE(cl);
  EXPECT_EQ((*cl)->ApiVersion(), "v2");
  const auto& policy = (*cl)->HttpOptions().redirect_policy;
  // The built-in check runs first: a redirect from an http URL gives ErrRedirectScheme and never
  // reaches the caller's policy. The https redirect passes through to it, so calls ends at 1.
  EXPECT_EQ(policy({"http://cfg.example/q", 302, {"https://cfg.example/p"}}), ErrRedirectScheme());
  EXPECT_FALSE(policy({"https://cfg.example/q", 302, {"https://cfg.example/p"}}));
  EXPECT_EQ(calls, 1);
}

TEST(Client, RequestBody) {
  FetchRequest req{"v1", "1.4.1", {"alice", "p<w>"}};
  EXPECT_EQ(json::encode(req),
            R"({"version":"v1","clientVersion":"1.4.1","credential":{"username":"alice","password":"p\u003cw\u003e"}})");
  FetchRequest bare{"v1", "", {}};
  EXPECT_EQ(json::encode(bare), R"({"version":"v1","credential":{}})");
}

TEST(Client, BlankCredentialsAreRefused) {
  auto cl = NewClient("https://cfg.example/p", std::nullopt, 1s, "");
  ASSERT_TRUE(cl);
  // A missing username, a whitespace-only password and no credentials at all are each refused
  // before anything goes on the network.
  for (auto creds : {Credentials{"", "pw"}, Credentials{"user", "  "}, Credentials{}}) {
    auto r = (*cl)->FetchBlocking(Context::background(), creds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bootstrap username and password must be provided together");
  }
}

TEST(Client, EndpointBookkeeping) {
  auto cl = *NewClient("https://a.example/p", std::nullopt, 1s, "");
  auto snap = [](std::string announced, std::string from) {
    Config c;
    c.Version = "v1";
    c.BootstrapEndpoint = std::move(announced);
    c.fetchedFromEndpoint = std::move(from);
    return c;
  };
  struct Step {
    Config snapshot;
    std::string want_err, endpoint, pending;
  } steps[] = {
      {snap("", "https://a.example/p"), "", "https://a.example/p", ""},
      {snap(" https://b.example/p ", "https://a.example/p"), "", "https://a.example/p", "https://b.example/p"},
      // An empty announcement leaves the pending move as it was.
      {snap("", "https://a.example/p"), "", "https://a.example/p", "https://b.example/p"},
      // A bad announcement is refused and changes nothing.
      {snap("https://u:p@c.example/p", "https://a.example/p"), "bootstrap endpoint must not contain embedded credentials",
       "https://a.example/p", "https://b.example/p"},
      // Announcing the current endpoint again cancels the move.
      {snap("https://a.example/p", "https://a.example/p"), "", "https://a.example/p", ""},
      {snap("https://b.example/p", "https://a.example/p"), "", "https://a.example/p", "https://b.example/p"},
      // Applied from B: the move is committed.
      {snap("https://b.example/p", "https://b.example/p"), "", "https://b.example/p", ""},
  };
  int i = 0;
  for (const auto& s : steps) {
    // i is incremented first, so failures name steps from 1.
    ++i;
    Error err = cl->CommitBootstrapEndpoint(s.snapshot);
    EXPECT_EQ(err.message(), s.want_err) << "step " << i;
    EXPECT_EQ(cl->Endpoint(), s.endpoint) << "step " << i;
    EXPECT_EQ(cl->PendingEndpoint(), s.pending) << "step " << i;
  }
}

}  // namespace
}  // namespace orb::bootstrap
