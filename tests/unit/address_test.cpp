// The address parser reads addresses as the web engine does (the URL
// Standard): its normal form is what the shell compares hosts on and what it
// hands to the engine and to a second copy of itself. The engine itself is
// compared in tests/url_engine; these tables pin each rule down.
#include <gtest/gtest.h>

#include "webshell/address.hpp"

namespace {

using webshell::parse_address;

struct Case {
  const char* input;
  const char* normal;  // nullptr: refused
};

void expect_normal_forms(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    auto parsed = parse_address(c->input);
    if (!c->normal) {
      EXPECT_FALSE(parsed.has_value()) << c->input << " gave " << (parsed ? parsed->text : "");
      if (!parsed) {
        EXPECT_TRUE(parsed.error().starts_with("invalid address: ")) << parsed.error();
      }
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c->input << ": " << parsed.error();
    EXPECT_EQ(parsed->text, c->normal) << c->input;
    // The normal form reads back as itself.
    auto again = parse_address(parsed->text);
    ASSERT_TRUE(again.has_value()) << parsed->text;
    EXPECT_EQ(again->text, parsed->text);
  }
}

#define EXPECT_NORMAL_FORMS(cases) expect_normal_forms(std::begin(cases), std::end(cases))

TEST(Address, ServiceAddresses) {
  const Case cases[] = {
      {"https://app.tovra.ir/app/materials?standalone=1&sv=1.0.0.14",
       "https://app.tovra.ir/app/materials?standalone=1&sv=1.0.0.14"},
      {"https://app.tovra.ir/own/b?standalone=1&f[a]=1", "https://app.tovra.ir/own/b?standalone=1&f[a]=1"},
      {"https://app.tovra.ir/own/b?x=a|b", "https://app.tovra.ir/own/b?x=a|b"},
      {"https://app.tovra.ir/own/b#frag|x", "https://app.tovra.ir/own/b#frag|x"},
      {"https://app.tovra.ir/own/b?q=%zz", "https://app.tovra.ir/own/b?q=%zz"},
      {"https://app.tovra.ir/own/b?q=`x`^{y}", "https://app.tovra.ir/own/b?q=`x`^{y}"},
      {"https://app.tovra.ir/w/a b", "https://app.tovra.ir/w/a%20b"},
      {"https://app.tovra.ir/w/مواد", "https://app.tovra.ir/w/%D9%85%D9%88%D8%A7%D8%AF"},
      {"https:app.tovra.ir/x", "https://app.tovra.ir/x"},
      {"https://app.tovra.ir\\x", "https://app.tovra.ir/x"},
      {"https://ａｐｐ.ｔｏｖｒａ.ｉｒ/x", "https://app.tovra.ir/x"},
      {"https://app.tov\tra.ir/x", "https://app.tovra.ir/x"},
      {"HTTPS://APP.Tovra.IR/App?X=1", "https://app.tovra.ir/App?X=1"},
      {"https://app.tovra.ir", "https://app.tovra.ir/"},
      {"mailto:someone@tovra.ir", "mailto:someone@tovra.ir"},
      {"not an address", nullptr},
      {"", nullptr},
  };
  EXPECT_NORMAL_FORMS(cases);
}

TEST(Address, ControlsAndSpaces) {
  const Case cases[] = {
      {"  \x01https://a.example/x \x1f ", "https://a.example/x"},
      {"ht\ttp://a.exa\nmple/a\rb", "http://a.example/ab"},
      {"https://a.example/a b\x01\x7f", "https://a.example/a%20b%01%7F"},
      {"https://a example/", nullptr},
      {"https://a\x01" "b.example/", nullptr},  // a control in a domain
      {"sc://a\x01" "b/", "sc://a%01b/"},       // but not in an opaque host
      {"https://a.example/\xff", nullptr},      // not UTF-8
  };
  EXPECT_NORMAL_FORMS(cases);
}

TEST(Address, SchemesAndSlashes) {
  const Case cases[] = {
      {"HtTpS://a.example/", "https://a.example/"},
      {"a+b.c-d1:x", "a+b.c-d1:x"},
      {"1a:x", nullptr},
      {"://a", nullptr},
      {"a b:c", nullptr},
      {"no-colon", nullptr},
      {"https:\\\\a.example\\b\\c", "https://a.example/b/c"},
      {"https:////a.example///x", "https://a.example///x"},
      {"https:", nullptr},
      {"https://", nullptr},
      {"sc:\\\\a\\b", "sc:\\\\a\\b"},  // a backslash is a slash only in special schemes
      {"sc://a\\b/", nullptr},
  };
  EXPECT_NORMAL_FORMS(cases);
}

TEST(Address, Userinfo) {
  const Case cases[] = {
      {"https://user:pass@a.example/", "https://user:pass@a.example/"},
      {"https://a@b@c.example/", "https://a%40b@c.example/"},
      {"https://a:b:c@d.example/", "https://a:b%3Ac@d.example/"},
      {"https://:@a.example/", "https://a.example/"},
      {"https://:pw@a.example/", "https://:pw@a.example/"},
      {"https://u[]^|/@a.example/", nullptr},  // "/" ends the authority: the host is "u[]^|"
      {"https://u[]^|;=@a.example/", "https://u%5B%5D%5E%7C%3B%3D@a.example/"},
      {"https://us er:ü@a.example/", "https://us%20er:%C3%BC@a.example/"},
      {"https://user@/x", nullptr},
      {"https://app.tovra.ir@evil.example/", "https://app.tovra.ir@evil.example/"},
  };
  EXPECT_NORMAL_FORMS(cases);
}

TEST(Address, Domains) {
  const Case cases[] = {
      {"https://%61pp.tovra.ir/", "https://app.tovra.ir/"},
      {"https://%C3%BC.example/", "https://xn--tda.example/"},
      {"https://%FF.example/", nullptr},  // decodes to no UTF-8
      {"https://a%2Fb.example/", nullptr},
      {"https://a%25b.example/", nullptr},
      {"https://a.example./", "https://a.example./"},
      {"https://a..example/", "https://a..example/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
      {"https://straße.example/", "https://xn--strae-oqa.example/"},  // non-transitional
      {"https://a\u00adb\u200b.example/", "https://ab.example/"},     // mapped to nothing
      {"https://a\u200db.example/", nullptr},                         // joiner out of context
      {"https://a.ex。ample/", "https://a.ex.ample/"},
      {"https://аpp.tovra.ir/", "https://xn--pp-6kc.tovra.ir/"},  // a Cyrillic look-alike stays apart
      {"https://aب.example/", nullptr},                           // Bidi rule
      {"https://xn--a.example/", nullptr},                        // bad Punycode
      {"https://-a-.example/", "https://-a-.example/"},           // no hyphen rules
      {"https://a*b$c.example/", "https://a*b$c.example/"},
      {"https://a^b.example/", nullptr},
      {"https://a<b.example/", nullptr},
      {"https://a|b.example/", nullptr},
      {"https://\u00ad/", nullptr},  // nothing left
  };
  EXPECT_NORMAL_FORMS(cases);
}

TEST(Address, Ipv4) {
  const Case cases[] = {
      {"https://127.0.0.1/", "https://127.0.0.1/"},
      {"https://127.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://0x7F.0.0.1/", "https://127.0.0.1/"},
      {"https://0177.0.0.1/", "https://127.0.0.1/"},
      {"https://0x/", "https://0.0.0.0/"},
      {"https://1.2.3.4./", "https://1.2.3.4/"},
      {"https://１２７.０.０.１/", "https://127.0.0.1/"},
      {"https://%31.2.3.4/", "https://1.2.3.4/"},
      {"https://4294967295/", "https://255.255.255.255/"},
      {"https://4294967296/", nullptr},
      {"https://1.2.3.256/", nullptr},
      {"https://1.2.65536/", nullptr},
      {"https://256.1.1.1/", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://08/", nullptr},
      {"https://a.1/", nullptr},  // ends in a number: must be an address
      {"https://a.0x/", nullptr},
      {"https://1.2.3.4a/", "https://1.2.3.4a/"},  // does not: a domain
      {"sc://127.1/", "sc://127.1/"},              // opaque host
  };
  EXPECT_NORMAL_FORMS(cases);
}

TEST(Address, Ipv6) {
  const Case cases[] = {
      {"https://[::1]/", "https://[::1]/"},
      {"https://[0:0:0:0:0:0:0:1]:8080/", "https://[::1]:8080/"},
      {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
      {"https://[1:0:2:0:3:0:4:0]/", "https://[1:0:2:0:3:0:4:0]/"},
      {"https://[2001:DB8::1]/", "https://[2001:db8::1]/"},
      {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
      {"https://[1:2:3:4:5:6:1.2.3.4]/", "https://[1:2:3:4:5:6:102:304]/"},
      {"https://[::]/", "https://[::]/"},
      {"https://[1::2::3]/", nullptr},
      {"https://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"https://[::ffff:01.2.3.4]/", nullptr},
      {"https://[::ffff:1.2.3]/", nullptr},
      {"https://[:1]/", nullptr},
      {"https://[1:]/", nullptr},
      {"https://[::1/", nullptr},
      {"https://[::1]x/", nullptr},
      {"https://[fe80::1%25eth0]/", nullptr},
      {"sc://[::1]/", "sc://[::1]/"},
  };
  EXPECT_NORMAL_FORMS(cases);
}

TEST(Address, Ports) {
  const Case cases[] = {
      {"https://a.example:443/x", "https://a.example/x"},
      {"https://a.example:0443/x", "https://a.example/x"},
      {"http://a.example:443/", "http://a.example:443/"},
      {"ws://a.example:80/", "ws://a.example/"},
      {"ftp://a.example:21/", "ftp://a.example/"},
      {"https://a.example:00000/", "https://a.example:0/"},
      {"https://a.example:65535/", "https://a.example:65535/"},
      {"https://a.example:/", "https://a.example/"},
      {"https://a.example:65536/", nullptr},
      {"https://a.example:99999999999999999999/", nullptr},
      {"https://a.example:1a/", nullptr},
      {"https://a.example:-1/", nullptr},
      {"https://app.tovra.ir:.evil.example/x", nullptr},
      {"https://:80/", nullptr},
      {"sc://h:0080/", "sc://h:80/"},
  };
  EXPECT_NORMAL_FORMS(cases);
}

TEST(Address, DotSegments) {
  const Case cases[] = {
      {"https://a.example/a/./b/../c", "https://a.example/a/c"},
      {"https://a.example/a/../../b", "https://a.example/b"},
      {"https://a.example/a/..", "https://a.example/"},
      {"https://a.example/a/%2e/b/%2E%2e/c", "https://a.example/a/c"},
      {"https://a.example/a/.%2e/b", "https://a.example/b"},
      {"https://a.example/a\\..\\b", "https://a.example/b"},
      {"https://a.example/a/...", "https://a.example/a/..."},
      {"https://a.example/a/..?q", "https://a.example/?q"},
      {"sc://h/a/../b", "sc://h/b"},
      {"sc:/a/..//p", "sc:/.//p"},  // "/." keeps "//p" a path
      {"sc:a/../b", "sc:a/../b"},   // opaque: no segments
      {"sc:/a/..\\b", "sc:/b"},      // the engine ends a dot segment at "\\" in any scheme
      {"sc:/a/x\\b", "sc:/a/x\\b"},
      // Raw controls are no dots: "\x0E" is not ".", nor "\x05\x12e" "%2e".
      {"sc:/a/\x05\x12" "e\\b", "sc:/a/%05%12e\\b"},
      {"sc:/a/\x0E%2e\\b", "sc:/a/%0E%2e\\b"},
  };
  EXPECT_NORMAL_FORMS(cases);
}

TEST(Address, PercentEncodeSets) {
  const Case cases[] = {
      // path: space " # < > ? ^ ` { } and controls; "|" and "[" stay
      {"https://a.example/ \"<>^`{}|[]'", "https://a.example/%20%22%3C%3E%5E%60%7B%7D|[]'"},
      // query of a special scheme also encodes "'", not "`" or "^"
      {"https://a.example/? \"<>'`^{}|", "https://a.example/?%20%22%3C%3E%27`^{}|"},
      {"sc://h/? \"<>'", "sc://h/?%20%22%3C%3E'"},
      // fragment: space " < > `
      {"https://a.example/# \"<>`'#?", "https://a.example/#%20%22%3C%3E%60'#?"},
      {"https://a.example/ü?ü#ü", "https://a.example/%C3%BC?%C3%BC#%C3%BC"},
      {"https://a.example/%zz%2F%%41", "https://a.example/%zz%2F%%41"},  // never decoded
  };
  EXPECT_NORMAL_FORMS(cases);
}

TEST(Address, OpaquePathsAndOtherSchemes) {
  const Case cases[] = {
      {"about:blank", "about:blank"},
      {"sc:a b\x01ü", "sc:a b%01%C3%BC"},
      {"sc:a ?q", "sc:a%20?q"},  // a space before "?" survives a second reading
      {"sc:", "sc:"},
      {"sc://", "sc://"},
      {"sc:///x", "sc:///x"},
      {"sc://h", "sc://h"},
      {"sc://A%42/", "sc://A%42/"},
      {"sc://ü/", "sc://%C3%BC/"},
      {"sc://a b/", nullptr},
      {"sc://:99/", nullptr},
      // The engine puts an empty path before "?" or "#" after userinfo.
      {"sc://u@h?q", "sc://u@h/?q"},
      {"sc://u@h", "sc://u@h"},
  };
  EXPECT_NORMAL_FORMS(cases);
}

TEST(Address, Files) {
  const Case cases[] = {
      {"file:///tmp/x", "file:///tmp/x"},
      {"file://localhost/etc", "file:///etc"},
      {"file://HOST/x", "file://host/x"},
      {"file:x", "file:///x"},
      {"file:\\\\server\\share", "file://server/share"},
      {"file:///C|/x/../..", "file:///C:/"},
      {"file://c:/x", "file:///c:/x"},
      {"file://c:?q", "file:///c:/?q"},  // as the engine writes it
      {"file:///c:?q", "file:///c:?q"},
      {"file://h/c|/x", "file://h/c|/x"},  // after a host the engine leaves "c|" as it is
      {"file://h/c|/..", "file://h/c|/"},
      {"file://h:80/x", nullptr},
      {"file://u@h/x", nullptr},
  };
  EXPECT_NORMAL_FORMS(cases);
}

struct Parts {
  const char* input;
  const char* scheme;
  const char* host;  // nullptr: none
  const char* port;  // nullptr: none
  const char* path;
  const char* query;     // nullptr: none
  const char* fragment;  // nullptr: none
  const char* origin;
};

TEST(Address, PartsAndOrigin) {
  const Parts cases[] = {
      {"HTTPS://App.Tovra.IR:8443/a?b#c", "https", "app.tovra.ir", "8443", "/a", "b", "c", "https://app.tovra.ir:8443"},
      {"https://app.tovra.ir/?#", "https", "app.tovra.ir", nullptr, "/", "", "", "https://app.tovra.ir"},
      {"https://[::1]:443/", "https", "[::1]", nullptr, "/", nullptr, nullptr, "https://[::1]"},
      {"file:///x", "file", "", nullptr, "/x", nullptr, nullptr, "null"},
      {"sc://h:1/p?q", "sc", "h", "1", "/p", "q", nullptr, "null"},
      {"sc:/p", "sc", nullptr, nullptr, "/p", nullptr, nullptr, "null"},
      {"mailto:a@b", "mailto", nullptr, nullptr, "a@b", nullptr, nullptr, "null"},
      {"blob:https://app.tovra.ir/1234", "blob", nullptr, nullptr, "https://app.tovra.ir/1234", nullptr, nullptr,
       "https://app.tovra.ir"},
      {"blob:sc://h/x", "blob", nullptr, nullptr, "sc://h/x", nullptr, nullptr, "null"},
  };
  auto optional = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
  for (const auto& c : cases) {
    auto parsed = parse_address(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed->scheme, c.scheme) << c.input;
    EXPECT_EQ(parsed->host, optional(c.host)) << c.input;
    EXPECT_EQ(parsed->port, optional(c.port)) << c.input;
    EXPECT_EQ(parsed->path, c.path) << c.input;
    EXPECT_EQ(parsed->query, optional(c.query)) << c.input;
    EXPECT_EQ(parsed->fragment, optional(c.fragment)) << c.input;
    EXPECT_EQ(parsed->origin(), c.origin) << c.input;
  }
}

}  // namespace
