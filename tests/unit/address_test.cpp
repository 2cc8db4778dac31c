// The address parser's normal form: what the shell compares hosts on and
// what it hands to the engine and to a second copy of itself.
#include <gtest/gtest.h>

#include "webshell/address.hpp"

namespace {

struct Case {
  const char* input;
  const char* normal;  // nullptr: refused
  const char* host;    // nullptr: no host
};

TEST(Address, NormalFormsAndRefusals) {
  const Case cases[] = {
      {"https://app.tovra.ir/app/materials?standalone=1&sv=1.0.0.14",
       "https://app.tovra.ir/app/materials?standalone=1&sv=1.0.0.14", "app.tovra.ir"},
      {"HTTPS://APP.Tovra.IR/App?X=1", "https://app.tovra.ir/App?X=1", "app.tovra.ir"},
      {"https://app.tovra.ir", "https://app.tovra.ir/", "app.tovra.ir"},
      {"https://app.tovra.ir:443/x", "https://app.tovra.ir/x", "app.tovra.ir"},
      {"https://app.tovra.ir:8443/x", "https://app.tovra.ir:8443/x", "app.tovra.ir"},
      {"https://app.tovra.ir/a/./b/../c", "https://app.tovra.ir/a/c", "app.tovra.ir"},
      // Encoded reserved characters keep their meaning.
      {"https://app.tovra.ir/a%2Fb?q=1%262", "https://app.tovra.ir/a%2Fb?q=1%262", "app.tovra.ir"},
      {"mailto:someone@tovra.ir", "mailto:someone@tovra.ir", nullptr},
      // A colon after the host without a port must not glue a foreign host on.
      {"https://app.tovra.ir:.evil.example/x", nullptr, nullptr},
      {"https://1.2.3.4a/", nullptr, nullptr},
      {"https:///path", nullptr, nullptr},
      {"https://app.tovra.ir:99999/", nullptr, nullptr},
      {"not an address", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = webshell::parse_address(c.input);
    if (!c.normal) {
      EXPECT_FALSE(parsed.has_value()) << c.input << " gave " << (parsed ? parsed->text : "");
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->text, c.normal) << c.input;
    if (c.host)
      EXPECT_EQ(parsed->host.value_or("<none>"), c.host) << c.input;
    else
      EXPECT_FALSE(parsed->host.has_value()) << c.input;
    // The normal form reads back as itself.
    auto again = webshell::parse_address(parsed->text);
    ASSERT_TRUE(again.has_value()) << parsed->text;
    EXPECT_EQ(again->text, parsed->text);
  }
}

}  // namespace
