// The journal object of a request body.
#include <gtest/gtest.h>

#include "api/api.h"

using zv::objectOf;

// Feeds raw request bodies to objectOf and compares the one string it returns. The table fixes
// which key wins (domain over name, version over user, even when the version is empty), how
// numbers, null, lists and maps print, and that a body without a usable object gives an empty
// string.
TEST(ObjectOf, KeyOrderAndDefaultPrint) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"name":"n","domain":"d.example"})", "d.example"},
      {R"({"user":"u","version":"8.3"})", "8.3"},
      {R"({"id":5})", "5"},
      {R"({"id":-1.5})", "-1.5"},
      {R"({"id":100000})", "100000"},
      {R"({"id":1234567})", "1.234567e+06"},
      {R"({"id":12345678901})", "1.2345678901e+10"},
      {R"({"id":0.0001})", "0.0001"},
      {R"({"id":0.00001})", "1e-05"},
      {R"({"name":true})", "true"},
      {R"({"name":null,"domain":null})", "<nil>"},
      {R"({"version":"","user":"u"})", ""},
      {R"({"path":{"b":1,"a":[1,"x",false]}})", "map[a:[1 x false] b:1]"},
      {R"({"name":[]})", "[]"},
      {R"({"user":"a<b>&c"})", "a<b>&c"},
      {R"({"other":1})", ""},
      {R"({"Domain":"case matters"})", ""},
      {R"([{"name":"x"}])", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(objectOf(c.body), c.want) << c.body;
}

// 200 bytes go in and the first 120 come back, with no ellipsis added.
TEST(ObjectOf, CutTo120Bytes) {
  std::string v(200, 'z');
  EXPECT_EQ(objectOf(R"({"name":")" + v + R"("})"), v.substr(0, 120));
}
