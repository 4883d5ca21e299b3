// A URL parser after the WHATWG URL Standard's basic URL parser, without a base URL and without
// state overrides: what the proxy checks need to see a PAC URL exactly as browsers and proxy
// clients will read it (`127.1` is 127.0.0.1, `\` is `/` for special schemes, tabs and newlines
// vanish, `%2e` segments are dot segments).
//
// Limits (everything else follows the standard):
//  - Domains of special URLs go through a reduced IDNA step: ASCII is lower-cased, full-width
//    ASCII (U+FF01..U+FF5E) and the full stops U+3002, U+FF0E, U+FF61 are mapped to their ASCII
//    forms, and any other non-ASCII code point that remains after percent-decoding makes the host
//    invalid (the parse fails with "non-ASCII domain names are not supported"). The full mapping
//    would accept most such domains (as xn-- labels), and its mapping of ignored or compatibility
//    code points (U+00AD, mathematical digits, ...) can even produce an IP address; this parser
//    refuses all of them instead. Hosts of non-special URLs are opaque and keep non-ASCII
//    percent-encoded, as the standard does.
//  - Labels that begin with "xn--" are checked for Punycode syntax only (and for decoding to a
//    non-empty label without C0 or C1 controls); the IDNA validity of the decoded label (its code
//    point table, NFC, joiner and bidi rules) is not checked, so a few A-labels that the full
//    algorithm refuses are kept.
//  Serialised ASCII domains are exact, so their length is exact too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core {

enum class UrlHostKind {
  domain,  // a special URL's host name, ASCII, lower-case
  opaque,  // a non-special URL's host, percent-encoded
  empty,   // the empty host ("file:///x", "foo://")
  ipv4,
  ipv6,
};

struct UrlHost {
  UrlHostKind kind = UrlHostKind::empty;
  std::string name;                       // domain and opaque hosts
  std::uint32_t ipv4 = 0;                 // ipv4
  std::array<std::uint16_t, 8> ipv6{};    // ipv6, most significant piece first

  friend bool operator==(const UrlHost&, const UrlHost&) = default;
};

struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username;
  std::string password;
  std::optional<UrlHost> host;
  std::optional<std::uint16_t> port;  // none also when it equals the scheme's default port
  bool has_opaque_path = false;
  std::string opaque_path;        // has_opaque_path
  std::vector<std::string> path;  // !has_opaque_path: the segments
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  friend bool operator==(const Url&, const Url&) = default;
};

// "http", "https", "ws", "wss", "ftp" and "file".
bool is_special_scheme(std::string_view scheme);

// Parses an absolute URL. The error is one sentence naming what is wrong.
result<Url> parse_url(std::string_view input);

// The host as it appears in the URL: a domain or opaque host as is, "1.2.3.4", "[::1]".
std::string serialize_url_host(const UrlHost& host);
// The path: the opaque path, or "/" before each segment.
std::string serialize_url_path(const Url& url);
// The whole URL (href).
std::string serialize_url(const Url& url);

}  // namespace tolm_quarn_service_ipc::core
