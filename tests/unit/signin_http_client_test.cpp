// The sign-in HTTPS client loads libcurl at its first call, not before: a
// start of the shell that makes no sign-in call never maps it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "net.hpp"

namespace {

namespace net = tovra::net;

bool curl_loaded() {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  dlclose(library);
  return true;
}

// One test, because the library stays loaded once a call has loaded it.
TEST(SigninHttpClient, LoadsLibcurlAtItsFirstCall) {
  ASSERT_FALSE(curl_loaded()) << "the test program must not link libcurl";
  net::SigninContext ctx = net::make_signin_context("/nonexistent-signin-dir");
  net::SigninHttpClient moved = std::move(ctx.client);
  EXPECT_FALSE(curl_loaded());

  // Nothing listens on port 1 of the loopback: the call fails fast, after
  // the library and the handle were made.
  auto reply = net::http_post_json(moved, "https://127.0.0.1:1/", nlohmann::json::object());
  EXPECT_FALSE(reply.has_value());
  EXPECT_TRUE(curl_loaded());
  EXPECT_TRUE(moved.own_settings());
}

}  // namespace
