// Routing tables of the shared ports: domains, wildcards, locations and
// users as one table of requests against one set of registrations.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "server/vhost_route.hpp"

namespace orb::server {
namespace {

struct R {
  std::string proxy_name;
};

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("exact", {"www.example.com"}, {}, "");
    add("api", {"www.example.com"}, {"/api"}, "");
    add("api-v2", {"www.example.com"}, {"/api/v2"}, "");
    add("wild", {"*.example.com"}, {}, "");
    add("deep-wild", {"*.b.example.com"}, {}, "");
    add("alice-only", {"users.example.com"}, {}, "alice");
    add("open", {"users.example.com"}, {}, "");
    add("bob-docs", {"users.example.com"}, {"/docs"}, "bob");
    add("mixed-case", {"MiXeD.Example.ORG."}, {"/"}, "");
    add("v6", {"::1"}, {}, "");
  }
  void add(std::string name, std::vector<std::string> domains, std::vector<std::string> locations,
           std::string user) {
    ASSERT_FALSE(table.add(R{name}, std::move(domains), std::move(locations), std::move(user)));
  }
  std::string route(std::string_view host, std::string_view path, std::string_view user = {}) {
    auto r = table.lookup(host, path, user);
    return r ? r->proxy_name : "-";
  }
  RouteTable<R> table;
};

TEST_F(RouteTableTest, Lookups) {
  struct Case {
    std::string host, path, user, want;
  } cases[] = {
      {"www.example.com", "/", "", "exact"},
      {"WWW.Example.Com:8080", "/index.html", "", "exact"},
      {"www.example.com.", "/", "", "exact"},
      {"www.example.com", "/api", "", "api"},
      {"www.example.com", "/api/v1/x", "", "api"},
      {"www.example.com", "/api/v2/x", "", "api-v2"},  // longest prefix wins
      {"www.example.com", "/apix", "", "api"},         // prefixes are plain text prefixes
      {"x.example.com", "/", "", "wild"},
      {"x.y.example.com", "/", "", "wild"},  // a wildcard covers every depth below it
      {"x.b.example.com", "/", "", "deep-wild"},  // the most specific wildcard wins
      {"example.com", "/", "", "-"},              // not the wildcard's own name
      {"example.org", "/", "", "-"},
      {"wwwXexample.com", "/", "", "-"},
      {"users.example.com", "/", "", "open"},
      {"users.example.com", "/", "alice", "alice-only"},
      {"users.example.com", "/", "carol", "open"},  // an unknown user falls back to the open route
      {"users.example.com", "/docs", "bob", "bob-docs"},
      {"users.example.com", "/other", "bob", "open"},
      {"mixed.example.org", "/x", "", "mixed-case"},
      {"[::1]:80", "/", "", "v6"},
      {"::1", "/", "", "v6"},
      {"", "/", "", "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c.host, c.path, c.user), c.want) << c.host << " " << c.path << " " << c.user;
  }
}

TEST_F(RouteTableTest, ConflictsAndRemoval) {
  // Same domain, location and user as another proxy: refused, table unchanged.
  auto e = table.add(R{"intruder"}, {"www.example.com", "new.example.net"}, {"/api"}, "");
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("[api]"), std::string::npos) << e.message();  // names the holder
  EXPECT_EQ(route("new.example.net", "/api"), "-");
  // A different user or location on the same domain is a separate key.
  EXPECT_FALSE(table.add(R{"other-user"}, {"www.example.com"}, {"/api"}, "dave"));
  // Re-adding a proxy replaces its own entry.
  EXPECT_FALSE(table.add(R{"api"}, {"www.example.com"}, {"/api"}, ""));

  table.remove("api");
  EXPECT_EQ(route("www.example.com", "/api/x"), "exact");
  table.remove("exact");
  table.remove("api-v2");
  // Only dave's route is left on the exact name: others fall to the wildcard.
  EXPECT_EQ(route("www.example.com", "/api/x"), "wild");
  EXPECT_EQ(route("www.example.com", "/api/x", "dave"), "other-user");

  EXPECT_TRUE(table.add(R{"none"}, {}, {}, ""));
  EXPECT_TRUE(table.add(R{"blank"}, {" "}, {}, ""));
}

TEST(RouteHelpers, HostsAndBasicCredentials) {
  EXPECT_EQ(normalize_host("Example.COM:443"), "example.com");
  EXPECT_EQ(normalize_host("[2001:DB8::1]:8443"), "2001:db8::1");
  EXPECT_EQ(normalize_host("a.b."), "a.b");

  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"Basic " + base64_encode("alice:s3cret"), std::pair{"alice", "s3cret"}},
      {"basic   " + base64_encode("alice:a:b"), std::pair{"alice", "a:b"}},  // only the first colon splits
      {"Basic " + base64_encode(":"), std::pair{"", ""}},
      {"Basic " + base64_encode("nocolon"), std::nullopt},
      {"Bearer abc", std::nullopt},
      {"Basic !!!", std::nullopt},
      {"Basic", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_basic_auth(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->user, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
}

}  // namespace
}  // namespace orb::server
