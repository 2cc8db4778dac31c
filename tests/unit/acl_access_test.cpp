/*
 * Checks which windows, page origins and commands the access table admits. The BuiltinAccess tests
 * ask the application's own resolved capability through one shared table, each varying one
 * property of the caller or the command. The last test builds a small table by hand to reach rules
 * the built-in grants do not use: denied entries and web-view patterns.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/access_data.hpp"
#include "webshell/acl.hpp"

namespace {

using webshell::Caller;

// Window and web view get the same label, as for a plain window; tests that need them to differ
// overwrite webview_label afterwards.
Caller remote(std::string window, std::string origin) {
  return {.window_label = window, .webview_label = window, .local = false, .address = std::move(origin)};
}

Caller local(std::string window) {
  // As a remote origin "null" is refused in PageOrigins, so a local caller is admitted through its
  // local flag and not through this address.
  return {.window_label = window, .webview_label = window, .local = true, .address = "null"};
}

// The table is built once for the suite and only read by the tests, so their order does not
// matter.
class BuiltinAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { table_ = new webshell::CapabilityTable(tovra::resolved_capability()); }
  static void TearDownTestSuite() { delete table_; }
  static bool allowed(std::string_view command, const Caller& caller) {
    return webshell::access_allowed(*table_, command, caller);
  }
  static webshell::CapabilityTable* table_;
};
webshell::CapabilityTable* BuiltinAccess::table_ = nullptr;

TEST_F(BuiltinAccess, WindowLabelsOnTheServiceOrigin) {
  struct Case {
    const char* label;
    bool admitted;
  };
  // The part after the dash may be empty, but the dash itself is required: "tovra-battle-" passes
  // and "tovra-battle" does not. Labels are case-sensitive, so "Main" fails.
  const Case cases[] = {
      {"main", true},          {"tovra-battle-1", true}, {"tovra-battle-", true}, {"private-x", true},
      {"private-", true},      {"Main", false},          {"tovra-gate", false},   {"tovra-game", false},
      {"tovra-battle", false}, {"private", false},       {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed("tovra_window_ctl", remote(c.label, "https://app.tovra.ir")), c.admitted) << c.label;
    EXPECT_EQ(allowed("plugin:event|listen", remote(c.label, "https://app.tovra.ir")), c.admitted) << c.label;
    // The same labels decide for local pages, so being local does not open the table to other
    // windows.
    EXPECT_EQ(allowed("tts_available", local(c.label)), c.admitted) << c.label;
  }
}

TEST_F(BuiltinAccess, PageOrigins) {
  struct Case {
    const char* origin;
    bool admitted;
  };
  // Needs https, at least one label before the domain, and the default port: 443 written out
  // equals no port, 8443 does not. The look-alike hosts show that the domain must begin at a dot
  // and end the host name.
  const Case cases[] = {
      {"https://app.tovra.ir", true},        {"https://www.tovra.ir", true},
      {"https://a.b.tovra.ir", true},        {"https://lab.tovra.ir", true},
      {"https://app.tovra.ir:443", true},    {"https://tovra.ir", false},
      {"http://app.tovra.ir", false},        {"https://app.tovra.ir:8443", false},
      {"https://eviltovra.ir", false},       {"https://tovra.ir.evil.com", false},
      {"https://example.com", false},        {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed("tovra_signin_state", remote("main", c.origin)), c.admitted) << c.origin;
    // A second admitted label gives the same answers, so the origin rule is not tied to "main".
    EXPECT_EQ(allowed("tovra_signin_state", remote("private-1", c.origin)), c.admitted) << c.origin;
  }
}

TEST_F(BuiltinAccess, LocalPagesNeedTheLocalEntry) {
  EXPECT_TRUE(allowed("tovra_app_ready", local("main")));
  // A local page is judged as local, whatever address it reports.
  Caller odd = local("main");
  odd.address = "https://example.com";
  EXPECT_TRUE(allowed("tovra_app_ready", odd));
  // The local flag replaces the origin test only; the window label must still match.
  EXPECT_FALSE(allowed("tovra_app_ready", local("tovra-gate")));
}

TEST_F(BuiltinAccess, CommandNames) {
  const Caller own = remote("main", "https://app.tovra.ir");
  struct Case {
    const char* command;
    bool admitted;
  };
  // Names match whole and case-sensitively: a name one letter short is refused. Within the window
  // plugin, reading the inner size is granted while setting the title and closing are not.
  const Case cases[] = {
      {"tovra_window_ctl", true},         {"dovu_devtools", true},
      {"plugin:app|webshell_version", true}, {"plugin:window|inner_size", true},
      {"plugin:window|set_title", false}, {"plugin:window|close", false},
      {"plugin:webview|create_webview", false}, {"TOVRA_WINDOW_CTL", false},
      {"tovra_window_ct", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.command, own), c.admitted) << c.command;
}

TEST_F(BuiltinAccess, WebviewLabelIsNotMatchedAgainstWindowPatterns) {
  Caller caller = remote("tovra-gate", "https://app.tovra.ir");
  // This label would be admitted as a window label, so a refusal shows that it is not used as one.
  caller.webview_label = "main";
  // The grants carry no web-view patterns, so only the window label counts here.
  EXPECT_FALSE(allowed("tts_speak", caller));
}

TEST(AccessCheck, DeniedEntryWinsAndWebviewPatternsCount) {
  auto pattern = webshell::parse_url_pattern("https://*.example.org");
  ASSERT_TRUE(pattern);
  const webshell::CapabilityEntry remote_grant{
      .scope = std::nullopt,
      .windows = {"main"},
      .webviews = {"inner-*"},
      .context = webshell::RemoteContext{*pattern, "https://*.example.org"}};
  webshell::CapabilityTable table;
  table.allowed["run"] = {remote_grant};
  table.allowed["stop"] = {remote_grant};
  // The same grant stands in both lists for "stop", so the refusal below can come only from the
  // denied entry.
  table.denied["stop"] = {remote_grant};

  EXPECT_TRUE(access_allowed(table, "run", remote("main", "https://a.example.org")));
  EXPECT_FALSE(access_allowed(table, "stop", remote("main", "https://a.example.org")));

  Caller inner = remote("other", "https://a.example.org");
  // Window "other" misses the pattern "main", but "inner-1" fits "inner-*"; one matching label of
  // the two is enough.
  inner.webview_label = "inner-1";
  EXPECT_TRUE(access_allowed(table, "run", inner));
  EXPECT_FALSE(access_allowed(table, "run", remote("other", "https://a.example.org")));
  // The label "main" matches, yet the grant has a remote context and so does not cover a local
  // caller.
  EXPECT_FALSE(access_allowed(table, "run", local("main")));
}

}  // namespace
