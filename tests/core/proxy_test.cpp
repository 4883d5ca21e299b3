/*
 * Exercises proxy request validation for the three macOS proxy configurations (disabled, global,
 * PAC). It also covers the coroutine that refuses to apply any proxy on this platform, and the
 * helpers that wrap errors as service errors. The validation tables run each case through
 * `verdict`, which reduces a result to "valid" or the outermost error message. Refusal cases are
 * listed in the order the rules are checked, and each refusal also breaks a later rule, so a table
 * row fails if two rules swap places. Separate checks count the error's links to show that the
 * underlying parser's reason is kept as the cause.
 */
#include "core/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>

namespace tolm_quarn_service_ipc::core {
namespace {

using namespace std::string_literals;

// The outermost message of the validation, or "valid".
std::string verdict(const MacosProxyConfig& config) {
  // `validate_proxy_request` yields a result whose error carries a chain of messages; only the
  // outermost one is compared, so changing a cause's wording never moves a table row.
  auto checked = validate_proxy_request(config);
  return checked ? "valid" : checked.error().message();
}

// One global-proxy row: the three fields passed to `ProxyGlobal` and the verdict expected for
// them.
struct global_case {
  std::string host;
  std::uint16_t port;
  std::string bypass;
  std::string expected;
};

TEST(validate_proxy_request, disabled_is_valid) {
  EXPECT_EQ(verdict(ProxyDisabled{}), "valid");
}

TEST(validate_proxy_request, global_rules_in_order) {
  // The `s` literal keeps the embedded NUL, making this 10 bytes; a plain literal would stop at
  // the NUL and yield a valid loopback host.
  const std::string nul_host = "127.0.0.1\0"s;
  const global_case cases[] = {
      {"127.0.0.1", 8080, "", "valid"},
      {"::1", 1, "", "valid"},
      {"127.255.255.254", 65535, "", "valid"},
      {"0:0:0:0:0:0:0:1", 7890, "", "valid"},
      {"0::1", 7890, "", "valid"},
      {"127.0.0.1", 7890, std::string(8192, 'b'), "valid"},
      {"127.0.0.1", 7890, "<local>, *.lan; 10.0.0.0/8", "valid"},
      // Each refusal also breaks a later rule: the earlier rule's message wins.
      {std::string(65, 'a') + "\0"s, 0, "\0"s, "proxy host exceeds 64 bytes"},
      {"a\0b"s, 0, std::string(8193, 'b'), "proxy bypass exceeds 8192 bytes"},
      {nul_host, 0, "\0"s, "proxy host contains NUL"},
      {"example.com", 0, "\0"s, "proxy bypass contains NUL"},
      {"example.com", 0, "", "proxy port must be nonzero"},
      {"example.com", 1, "", "proxy host must be an IP address"},
      {"localhost", 1, "", "proxy host must be an IP address"},
      {"", 1, "", "proxy host must be an IP address"},
      {"[::1]", 1, "", "proxy host must be an IP address"},
      {"::1%1", 1, "", "proxy host must be an IP address"},
      {"fe80::1%eth0", 1, "", "proxy host must be an IP address"},
      {"127.0.0.1:80", 1, "", "proxy host must be an IP address"},
      {" 127.0.0.1", 1, "", "proxy host must be an IP address"},
      {"127.1", 1, "", "proxy host must be an IP address"},
      {"0x7f.0.0.1", 1, "", "proxy host must be an IP address"},
      {"0127.0.0.1", 1, "", "proxy host must be an IP address"},
      {"127.0.0.01", 1, "", "proxy host must be an IP address"},
      {"127.0.0.256", 1, "", "proxy host must be an IP address"},
      {"127.0.0.1.", 1, "", "proxy host must be an IP address"},
      {"1:2:3:4:5:6:7", 1, "", "proxy host must be an IP address"},
      {"1:2:3:4:5:6:7:8:9", 1, "", "proxy host must be an IP address"},
      {"1::2:3:4:5:6:7:8", 1, "", "proxy host must be an IP address"},
      {"::1::", 1, "", "proxy host must be an IP address"},
      {":::1", 1, "", "proxy host must be an IP address"},
      {"1:2:3:4:5:6:7:", 1, "", "proxy host must be an IP address"},
      {"12345::1", 1, "", "proxy host must be an IP address"},
      {"::1.2.3", 1, "", "proxy host must be an IP address"},
      {"1.2.3.4::", 1, "", "proxy host must be an IP address"},
      {"1:2:3:4:5:6:7:1.2.3.4", 1, "", "proxy host must be an IP address"},
      {"10.0.0.1", 1, "", "proxy host must be loopback"},
      {"0.0.0.0", 1, "", "proxy host must be loopback"},
      {"128.0.0.1", 1, "", "proxy host must be loopback"},
      {"::", 1, "", "proxy host must be loopback"},
      {"::2", 1, "", "proxy host must be loopback"},
      {"1::1", 1, "", "proxy host must be loopback"},
      {"::ffff:127.0.0.1", 1, "", "proxy host must be loopback"},
      {"::127.0.0.1", 1, "", "proxy host must be loopback"},
      {"1:2:3:4:5:6:1.2.3.4", 1, "", "proxy host must be loopback"},
  };
  for (const auto& c : cases) {
    // Host and port are streamed so a failing row can be identified among the many expectations.
    EXPECT_EQ(verdict(ProxyGlobal{c.host, c.port, c.bypass}), c.expected)
        << "host " << c.host << " port " << c.port;
  }
  auto refused = validate_proxy_request(ProxyGlobal{"example.com", 1, ""});
  ASSERT_FALSE(refused);
  // Two links: the "must be an IP address" context wrapped around the address parser's own error.
  EXPECT_EQ(refused.error().links().size(), 2u) << "the address parser's reason is the cause";
}

// One PAC row: the URL as given and its expected verdict.
struct pac_case {
  std::string url;
  std::string expected;
};

TEST(validate_proxy_request, pac_rules_in_order) {
  // 61 + 4 = 65 bytes, one over the host limit; `substr(1)` gives 64 bytes, which passes the
  // length rule and reaches the loopback rule.
  const std::string long_host = std::string(61, 'a') + ".com";  // 65 bytes
  const pac_case cases[] = {
      {"http://127.0.0.1:33331/commands/pac", "valid"},
      {"http://127.0.0.1:80/commands/pac", "valid"},  // the parser drops it, the text keeps it
      {"http://[::1]:8080/commands/pac", "valid"},
      {"http://[0:0::1]:8080/commands/pac", "valid"},
      {"HTTP://127.0.0.1:33331/commands/pac", "valid"},
      {"http://127.0.0.1:33331/x/../commands/pac", "valid"},
      {"http://127.0.0.1:33331/commands/./pac", "valid"},
      {"http://127.0.0.1:33331/commands/%2e%2e/commands/pac", "valid"},
      {"http://127.1:33331/commands/pac", "valid"},
      {"http://0x7f.1:33331/commands/pac", "valid"},
      {"http://2130706433:33331/commands/pac", "valid"},
      {"http://127.255.255.254:1/commands/pac", "valid"},
      {"http://127.0.0.1:033331/commands/pac", "valid"},
      {" http://127.0.0.1:33331/commands/pac\n", "valid"},

      // 1-3: before and at parsing.
      {std::string(256, '\0') + "x", "PAC URL exceeds 256 bytes"},
      {"http://127.0.0.1:33331/commands/pac" + std::string(221, 'x') + "?", "PAC URL exceeds 256 bytes"},
      {"http://127.0.0.1:33331/commands/pac\0"s, "PAC URL contains NUL"},
      {"127.0.0.1:33331/commands/pac", "invalid PAC URL"},
      {"http://[::1:33331/commands/pac", "invalid PAC URL"},
      {"http://127.0.0.1:65536/commands/pac", "invalid PAC URL"},
      {"http://127.0.0.1:+1/commands/pac", "invalid PAC URL"},
      {"http://b\xc3\xbc" "cher.example:1/commands/pac", "invalid PAC URL"},
      // 4-9: on the parsed URL.
      {"foo://127.0.0.1:1/commands/pac", "PAC URL scheme must be http"},
      {"https://127.0.0.1:33331/commands/pac", "PAC URL scheme must be http"},
      {"file:///commands/pac", "PAC URL scheme must be http"},
      {"http://user@127.0.0.1:33331/commands/pac", "PAC URL must not contain a username"},
      {"http://user:pw@127.0.0.1:33331/commands/pac", "PAC URL must not contain a username"},
      {"http://:pw@127.0.0.1:33331/commands/pac", "PAC URL must not contain a password"},
      {"http://127.0.0.1:33331/commands/pac?x=1#f", "PAC URL must not contain a query"},
      {"http://127.0.0.1:33331/commands/pac?", "PAC URL must not contain a query"},
      {"http://127.0.0.1:33331/commands/pac#", "PAC URL must not contain a fragment"},
      {"http://127.0.0.1:33331/commands/pac#x", "PAC URL must not contain a fragment"},
      {"http://localhost/commands/PAC", "PAC URL path must be /commands/pac"},
      {"http://127.0.0.1:33331/commands/pac/", "PAC URL path must be /commands/pac"},
      {"http://127.0.0.1:33331/commands/%70ac", "PAC URL path must be /commands/pac"},
      {"http://127.0.0.1:33331", "PAC URL path must be /commands/pac"},
      {"http://127.0.0.1:33331//commands/pac", "PAC URL path must be /commands/pac"},
      // 10-14: on the text as written.
      {"http:127.0.0.1:33331/commands/pac", "PAC URL must contain an authority"},
      {"http:/127.0.0.1:33331/commands/pac", "PAC URL must contain an authority"},
      {"http:\\\\127.0.0.1:33331/commands/pac", "PAC URL must contain an authority"},
      {"http:/\t/127.0.0.1:33331/commands/pac", "PAC URL must contain an authority"},
      {"http://@127.0.0.1:33331/commands/pac", "PAC URL must not contain userinfo"},
      {"http://:@localhost/commands/pac", "PAC URL must not contain userinfo"},
      {"http://127.0.0.1/commands/pac", "PAC URL must contain an explicit port"},
      {"http://127.0.0.1:/commands/pac", "PAC URL must contain an explicit port"},
      {"http://[::1]/commands/pac", "PAC URL must contain an explicit port"},
      {"http://[::1]:/commands/pac", "PAC URL must contain an explicit port"},
      {"http:///127.0.0.1:1/commands/pac", "PAC URL must contain an explicit port"},
      {"http://127.0.0.1:33\t331/commands/pac", "PAC URL port must be a u16"},
      {"http://127.0.0.1:1\\commands\\pac", "PAC URL port must be a u16"},
      {"http://[::1]:1\\commands/pac", "PAC URL port must be a u16"},
      {"http://127.0.0.1:0/commands/pac", "PAC URL port must be nonzero"},
      {"http://127.0.0.1:00000/commands/pac", "PAC URL port must be nonzero"},
      {"http://localhost:0/commands/pac", "PAC URL port must be nonzero"},
      // 16-17: on the parsed host.
      {"http://" + long_host + ":1/commands/pac", "PAC URL host exceeds 64 bytes"},
      {"http://" + long_host.substr(1) + ":1/commands/pac", "PAC URL host must be a loopback IP address"},
      {"http://localhost:33331/commands/pac", "PAC URL host must be a loopback IP address"},
      {"http://10.0.0.1:33331/commands/pac", "PAC URL host must be a loopback IP address"},
      {"http://128.0.0.1:33331/commands/pac", "PAC URL host must be a loopback IP address"},
      {"http://0x80.1:33331/commands/pac", "PAC URL host must be a loopback IP address"},
      {"http://[::2]:33331/commands/pac", "PAC URL host must be a loopback IP address"},
      {"http://[::ffff:127.0.0.1]:33331/commands/pac", "PAC URL host must be a loopback IP address"},
      {"http://127.0.0.1.nip.io:33331/commands/pac", "PAC URL host must be a loopback IP address"},
  };
  // The URL is streamed so the failing row is visible.
  for (const auto& c : cases) EXPECT_EQ(verdict(ProxyPac{c.url}), c.expected) << c.url;

  auto refused = validate_proxy_request(ProxyPac{"http://[::1:33331/commands/pac"});
  ASSERT_FALSE(refused);
  // `chain()` joins the outer message and each cause with ": ", showing the parser's reason
  // survives under the outer message.
  EXPECT_EQ(refused.error().chain(), "invalid PAC URL: unclosed IPv6 address");
  auto bad_port = validate_proxy_request(ProxyPac{"http://127.0.0.1:1\\commands\\pac"});
  ASSERT_FALSE(bad_port);
  // A backslash right after the port makes the number parser fail; its reason is kept as the
  // second link under the u16 message.
  EXPECT_EQ(bad_port.error().links().size(), 2u) << "the number parser's reason is the cause";
}

// The length limit is inclusive: a URL of exactly 256 bytes passes it and is refused later, by the
// fragment rule.
TEST(validate_proxy_request, pac_url_of_exactly_256_bytes_is_parsed) {
  std::string url = "http://127.0.0.1:33331/commands/pac#";
  // The base URL is 36 bytes, so 220 'f' characters bring it to exactly 256.
  url += std::string(256 - url.size(), 'f');
  ASSERT_EQ(url.size(), 256u);
  EXPECT_EQ(verdict(ProxyPac{url}), "PAC URL must not contain a fragment");
}

TEST(unsupported_macos_proxy, always_fails) {
  // One configuration of each kind, to show the refusal does not depend on the request.
  const MacosProxyConfig configs[] = {ProxyDisabled{}, ProxyGlobal{"127.0.0.1", 7890, ""},
                                      ProxyPac{"http://127.0.0.1:1/commands/pac"}};
  for (const auto& config : configs) {
    // A fresh io_context per configuration, so `run()` returns once this one coroutine finishes.
    boost::asio::io_context io;
    std::optional<result<void>> outcome;
    // The completion handler receives any escaped exception and the coroutine's result; a failing
    // ASSERT inside it only returns from the lambda, so `outcome` is checked again afterwards.
    boost::asio::co_spawn(io, unsupported_macos_proxy(config),
                          [&](std::exception_ptr e, result<void> r) {
                            ASSERT_FALSE(e);
                            outcome.emplace(std::move(r));
                          });
    io.run();
    // Proves the handler actually ran before `run()` returned.
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().chain(), "macOS proxy configuration is unsupported on this platform");
  }
}

TEST(proxy_service_errors, codes_and_messages) {
  // The validation error has the outer message "invalid PAC URL" and the cause "unclosed IPv6
  // address".
  const Error validation = Error::msg("unclosed IPv6 address").context("invalid PAC URL");
  const Error refused = invalid_proxy_config_error(validation);
  ASSERT_NE(refused.find_service_error(), nullptr);
  EXPECT_EQ(refused.find_service_error()->code, ServiceErrorCode::InvalidProxyConfig);
  // The service error keeps only the outermost message, not the cause.
  EXPECT_EQ(refused.find_service_error()->message, "invalid PAC URL");

  const Error apply = Error::msg("macOS proxy configuration is unsupported on this platform");
  const Error owner = owner_proxy_apply_error(apply.context("inner"));
  EXPECT_EQ(owner.find_service_error()->code, ServiceErrorCode::ProxyApplyFailed);
  // The owner wrapper prefixes "Failed to apply owner proxy: " to the full chain of the wrapped
  // error, including the "inner" context.
  EXPECT_EQ(owner.find_service_error()->message,
            "Failed to apply owner proxy: inner: macOS proxy configuration is unsupported on this platform");
  const Error system = system_proxy_apply_error(apply);
  EXPECT_EQ(system.find_service_error()->code, ServiceErrorCode::ProxyApplyFailed);
  // The system wrapper uses the wrapped error's chain as its message, with no prefix.
  EXPECT_EQ(system.find_service_error()->message,
            "macOS proxy configuration is unsupported on this platform");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
