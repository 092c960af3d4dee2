// The JSON envelope: exact compact text and its HTTP form.
#include "responses/result.hpp"

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;

TEST(ResultTest, WireForm) {
  struct Case {
    responses::Result result;
    std::string expected;
  };
  json::object ordered;
  // `zeta` is set before `alpha`, so the expected text shows that keys keep their insertion order
  // and are not sorted.
  ordered["zeta"] = 1;
  ordered["alpha"] = json::array{true, nullptr, 2.5, -3};
  const std::vector<Case> cases = {
      {{}, R"({"code":200,"message":"ok","data":null})"},
      {{401, "未登录", nullptr}, R"({"code":401,"message":"未登录","data":null})"},
      {{500, "<b>&</b>", json::value("a<b>c&d")},
       R"({"code":500,"message":"\u003cb\u003e\u0026\u003c/b\u003e","data":"a\u003cb\u003ec\u0026d"})"},
      {{200, "ok", ordered}, R"({"code":200,"message":"ok","data":{"zeta":1,"alpha":[true,null,2.5,-3]}})"},
      {{200, "q\"b\\n\n\r\t\b\f\x01", nullptr},
       R"({"code":200,"message":"q\"b\\n\n\r\t\b\f\u0001","data":null})"},
      {{200, "\xe2\x80\xa8 \xff", nullptr}, R"({"code":200,"message":"\u2028 \ufffd","data":null})"},
      {{200, "ok", json::value(0.1)}, R"({"code":200,"message":"ok","data":0.1})"},
      {{200, "ok", json::value(1e21)}, R"({"code":200,"message":"ok","data":1e+21})"},
      {{200, "ok", json::value(1e-7)}, R"({"code":200,"message":"ok","data":1e-7})"},
      {{200, "ok", json::value(100.0)}, R"({"code":200,"message":"ok","data":100})"},
      {{200, "ok", json::value(static_cast<uint64_t>(18446744073709551615ULL))},
       R"({"code":200,"message":"ok","data":18446744073709551615})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, responses::Serialize(c.result)) << c.expected;
}

TEST(ResultTest, JsonAnswer) {
  auto res = responses::JsonAnswer({500, "数据库错误", nullptr});
  // The error code travels only in the body; the HTTP status stays 200.
  EXPECT_EQ(200, res.result_int());
  EXPECT_EQ("application/json; charset=utf-8", res[http::field::content_type]);
  EXPECT_EQ(R"({"code":500,"message":"数据库错误","data":null})", res.body());
  // The length counts bytes, not characters: each Chinese character here takes three in UTF-8.
  EXPECT_EQ(std::to_string(res.body().size()), res[http::field::content_length]);
}

}  // namespace
