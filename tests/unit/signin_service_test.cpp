// Address helpers, reply classes and failure words of the sign-in calls.
#include <gtest/gtest.h>

#include <string>

#include "net.hpp"
#include "tovra/build_settings.hpp"
#include "url.hpp"

namespace {

namespace net = tovra::net;

// Table-driven checks of the functions in net and url that turn text into addresses, replies into
// JSON values or error kinds, and error kinds into the words shown to callers. Nothing is sent: an
// HttpReply is filled in by hand. The tests share no state, so they can run in any order. Where
// rows are looped over, a failure prints the row's input.
TEST(PercentEncodeComponent, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string text, encoded;
  };
  // Encoding goes byte by byte, so the two UTF-8 bytes of one accented letter give two escapes. A
  // space becomes %20, not a plus sign. The last row passes its length, since the string would
  // otherwise end at the leading NUL.
  const Case cases[] = {
      {"a/b c", "a%2Fb%20c"},
      {"\xc3\xa9", "%C3%A9"},
      {"-._~", "-._~"},
      {"", ""},
      {"AZaz09", "AZaz09"},
      {"?&=+%#", "%3F%26%3D%2B%25%23"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::percent_encode_component(c.text), c.encoded) << c.text;
}

TEST(SessionHandoffUrl, EncodesTicketAndNext) {
  // The inner ?, = and & must be escaped: left bare, "&sv=1" would be a parameter of the session
  // address instead of part of next.
  EXPECT_EQ(net::session_handoff_url("t/1+2", "/app/materials?standalone=1&sv=1"),
            std::string(tovra::build::service_origin) +
                "/api/sso/session?ticket=t%2F1%2B2&next=%2Fapp%2Fmaterials%3Fstandalone%3D1%26sv%3D1");
}

TEST(SameOriginPath, KeepsPathQueryAndFragmentOnly) {
  struct Case {
    std::string address, path;
  };
  const Case cases[] = {
      {"https://H/app/materials?standalone=1", "/app/materials?standalone=1"},
      {"https://H", "/"},
      {"https://H?x=1", "/?x=1"},
      {"https://H#top", "/#top"},
      {"https://H//a", "/a"},
      {"https://H///a//b", "/a//b"},
      {"/a/b", "/a/b"},
      {"H/a", "/a"},
      {"", "/"},
      {"//", "/"},
      {"//evil.example/x", "/evil.example/x"},
      {"  https://H/p \n", "/p"},
      {"\xe2\x80\x83https://H/p\xc2\xa0", "/p"},
      {"https://H/a://b", "/a://b"},
      {"x://y://z/q", "/z/q"},
  };
  for (const auto& c : cases) EXPECT_EQ(tovra::url::same_origin_path(c.address), c.path) << c.address;
}

TEST(ReadJsonReply, ClassifiesStatusAndBody) {
  using Kind = net::NetErrorKind;
  struct Case {
    long status;
    std::string body;
    bool complete;
    std::optional<Kind> error;  // nothing: a JSON value
  };
  // The status is judged before the body: 401 with good JSON is still refused, and so is a cut-off
  // 403. Only 200 to 299 lets the body count, and there an incomplete body is a bad reply even if
  // it parses. The length 31 covers 29 bytes of object, a NUL and an "x".
  const Case cases[] = {
      {401, R"({"ticket":"0123456789abcdef"})", true, Kind::refused},
      {403, "<html>", true, Kind::refused},
      {403, "", false, Kind::refused},
      {400, "{}", true, Kind::unavailable},
      {404, "{}", true, Kind::unavailable},
      {500, "{}", true, Kind::unavailable},
      {301, "{}", true, Kind::unavailable},
      {302, "", true, Kind::unavailable},
      {304, "", true, Kind::unavailable},
      {199, "{}", true, Kind::unavailable},
      {300, "{}", true, Kind::unavailable},
      {200, "", true, Kind::bad_reply},
      {200, "<html><body>hi</body></html>", true, Kind::bad_reply},
      {200, R"({"a":1})", false, Kind::bad_reply},
      {200, R"({"a":1} x)", true, Kind::bad_reply},
      {200, R"({"a":1})", true, std::nullopt},
      {204, "[]", true, std::nullopt},
      {299, "\"text\"", true, std::nullopt},
      // Only JSON's white space may surround the value: no byte-order mark.
      {200, "\xEF\xBB\xBF{\"ticket\":\"0123456789abcdef\"}", true, Kind::bad_reply},
      {200, std::string("{\"ticket\":\"0123456789abcdef\"}\0x", 31), true, Kind::bad_reply},
      {200, " \r\n\t{\"ticket\":\"0123456789abcdef\"} \n", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = net::read_json_reply(net::HttpReply{.status = c.status, .body = c.body, .body_complete = c.complete});
    if (c.error) {
      // ASSERT rather than EXPECT, as reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(value.has_value()) << c.status << " " << c.body;
      EXPECT_EQ(value.error(), *c.error) << c.status << " " << c.body;
    } else {
      EXPECT_TRUE(value.has_value()) << c.status << " " << c.body;
    }
  }
}

TEST(SigninErrorWords, FollowTheTables) {
  using net::SigninError;
  EXPECT_EQ(net::signin_error_word(SigninError::busy()), "busy");
  EXPECT_EQ(net::signin_error_word(SigninError::refused()), "refused");
  EXPECT_EQ(net::signin_error_word(SigninError::no_vault()), "no-vault");
  EXPECT_EQ(net::signin_error_word(SigninError::message("worker")), "worker");

  EXPECT_EQ(net::net_error_signin_error(net::NetErrorKind::refused), SigninError::refused());
  EXPECT_EQ(net::signin_error_word(net::net_error_signin_error(net::NetErrorKind::unavailable)), "unavailable");
  EXPECT_EQ(net::signin_error_word(net::net_error_signin_error(net::NetErrorKind::bad_reply)), "bad-reply");
}

TEST(SecretStoreTarget, IsTheBuildServiceAndSharedAccount) {
  auto target = net::secret_store_target();
  EXPECT_EQ(target.service, tovra::build::secret_service);
  EXPECT_EQ(target.user, "shared");
}

}  // namespace
