#include <gtest/gtest.h>

#include <string>

#include "webshell/acl.hpp"

namespace {

using webshell::glob_match;
using webshell::parse_url_pattern;
using webshell::url_pattern_match;

struct GlobCase {
  const char* pattern;
  const char* label;
  bool match;
};

TEST(GlobMatch, WindowLabels) {
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "", false},
      {"tovra-battle-*", "tovra-battle-7", true},
      {"tovra-battle-*", "tovra-battle-", true},
      {"tovra-battle-*", "tovra-battle", false},
      {"tovra-battle-*", "Tovra-battle-1", false},
      {"tovra-battle-*", "x-tovra-battle-1", false},
      {"private-*", "private-x", true},
      {"private-*", "private-", true},
      {"private-*", "privatex", false},
      {"private-*", "", false},
      {"", "", true},
      {"", "main", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*.tovra.ir", "a.b.tovra.ir", true},
      {"*.tovra.ir", "tovra.ir", false},
      {"*.tovra.ir", "eviltovra.ir", false},
      {"*.tovra.ir", "tovra.ir.evil.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.label), c.match) << c.pattern << " vs '" << c.label << "'";
}

TEST(UrlPattern, ConstructorTextLeavesPathQueryAndFragmentOpen) {
  struct Case {
    const char* text;
    const char* protocol;
    const char* hostname;
    const char* port;
    const char* pathname;
    const char* search;
    const char* hash;
  };
  const Case cases[] = {
      {"https://app.tovra.ir", "https", "app.tovra.ir", "", "*", "*", "*"},
      {"https://app.tovra.ir/", "https", "app.tovra.ir", "", "*", "*", "*"},
      {"https://*.tovra.ir", "https", "*.tovra.ir", "", "*", "*", "*"},
      {"HTTPS://App.Tovra.IR", "https", "app.tovra.ir", "", "*", "*", "*"},
      {"https://app.tovra.ir:8443/app/*?a=1#top", "https", "app.tovra.ir", "8443", "/app/*", "a=1", "top"},
      {"https://app.tovra.ir:443", "https", "app.tovra.ir", "", "*", "*", "*"},
      {"https://app.tovra.ir?#", "https", "app.tovra.ir", "", "*", "*", "*"},
      {"http://localhost:80", "http", "localhost", "", "*", "*", "*"},
  };
  for (const auto& c : cases) {
    auto p = parse_url_pattern(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->protocol, c.protocol) << c.text;
    EXPECT_EQ(p->hostname, c.hostname) << c.text;
    EXPECT_EQ(p->port, c.port) << c.text;
    EXPECT_EQ(p->pathname, c.pathname) << c.text;
    EXPECT_EQ(p->search, c.search) << c.text;
    EXPECT_EQ(p->hash, c.hash) << c.text;
  }
}

TEST(UrlPattern, RejectsMalformedText) {
  for (const char* text : {"", "app.tovra.ir", "https:app.tovra.ir", "https://", "https:///path",
                           "1https://a.ir", "https://a.ir:http", "https://a.ir:70000", "https://user@a.ir",
                           "https://[::1]"})
    EXPECT_FALSE(parse_url_pattern(text)) << text;
}

struct MatchCase {
  const char* pattern;
  const char* address;
  bool match;
};

TEST(UrlPattern, ServiceOrigins) {
  const MatchCase cases[] = {
      // The service origin itself, any page of it.
      {"https://app.tovra.ir", "https://app.tovra.ir", true},
      {"https://app.tovra.ir", "https://app.tovra.ir/", true},
      {"https://app.tovra.ir", "https://app.tovra.ir/app/materials?standalone=1&sv=1.0.0.14#x", true},
      {"https://app.tovra.ir", "https://APP.tovra.ir/a", true},
      {"https://app.tovra.ir", "https://app.tovra.ir:443/a", true},
      {"https://app.tovra.ir", "https://app.tovra.ir:8443", false},
      {"https://app.tovra.ir", "http://app.tovra.ir", false},
      {"https://app.tovra.ir", "https://www.tovra.ir", false},
      {"https://app.tovra.ir", "https://app.tovra.ir.evil.com", false},
      {"https://app.tovra.ir", "https://app.tovra.ir@evil.com/", false},
      {"https://www.tovra.ir", "https://www.tovra.ir/path?q#f", true},
      // Any sub-domain at any depth, never the bare domain or a lookalike.
      {"https://*.tovra.ir", "https://app.tovra.ir", true},
      {"https://*.tovra.ir", "https://www.tovra.ir", true},
      {"https://*.tovra.ir", "https://a.b.tovra.ir", true},
      {"https://*.tovra.ir", "https://tovra.ir", false},
      {"https://*.tovra.ir", "https://eviltovra.ir", false},
      {"https://*.tovra.ir", "https://tovra.ir.evil.com", false},
      {"https://*.tovra.ir", "https://app.tovra.ir.evil.com", false},
      {"https://*.tovra.ir", "https://example.com", false},
      {"https://*.tovra.ir", "http://app.tovra.ir", false},
      {"https://*.tovra.ir", "wss://app.tovra.ir", false},
      {"https://*.tovra.ir", "https://app.tovra.ir:8443", false},
      // Opaque origins and text that is no address.
      {"https://*.tovra.ir", "null", false},
      {"https://*.tovra.ir", "", false},
      {"https://*.tovra.ir", "app.tovra.ir", false},
      // Explicit parts of a pattern are compared.
      {"https://app.tovra.ir:8443", "https://app.tovra.ir:8443/x", true},
      {"https://app.tovra.ir:8443", "https://app.tovra.ir/x", false},
      {"https://app.tovra.ir/app/*", "https://app.tovra.ir/app/materials", true},
      {"https://app.tovra.ir/app/*", "https://app.tovra.ir/api/x", false},
      {"https://app.tovra.ir/app/*", "https://app.tovra.ir", false},
      {"https://app.tovra.ir/?a=*", "https://app.tovra.ir/x?a=1", true},
      {"https://app.tovra.ir/?a=*", "https://app.tovra.ir/x?b=1", false},
  };
  for (const auto& c : cases) {
    auto p = parse_url_pattern(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(url_pattern_match(*p, c.address), c.match) << c.pattern << " vs '" << c.address << "'";
  }
}

}  // namespace
