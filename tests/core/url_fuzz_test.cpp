// Random and mutated input for the URL parser and the proxy checks, for a bounded time. Besides
// "no crash, no sanitizer report" it checks properties that hold for every input.
#include "core/proxy.hpp"
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace tolm_quarn_service_ipc::core {
namespace {

using namespace std::string_literals;

// Each fuzz test stops taking new batches once 1.5 seconds have passed.
constexpr auto budget = std::chrono::milliseconds(1500);

const std::vector<std::string> seeds = {
    "http://127.0.0.1:33331/commands/pac",
    "http://[::1]:8080/commands/pac",
    "HTTP://u:p@0x7f.1:80/a/../commands/%2e%2E/pac?q#f",
    "file:///C|/x/../y",
    "file://host/share\\dir",
    "foo://h:1/a/./b?c#d",
    "mailto:someone@example.com",
    "http://[1:2::3:4]/",
    "http://[::ffff:1.2.3.4]:0/",
    "ws://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97\xe3\x80\x82\xef\xbc\x91:1/",
    "http://xn--nxasmq6b.example/",
    "non-spec:/.//p",
};

// The s suffix applies to the whole concatenated literal, making it a std::string sized by the
// literal itself. Without it, the embedded \x00 would cut the alphabet short.
const std::string alphabet =
    ":/\\@[]%.#? \t\n\r\x00\x01\x7f\x80\xbf\xc3\xa9\xef\xbc\x8e" "0123456789abcdefxX+-_~"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZghijklmnopqrstuvwyz{}<>^|`'\""s;

std::string mutate(std::mt19937& rng, std::string s) {
  // pick(n) is inclusive of n. For example, pick(4) returns 0 to 4, where 4 selects the splice
  // case.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  // Applies between 1 and 6 edits to one input.
  const int rounds = 1 + static_cast<int>(pick(5));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(4)) {
      case 0:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size())), alphabet[pick(alphabet.size() - 1)]);
        break;
      case 1:
        // The start stays inside the string, and erase clips a count of 1 to 4 that runs past the
        // end.
        if (!s.empty()) s.erase(pick(s.size() - 1), 1 + pick(3));
        break;
      case 2:
        if (!s.empty()) s[pick(s.size() - 1)] = alphabet[pick(alphabet.size() - 1)];
        break;
      case 3:
        if (!s.empty()) {
          const std::size_t from = pick(s.size() - 1);
          // Copies 1 to 9 characters from a random start (substr clips at the end) into any
          // position, including the end.
          s.insert(pick(s.size()), s.substr(from, 1 + pick(8)));
        }
        break;
      default: {
        const std::string& other = seeds[pick(seeds.size() - 1)];
        // Joins a random prefix of the current string to a random suffix of a random seed.
        s = s.substr(0, pick(s.size())) + other.substr(pick(other.size()));
      }
    }
  }
  return s;
}

std::string random_bytes(std::mt19937& rng) {
  // Gives 0 to 64 bytes, each drawn from the full 0 to 255 range.
  std::string s(std::uniform_int_distribution<std::size_t>(0, 64)(rng), '\0');
  for (auto& ch : s) ch = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
  return s;
}

// Serialising a parsed URL and parsing it again changes nothing.
void check_url(const std::string& input) {
  auto url = parse_url(input);
  // Inputs the parser rejects are skipped. Only accepted ones must be stable when serialised and
  // parsed again.
  if (!url) return;
  const std::string href = serialize_url(*url);
  auto again = parse_url(href);
  ASSERT_TRUE(again) << "input " << ::testing::PrintToString(input) << " href " << href;
  ASSERT_EQ(serialize_url(*again), href) << "input " << ::testing::PrintToString(input);
}

// A PAC URL that passes has the shape the rules promise.
void check_pac(const std::string& input) {
  if (!validate_proxy_request(ProxyPac{input})) return;
  auto url = parse_url(input);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(serialize_url_path(*url), "/commands/pac");
  EXPECT_FALSE(url->query || url->fragment || !url->username.empty() || !url->password.empty());
  ASSERT_TRUE(url->host);
  const bool loopback = (url->host->kind == UrlHostKind::ipv4 && url->host->ipv4 >> 24 == 127) ||
                        serialize_url_host(*url->host) == "[::1]";
  EXPECT_TRUE(loopback) << input;
}

TEST(url_fuzz, mutated_and_random_urls) {
  // A fixed seed makes every run draw the same sequence of inputs, so a failing input comes back.
  std::mt19937 rng(20261214);
  const auto end = std::chrono::steady_clock::now() + budget;
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) {
      // Every eighth input is raw random bytes. The rest are mutations of the seeds, taken in
      // turn.
      const std::string input = (runs % 8 == 0) ? random_bytes(rng) : mutate(rng, seeds[runs % seeds.size()]);
      check_url(input);
      check_pac(input);
      // Stops at the first fatal failure instead of repeating it for the rest of the time budget.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Guards against a budget so short that the fuzzing proves nothing.
  EXPECT_GT(runs, 1000u);
}

// The global host's strict address reading accepts a subset of what the URL parser reads in
// brackets or as a host, and both agree on the address's value.
TEST(url_fuzz, global_host_agrees_with_url_parser) {
  std::mt19937 rng(7);
  // Colons and dots appear more than once, which makes them more likely to be drawn.
  const std::string chars = "0123456789abcdefABCDEF:.:.::%[]";
  const auto end = std::chrono::steady_clock::now() + budget;
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) {
      std::string host(std::uniform_int_distribution<std::size_t>(0, 24)(rng), ' ');
      for (auto& ch : host) ch = chars[std::uniform_int_distribution<std::size_t>(0, chars.size() - 1)(rng)];
      // The prefixes steer a quarter of the inputs each toward IPv4 loopback forms and toward IPv6
      // forms.
      if (runs % 4 == 0) host = "127." + host;
      if (runs % 4 == 1) host = "::" + host;
      const auto checked = validate_proxy_request(ProxyGlobal{host, 1, ""});
      const std::string verdict = checked ? "valid" : checked.error().message();
      // Hosts rejected as non-addresses are outside the subset being compared.
      if (verdict == "proxy host must be an IP address") continue;
      const bool v6 = host.find(':') != std::string::npos;
      auto url = parse_url(v6 ? "http://[" + host + "]/" : "http://" + host + "/");
      ASSERT_TRUE(url) << host;
      ASSERT_TRUE(url->host);
      const bool loopback = v6 ? serialize_url_host(*url->host) == "[::1]"
                               : url->host->kind == UrlHostKind::ipv4 && url->host->ipv4 >> 24 == 127;
      // Any host that is an address but not loopback must be rejected. So "valid" must match the
      // URL parser's own loopback reading of the same host.
      EXPECT_EQ(loopback, verdict == "valid") << host << ": " << verdict;
      // Stops at the first failure of any kind, which keeps the report to a single host.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
