/*
 * Checks the URL parser against fixed expectations, with no outside oracle. One table of whole
 * URLs checks each parse and also checks that re-parsing the serialised form gives the same text.
 * A second table checks host kinds and host serialisation, a third checks the exact refusal
 * messages, and a last test reads the parsed components directly. Each table loop uses `ASSERT_*`
 * for parse success or failure, so the first case that goes the wrong way ends that test and the
 * cases after it are not run.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc::core {
namespace {

using namespace std::string_view_literals;

// One input paired with the exact href that serialize_url must give for it.
struct href_case {
  std::string_view input;
  std::string_view href;
};

// Whole-URL round trips: each line exercises one step of the parser and its serialisation.
TEST(parse_url, serialises_as_expected) {
  // The second column is already in canonical form, which is why the round trip below must return
  // it unchanged.
  const href_case cases[] = {
      // Input clean-up and scheme.
      {"  \x01http://h/a\x1f ", "http://h/a"},
      {"ht\ttp://h\n/a\rb", "http://h/ab"},
      {"HTTP://H/", "http://h/"},
      {"foo://127.0.0.1:1/commands/pac", "foo://127.0.0.1:1/commands/pac"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"a:", "a:"},
      {"a://", "a://"},
      {"a:////", "a:////"},
      // Slashes of special schemes.
      {"http:/h", "http://h/"},
      {"http:///\\/h/x", "http://h/x"},
      {"http:h", "http://h/"},
      {"http:\\\\h\\a", "http://h/a"},
      {"http://h?", "http://h/?"},
      {"http://h#", "http://h/#"},
      // Credentials.
      {"http://user:pa:ss@h/", "http://user:pa%3Ass@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://@h/", "http://h/"},
      {"http://:@h/", "http://h/"},
      {"http://u%20 v:p@h/", "http://u%20%20v:p@h/"},
      // Ports.
      {"http://h:80/", "http://h/"},
      {"http://h:0080/", "http://h/"},
      {"http://h:00000000000000000000000000080/", "http://h/"},
      {"ws://h:80/", "ws://h/"},
      {"https://h:80/", "https://h:80/"},
      {"foo://h:80/", "foo://h:80/"},
      {"http://h:/", "http://h/"},
      {"http://h:65535/", "http://h:65535/"},
      // Paths and dot segments.
      {"http://h/x/../y/./z", "http://h/y/z"},
      {"http://h/x/%2e%2E/y", "http://h/y"},
      {"http://h/x/.%2e/y", "http://h/y"},
      {"http://h/x/%2e./y", "http://h/y"},
      {"http://h/x/%2E/y", "http://h/x/y"},
      {"http://h/x/..%2f", "http://h/x/..%2f"},
      {"http://h/..", "http://h/"},
      {"http://h/./.", "http://h/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h\\a\\..\\b", "http://h/b"},
      {"foo://h/a\\..\\b", "foo://h/a\\..\\b"},
      {"a:/..//x", "a:/.//x"},
      {"non-spec:/.//p", "non-spec:/.//p"},
      {"a://h//", "a://h//"},
      // Percent-encoding of each component.
      {"http://h/a b\"<>`{}^|", "http://h/a%20b%22%3C%3E%60%7B%7D^|"},
      {"http://h/\xc3\xa9", "http://h/%C3%A9"},
      {"http://h/%zz%", "http://h/%zz%"},
      {"http://h/?a'b c", "http://h/?a%27b%20c"},
      {"foo://h/?a'b", "foo://h/?a'b"},
      {"http://h/#a b`<", "http://h/#a%20b%60%3C"},
      {"http://h/?q#f?#", "http://h/?q#f?#"},
      {"foo:a b ?q", "foo:a b ?q"},
      {"foo:\x7f\xc3\xa9", "foo:%7F%C3%A9"},
      {"http://h/\xff", "http://h/%EF%BF%BD"},  // invalid UTF-8 reads as U+FFFD
      // File URLs.
      {"file:", "file:///"},
      {"file://", "file:///"},
      {"file:?x", "file:///?x"},
      {"file://localhost/x", "file:///x"},
      {"file://LOCALHOST/x", "file:///x"},
      {"file://host/c|/x", "file://host/c:/x"},
      {"file:///c|/x", "file:///c:/x"},
      {"file://C:/x", "file:///C:/x"},
      {"file:/C|/a", "file:///C:/a"},
      {"file:c:/x/..", "file:///c:/"},
      {"file:///C:/../x", "file:///C:/x"},
      {"file:..", "file:///"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    // gtest evaluates the message only when the assertion fails, so url.error() is read only when
    // there is an error.
    ASSERT_TRUE(url) << c.input << ": " << url.error().message();
    EXPECT_EQ(serialize_url(*url), c.href) << c.input;
    // A serialised URL reads back as itself.
    auto again = parse_url(serialize_url(*url));
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(serialize_url(*again), c.href);
  }
}

// The expected host kind together with its serialised text, which for IPv6 includes the brackets.
struct host_case {
  std::string_view input;
  UrlHostKind kind;
  std::string_view host;
};

TEST(parse_url, hosts) {
  using enum UrlHostKind;
  const host_case cases[] = {
      {"http://EXample.COM/", domain, "example.com"},
      {"http://ex%41mple.com/", domain, "example.com"},
      {"http://a.b.c./", domain, "a.b.c."},
      {"http://-_~!$&'()*+,;=.x/", domain, "-_~!$&'()*+,;=.x"},
      {"http://xn--nxasmq6b/", domain, "xn--nxasmq6b"},
      {"http://XN--NXASMQ6B/", domain, "xn--nxasmq6b"},
      {"http://1.2.3.a/", domain, "1.2.3.a"},
      // IPv4: every form the standard reads, normalised to dotted decimal.
      {"http://127.0.0.1/", ipv4, "127.0.0.1"},
      {"http://127.1/", ipv4, "127.0.0.1"},
      {"http://127.0.1/", ipv4, "127.0.0.1"},
      {"http://2130706433/", ipv4, "127.0.0.1"},
      {"http://0x7f.1/", ipv4, "127.0.0.1"},
      {"http://0X7F.0.0.0X1/", ipv4, "127.0.0.1"},
      {"http://0177.0.0.1/", ipv4, "127.0.0.1"},
      {"http://0x7f000001/", ipv4, "127.0.0.1"},
      {"http://0x/", ipv4, "0.0.0.0"},
      {"http://1.2.3.4./", ipv4, "1.2.3.4"},
      {"http://4294967295/", ipv4, "255.255.255.255"},
      {"http://1.16777215/", ipv4, "1.255.255.255"},
      {"http://%31%32%37.1/", ipv4, "127.0.0.1"},
      {"http://00000000000000000000000000000000177.1/", ipv4, "127.0.0.1"},
      // Full-width digits and ideographic full stops map to ASCII.
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97\xe3\x80\x82\xef\xbc\x91/", ipv4, "127.0.0.1"},
      {"http://%EF%BC%91.0.0.1/", ipv4, "1.0.0.1"},
      {"http://a\xef\xbd\xa1\xef\xbc\xa2\xef\xbc\x8e" "c/", domain, "a.b.c"},
      // IPv6: compression, embedded IPv4 and canonical serialisation.
      {"http://[::1]/", ipv6, "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]:8/", ipv6, "[::1]"},
      {"http://[::]/", ipv6, "[::]"},
      {"http://[1:0:0:2:0:0:0:3]/", ipv6, "[1:0:0:2::3]"},
      {"http://[1:0:0:2:0:0:3:4]/", ipv6, "[1::2:0:0:3:4]"},
      {"http://[1:2:3:4:5:6:7::]/", ipv6, "[1:2:3:4:5:6:7:0]"},
      {"http://[::1:2:3:4:5:6:7]/", ipv6, "[0:1:2:3:4:5:6:7]"},
      {"http://[ABCD::EF]/", ipv6, "[abcd::ef]"},
      {"http://[::1.2.3.4]/", ipv6, "[::102:304]"},
      {"http://[::ffff:127.0.0.1]/", ipv6, "[::ffff:7f00:1]"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", ipv6, "[1:2:3:4:5:6:102:304]"},
      // Non-special hosts are opaque: no IPv4 reading, non-ASCII percent-encoded.
      {"foo://127.1/", opaque, "127.1"},
      {"sc://\xc3\xb1/", opaque, "%C3%B1"},
      {"sc://%/", opaque, "%"},
      {"sc://[::1]:9/", ipv6, "[::1]"},
      {"file:///x", empty, ""},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().message();
    // The host must exist before it can be dereferenced. The file case shows that an empty host is
    // still a host.
    ASSERT_TRUE(url->host) << c.input;
    EXPECT_EQ(url->host->kind, c.kind) << c.input;
    EXPECT_EQ(serialize_url_host(*url->host), c.host) << c.input;
  }
  auto loopback = parse_url("http://127.1/");
  // The IPv4 host is stored as one integer, with the first part in the high byte.
  EXPECT_EQ(loopback->host->ipv4, 0x7F000001u);
  // Neither an opaque path nor a path without "//" carries a host, so `host` is disengaged.
  EXPECT_FALSE(parse_url("a:b")->host);
  EXPECT_FALSE(parse_url("a:/b")->host);
}

// An input that must be refused, with the exact error message text.
struct failure_case {
  std::string_view input;
  std::string_view reason;
};

TEST(parse_url, refusals) {
  const failure_case cases[] = {
      {"", "relative URL without a base"},
      {"/commands/pac", "relative URL without a base"},
      {"127.0.0.1:80/x", "relative URL without a base"},
      {"h\xc3\xa9://x", "relative URL without a base"},
      {"http://", "missing host"},
      {"http://?x", "missing host"},
      {"http://#x", "missing host"},
      {"http://u@/", "missing host"},
      {"http://:80/", "missing host"},
      {"foo://:80/", "missing host"},
      {"http://h:65536/", "port out of range"},
      {"http://h:99999999999999999999/", "port out of range"},
      {"http://h:8x/", "invalid port"},
      {"http://h:-1/", "invalid port"},
      {"http://a b/", "host contains a forbidden character"},
      {"http://a%00b/", "host contains a forbidden character"},
      {"http://a%20b/", "host contains a forbidden character"},
      {"http://a<b/", "host contains a forbidden character"},
      {"http://%zz/", "host contains a forbidden character"},
      {"http://\xef\xbc\x85/", "host contains a forbidden character"},  // full-width %
      {"sc://x y/", "host contains a forbidden character"},
      {"http://1.2.3.4.5/", "IPv4 address has more than four parts"},
      {"http://1.2.3.09/", "invalid IPv4 address part"},
      {"http://09/", "invalid IPv4 address part"},
      {"http://a.0x/", "invalid IPv4 address part"},
      {"http://1..2/", "invalid IPv4 address part"},
      {"http://256.0.0.1/", "IPv4 address part exceeds 255"},
      {"http://4294967296/", "IPv4 address out of range"},
      {"http://1.2.65536/", "IPv4 address out of range"},
      {"http://[::1/", "unclosed IPv6 address"},
      {"http://[::1]x/", "unclosed IPv6 address"},
      {"http://[/", "unclosed IPv6 address"},
      {"http://[]/", "invalid IPv6 address"},
      {"http://[:1]/", "invalid IPv6 address"},
      {"http://[1:]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address"},
      {"http://[1::2:3:4:5:6:7:8]/", "invalid IPv6 address"},
      {"http://[::1:2:3:4:5:6:7:8]/", "invalid IPv6 address"},
      {"http://[12345::]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "invalid IPv6 address"},
      {"http://[::1%25eth0]/", "invalid IPv6 address"},
      {"http://xn--/", "invalid Punycode label xn--"},
      {"http://xn--a.com/", "invalid Punycode label xn--a"},
      {"http://xn--a\xc3\xa9/", "non-ASCII domain names are not supported"},
      // The limit of the reduced IDNA step: these are valid under the full mapping.
      {"http://b\xc3\xbc" "cher.example/", "non-ASCII domain names are not supported"},
      {"http://\xc2\xad" "127.0.0.1/", "non-ASCII domain names are not supported"},
      {"http://%C3%BC/", "non-ASCII domain names are not supported"},
      {"http://%ff/", "non-ASCII domain names are not supported"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    // The message, which serialises the URL, is evaluated only when a value came back, which is
    // exactly when the message is needed.
    ASSERT_FALSE(url) << c.input << " -> " << serialize_url(*url);
    EXPECT_EQ(url.error().message(), c.reason) << c.input;
  }
}

TEST(parse_url, components) {
  // The username and password keep the percent-encoding they were given ("us%65r" is not decoded).
  // The port is kept because 8080 is not http's default, and the dot segments are resolved, so
  // /a/./b/../c becomes /a/c.
  auto url = parse_url("HTTP://us%65r:p%40ss@[::1]:8080/a/./b/../c?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(serialize_url_path(*url), "/a/c");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");

  auto bare = parse_url("http://h");
  ASSERT_TRUE(bare);
  // A special URL with no path still gets "/". A missing query, fragment or port is disengaged,
  // which is different from engaged but empty.
  EXPECT_EQ(serialize_url_path(*bare), "/");
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);
  EXPECT_FALSE(bare->port);

  auto opaque = parse_url("mailto:x@y?s#f");
  ASSERT_TRUE(opaque);
  // For an opaque path, the path is everything between the scheme and "?", and the query and
  // fragment are still split off.
  EXPECT_TRUE(opaque->has_opaque_path);
  EXPECT_EQ(serialize_url_path(*opaque), "x@y");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
