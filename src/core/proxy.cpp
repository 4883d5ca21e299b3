/*
 * Checks proxy requests before they are applied. A global proxy must name a loopback IP literal
 * with a nonzero port. A PAC URL must be plain http on a loopback IP, with the required path and
 * an explicit nonzero port. Small parsers for dotted IPv4, IPv6 text and port digits cover what
 * the shared URL parser does not keep, such as the port as it was written. The remaining functions
 * turn validation or apply failures into service errors with their codes, and
 * unsupported_macos_proxy refuses every request.
 */
#include "core/proxy.hpp"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/url.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit, and callers test for a negative value.
int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty parts are kept, so "a..b" gives "a", "", "b" and an empty text gives one empty part;
// callers see those empty parts and refuse them.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Dotted decimal with exactly four parts of one to three digits; a leading zero would read as
// octal elsewhere, so "010" is refused rather than guessed.
std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    // With at most three digits the value stays below 1000, so the unsigned accumulator cannot
    // overflow before the 255 check.
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // For example, "256" passes every digit check and is refused only here.
    if (value > 255) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(value);
  }
  return octets;
}

// Colon-separated groups of one to four hexadecimal digits; the last one may be a dotted IPv4
// address (two groups) when `ipv4_tail` allows it.
std::optional<std::vector<std::uint16_t>> parse_ipv6_groups(std::string_view text, bool ipv4_tail) {
  std::vector<std::uint16_t> groups;
  // An empty side of "::" yields no groups; parse_ipv6_text still checks the total count.
  if (text.empty()) return groups;
  const auto parts = split(text, ':');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // Only the last part may hold a dot; a dotted part anywhere else fails the hex-digit check
    // below.
    if (ipv4_tail && i + 1 == parts.size() && part.find('.') != std::string_view::npos) {
      const auto v4 = parse_dotted_ipv4(part);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      continue;
    }
    // An empty part comes from a single colon at either end, as in "1:2:", and is refused. At most
    // four digits keeps the value within 16 bits.
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      const int digit = hex_digit(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
  }
  return groups;
}

// The standard text form: eight groups, or fewer around one "::" that stands for at least one
// zero group, optionally ending in dotted IPv4. No brackets, zone or port.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_text(std::string_view text) {
  // Only one "::" is allowed; a second one, even an overlapping one as in ":::", is refused.
  const std::size_t gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view head = gap == std::string_view::npos ? text : text.substr(0, gap);
  const std::string_view tail = gap == std::string_view::npos ? std::string_view{} : text.substr(gap + 2);
  // The head may end in dotted IPv4 only when there is no "::", because otherwise the tail holds
  // the last groups.
  const auto front = parse_ipv6_groups(head, gap == std::string_view::npos);
  const auto back = parse_ipv6_groups(tail, true);
  if (!front || !back) return std::nullopt;
  const std::size_t count = front->size() + back->size();
  // Without "::" there must be exactly eight groups. With it there may be at most seven, since
  // "::" stands for at least one zero group. For example, "1::2" gives two groups and fills as
  // 1,0,0,0,0,0,0,2.
  if (gap == std::string_view::npos ? count != 8 : count > 7) return std::nullopt;
  std::array<std::uint16_t, 8> address{};
  std::copy(front->begin(), front->end(), address.begin());
  // Back groups are aligned to the end, and the zeros left between front and back stand for the
  // gap.
  std::copy(back->begin(), back->end(), address.end() - static_cast<std::ptrdiff_t>(back->size()));
  return address;
}

constexpr std::array<std::uint16_t, 8> ipv6_loopback{0, 0, 0, 0, 0, 0, 0, 1};

// Sizes, NULs and the port are checked before any address parsing.
result<void> validate_global(const ProxyGlobal& global) {
  if (global.host.size() > max_proxy_host_bytes)
    return Error::msg(fmt::format("proxy host exceeds {} bytes", max_proxy_host_bytes));
  if (global.bypass.size() > max_proxy_bypass_bytes)
    return Error::msg(fmt::format("proxy bypass exceeds {} bytes", max_proxy_bypass_bytes));
  if (global.host.find('\0') != std::string::npos) return Error::msg("proxy host contains NUL");
  if (global.bypass.find('\0') != std::string::npos) return Error::msg("proxy bypass contains NUL");
  if (global.port == 0) return Error::msg("proxy port must be nonzero");

  bool loopback = false;
  // Only a literal IP can pass; a name such as "localhost" parses as neither form and is refused
  // below.
  if (const auto v4 = parse_dotted_ipv4(global.host)) {
    // Any 127.x.y.z counts, for example 127.0.0.2.
    loopback = (*v4)[0] == 127;
  } else if (const auto v6 = parse_ipv6_text(global.host)) {
    // An IPv4-mapped 127.x address is not the IPv6 loopback.
    loopback = *v6 == ipv6_loopback;
  } else {
    return Error::msg("invalid IP address syntax").context("proxy host must be an IP address");
  }
  if (!loopback) return Error::msg("proxy host must be loopback");
  return ok();
}

// An optional "+", then decimal digits only, without overflow.
result<std::uint16_t> parse_port_text(std::string_view text) {
  // For example, "+8080" reads as 8080, while a lone "+" leaves nothing and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Error::msg("no digits in number");
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return Error::msg("invalid digit in number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check after each digit keeps the value at most 655359, so it never wraps; "65536" fails
    // on its last digit.
    if (value > 0xFFFF) return Error::msg("number too large for 16 bits");
  }
  return static_cast<std::uint16_t>(value);
}

result<void> validate_pac(const ProxyPac& pac) {
  const std::string_view text = pac.url;
  if (text.size() > max_pac_url_bytes)
    return Error::msg(fmt::format("PAC URL exceeds {} bytes", max_pac_url_bytes));
  if (text.find('\0') != std::string_view::npos) return Error::msg("PAC URL contains NUL");
  // A non-ASCII domain (other than full-width forms) fails here, where full IDNA processing
  // would reach one of the later rules; the request is refused either way.
  auto parsed = parse_url(text);
  if (!parsed) return std::move(parsed).error().context("invalid PAC URL");
  const Url& url = *parsed;

  if (url.scheme != "http") return Error::msg("PAC URL scheme must be http");
  if (!url.username.empty()) return Error::msg("PAC URL must not contain a username");
  if (!url.password.empty()) return Error::msg("PAC URL must not contain a password");
  if (url.query) return Error::msg("PAC URL must not contain a query");
  if (url.fragment) return Error::msg("PAC URL must not contain a fragment");
  // The path is compared as the parsed URL serialises it, not as it was written.
  if (serialize_url_path(url) != required_pac_path)
    return Error::msg(fmt::format("PAC URL path must be {}", required_pac_path));

  // The parser drops a port equal to the scheme's default, and an explicit port is required, so
  // the port is read from the text as the client wrote it.
  const std::size_t marker = text.find("://");
  // Without "://" the authority cannot be located in the raw text.
  if (marker == std::string_view::npos) return Error::msg("PAC URL must contain an authority");
  std::string_view authority = text.substr(marker + 3);
  // The authority ends at the first "/", "?" or "#"; when there is none, find_first_of gives npos
  // and the rest of the text is kept.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The raw authority is checked as well as the parsed username and password, so any "@" in it is
  // refused.
  if (authority.find('@') != std::string_view::npos)
    return Error::msg("PAC URL must not contain userinfo");
  std::optional<std::string_view> port_text;
  // Colons inside the brackets belong to the address, so the port starts only after "]:"; for
  // example, "[::1]:8080" gives "8080".
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::msg("invalid PAC URL IPv6 host");
    // The bounds test keeps the read after "]" inside the authority.
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port_text = authority.substr(close + 2);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    port_text = authority.substr(colon + 1);
  }
  if (!port_text || port_text->empty()) return Error::msg("PAC URL must contain an explicit port");
  auto port = parse_port_text(*port_text);
  // The digit error from parse_port_text is kept, with this rule added as its context.
  if (!port) return std::move(port).error().context("PAC URL port must be a u16");
  if (*port == 0) return Error::msg("PAC URL port must be nonzero");

  if (!url.host) return Error::msg("PAC URL must contain a host");
  const UrlHost& host = *url.host;
  // The limit is measured on the host as the URL code serialises it, not on the text as written.
  if (serialize_url_host(host).size() > max_pac_host_bytes)
    return Error::msg(fmt::format("PAC URL host exceeds {} bytes", max_pac_host_bytes));
  const bool loopback = (host.kind == UrlHostKind::ipv4 && host.ipv4 >> 24 == 127) ||
                        (host.kind == UrlHostKind::ipv6 && host.ipv6 == ipv6_loopback);
  if (!loopback) return Error::msg("PAC URL host must be a loopback IP address");
  return ok();
}

}  // namespace

result<void> validate_proxy_request(const MacosProxyConfig& config) {
  if (const auto* global = std::get_if<ProxyGlobal>(&config)) return validate_global(*global);
  if (const auto* pac = std::get_if<ProxyPac>(&config)) return validate_pac(*pac);
  return ok();
}

// Ignores its argument and fails every time with a plain message, not a service error code.
boost::asio::awaitable<result<void>> unsupported_macos_proxy(MacosProxyConfig /*config*/) {
  co_return Error::msg("macOS proxy configuration is unsupported on this platform");
}

// Carries only the validation error's message, under the InvalidProxyConfig code.
Error invalid_proxy_config_error(const Error& validation) {
  return Error::service(ServiceErrorCode::InvalidProxyConfig, validation.message());
}

Error owner_proxy_apply_error(const Error& apply) {
  // Unlike system_proxy_apply_error, this adds a prefix and formats the whole error in its {:#}
  // form rather than taking only its message.
  return Error::service(ServiceErrorCode::ProxyApplyFailed,
                        fmt::format("Failed to apply owner proxy: {:#}", apply));
}

Error system_proxy_apply_error(const Error& apply) {
  return Error::service(ServiceErrorCode::ProxyApplyFailed, apply.message());
}

}  // namespace tolm_quarn_service_ipc::core
