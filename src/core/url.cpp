/*
 * Parses an absolute URL string into a Url without a base URL, following the URL Standard's state
 * machine, and writes a Url back out as text. parse_url first cleans the input with prepare_input,
 * then walks it byte by byte. A State value and a shared buffer carry partial text between states,
 * and the string is followed by one extra end-of-input step. Hosts are handed to parse_host, which
 * sends them to the IPv6, opaque, domain or IPv4 parsers. Relative input is rejected, and the
 * domain step accepts only ASCII names after mapping full-width forms. The serialize functions
 * rebuild the text from the parsed fields.
 */
#include "core/url.hpp"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

namespace tolm_quarn_service_ipc::core {
namespace {

// Sentinel for reading past the end. Bytes are read as unsigned char (0..255), so -1 never
// collides with a real byte.
constexpr int eof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Precondition: is_hex(c). Letters are lowercased first, so 'B' and 'b' both give 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return to_lower(static_cast<char>(c)) - 'a' + 10;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// Percent-encode sets. Every byte of a non-ASCII character is above 0x7E, so encoding the bytes
// of valid UTF-8 one by one is the same as encoding its code points.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// The sets nest: the C0 control set is inside the fragment and query sets, the query set is inside
// the special-query and path sets, and the path set is inside the userinfo set.
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// Appends the byte unchanged, or as '%' and two uppercase hex digits when in_set selects it. A
// space (0x20) becomes "%20".
template <class InSet>
void percent_encode(std::string& out, unsigned char c, InSet in_set) {
  if (!in_set(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0xF]);
}

// Bytes rejected in every kind of host, opaque hosts included.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Domains are checked after percent decoding. Any '%' still present (a malformed escape, or a
// decoded "%25") is therefore rejected, along with every C0 control and DEL.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Writes one code point as 1 to 4 UTF-8 bytes. U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes UTF-8 the way the Encoding Standard's decoder does: each maximal invalid subpart
// becomes U+FFFD. The parser's input and percent-decoded hosts go through it, so everything
// after it may assume valid UTF-8.
std::vector<char32_t> decode_utf8(std::string_view in) {
  std::vector<char32_t> out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    char32_t cp = 0;
    // 0xC0 and 0xC1 would only encode ASCII in two bytes, and 0xF5 and above would go past
    // U+10FFFF. Both fall to the else branch and give a single U+FFFD.
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // Narrowing the range of the first continuation byte rejects overlong three-byte forms
      // (after E0) and the surrogates U+D800..U+DFFF (after ED).
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
      needed = 2;
      cp = b & 0xF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      // After F0 the range rejects overlong four-byte forms. After F4 it caps the result at
      // U+10FFFF.
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
      needed = 3;
      cp = b & 0x7;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < needed; ++k, ++j) {
      // Past the end, n is only a placeholder; the test on j below treats a missing byte as a
      // truncated sequence.
      const unsigned char n = j < in.size() ? static_cast<unsigned char>(in[j]) : 0;
      if (j >= in.size() || n < lower || n > upper) {
        complete = false;
        break;
      }
      // Only the first continuation byte has a narrowed range; the later ones always take
      // 0x80..0xBF.
      lower = 0x80;
      upper = 0xBF;
      cp = (cp << 6) | (n & 0x3F);
    }
    out.push_back(complete ? cp : 0xFFFD);
    // For "\xE2\x82A", E2 needs two continuation bytes, 82 passes, and 'A' fails. The output is
    // U+FFFD, and j is left on 'A', so 'A' is decoded next.
    i = j;  // an offending byte is not consumed: it starts the next character
  }
  return out;
}

std::string encode_utf8(const std::vector<char32_t>& cps) {
  std::string out;
  // The code point count is a lower bound on the byte count.
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' becomes a byte only when two hex digits follow it. "%41" gives 'A', while "%4" and
    // "%zz" are copied through unchanged.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---- IPv4 -----------------------------------------------------------------------------------

// Values above this cannot be part of an address; saturating keeps long digit runs harmless.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 40;

// The standard's IPv4 number: decimal, "0x" hexadecimal or "0" octal; empty after the prefix is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves an empty string, and the loop then yields 0. A lone "0" stays decimal.
  // "010" is octal 8, and "08" fails because 8 is not an octal digit.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    int digit;
    if (radix == 16 && is_hex(ch)) {
      digit = hex_value(ch);
    } else if (is_digit(ch) && ch - '0' < radix) {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    // Any value this large already fails the range checks in parse_ipv4. value*radix stays below
    // 2^44, so uint64 never overflows.
    value = std::min(value * radix + digit, ipv4_number_cap);
  }
  return value;
}

// Always returns at least one part. "a..b" gives "a", "", "b", and a trailing dot gives a trailing
// empty part.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // An all-digit last label counts even when parse_ipv4 will then reject it. For example, "foo.09"
  // is sent to IPv4 parsing and fails, because "09" is invalid octal.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char ch) { return is_digit(ch); }))
    return true;
  // Otherwise only a label that is a whole hex or octal number counts, e.g. "example.0x1f".
  return parse_ipv4_number(last).has_value();
}

result<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  // Drops one trailing empty part, matching ends_in_a_number. An empty inner part such as the
  // middle of "1..2" fails parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error::msg("IPv4 address has more than four parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Error::msg("invalid IPv4 address part");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error::msg("IPv4 address part exceeds 255");
  }
  // With n parts, the last one fills the remaining 5-n bytes. For "127.1", the limit is 1<<24, and
  // the address is (127<<24) + 1, which is 127.0.0.1.
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return Error::msg("IPv4 address out of range");
  std::uint64_t ipv4 = numbers.back();
  // Part i (all but the last) goes into byte 3-i, counting from the most significant byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// ---- IPv6 -----------------------------------------------------------------------------------

result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  // compress records the piece index where "::" appeared. The pieces parsed after it are moved to
  // the end once parsing finishes.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : eof;
  };
  const auto invalid = [] { return Error::msg("invalid IPv6 address"); };

  // A leading colon must be doubled; a single leading ':' is rejected.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != eof) {
    if (piece_index == 8) return invalid();
    // A colon at the start of a piece is the second colon of "::", because the previous piece
    // already consumed one. A second "::" is rejected.
    if (at(p) == ':') {
      if (compress != -1) return invalid();
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits are read. A fifth digit is then neither '.', ':' nor end of input,
    // so the address is rejected.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // An embedded dotted IPv4 tail. The hex digits just read are rewound, and the tail needs
    // pieces 6 and 7 to be free.
    if (at(p) == '.') {
      if (length == 0) return invalid();
      p -= length;
      if (piece_index > 6) return invalid();
      int numbers_seen = 0;
      while (at(p) != eof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid();
          }
        }
        if (!is_digit(at(p))) return invalid();
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          // A dotted number may not have a leading zero. "01" reaches ipv4_piece == 0 with a
          // further digit and fails.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return invalid();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid();
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid();
      break;
    } else if (at(p) == ':') {
      ++p;
      // A trailing single ':' is rejected. In "1::" the second colon is not end of input, so the
      // string is accepted.
      if (at(p) == eof) return invalid();
    } else if (at(p) != eof) {
      return invalid();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // For "1::2", the pieces end as [1,2,0,...], with compress = 1 and piece_index = 2. One swap
    // moves the 2 into slot 7, giving [1,0,0,0,0,0,0,2].
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid();
  }
  return address;
}

// Starting best at 1 means only runs of two or more zero pieces are compressed. When runs tie, the
// strict > keeps the first.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of at least two zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // In the middle, the previous piece has already written its ':', so one more gives "::".
      // [1,0,0,0,0,0,0,2] becomes "1::2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // Lowercase hex without leading zeros, as the standard serializer writes it.
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

// ---- Domains --------------------------------------------------------------------------------

// RFC 3492 decoding of what follows "xn--"; only syntax and the code point range are checked.
// The checks do not depend on where each code point lands, so the decoder only counts them
// (inserting them would cost quadratic time on a long label).
bool punycode_decodes(std::string_view s) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  constexpr std::uint32_t max = 0x7FFFFFFF;
  const auto is_control = [](std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); };
  std::uint32_t length = 0;
  std::size_t in = 0;
  // The text before the last '-' is the run of basic code points, which are already ASCII here. It
  // counts toward the output length, and decoding starts after the delimiter.
  if (const std::size_t delim = s.rfind('-'); delim != std::string_view::npos) {
    for (std::size_t k = 0; k < delim; ++k) {
      if (is_control(static_cast<unsigned char>(s[k]))) return false;
    }
    length = static_cast<std::uint32_t>(delim);
    in = delim + 1;
  }
  // The RFC's initial state: n = 128, i = 0, bias = 72.
  std::uint32_t n = 128, i = 0, bias = 72;
  while (in < s.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    // Reads one variable-length integer. The weight w grows by (base - t) per digit, and a digit
    // below the threshold t ends the integer.
    for (std::uint32_t k = base;; k += base) {
      if (in >= s.size()) return false;
      const char ch = s[in++];
      std::uint32_t digit;
      if (ch >= 'a' && ch <= 'z') {
        digit = static_cast<std::uint32_t>(ch - 'a');
      } else if (ch >= '0' && ch <= '9') {
        digit = static_cast<std::uint32_t>(ch - '0' + 26);
      } else {
        return false;
      }
      // Both this test and the one on w keep i and w within 0x7FFFFFFF instead of letting them
      // wrap.
      if (digit > (max - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      if (w > max / (base - t)) return false;
      w *= base - t;
    }
    // The number of positions where the next code point could be inserted.
    const std::uint32_t points = length + 1;
    // Bias adaptation.
    std::uint32_t delta = old_i == 0 ? (i - old_i) / damp : (i - old_i) / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + (((base - tmin + 1) * delta) / (delta + skew));
    // n grows by i / points; this test keeps it below 0x7FFFFFFF.
    if (i / points > max - n) return false;
    n += i / points;
    i %= points;
    // Rejects decoded code points outside Unicode, surrogates, and C0/C1 controls.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || is_control(n)) return false;
    ++length;
    ++i;
  }
  // An empty decode fails. "xn--" alone gives length 0, while "xn--abc-" gives length 3 and
  // passes.
  return length > 0;
}

// The reduced IDNA step described in the header: exact for ASCII domains.
result<std::string> domain_to_ascii(std::string_view domain_utf8) {
  std::string ascii;
  ascii.reserve(domain_utf8.size());
  for (char32_t cp : decode_utf8(domain_utf8)) {
    // U+FF01..U+FF5E map to '!'..'~'. The ideographic and full-width stops on the next line become
    // '.'.
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;  // full-width ASCII
    if (cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) cp = '.';
    // Any other non-ASCII code point is rejected instead of being converted to Punycode.
    if (cp >= 0x80) return Error::msg("non-ASCII domain names are not supported");
    ascii.push_back(to_lower(static_cast<char>(cp)));
  }
  for (std::string_view label : split_on_dots(ascii)) {
    // Only labels that already start with "xn--" are checked; their Punycode must decode.
    if (label.size() >= 4 && label.substr(0, 4) == "xn--" && !punycode_decodes(label.substr(4)))
      return Error::msg(fmt::format("invalid Punycode label {}", label));
  }
  if (ascii.empty()) return Error::msg("empty host");
  for (char ch : ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch)))
      return Error::msg("host contains a forbidden character");
  }
  return ascii;
}

result<UrlHost> parse_opaque_host(std::string_view input) {
  std::string encoded;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' is not forbidden here and passes through. Controls and non-ASCII bytes are
    // percent-encoded.
    if (is_forbidden_host_code_point(c)) return Error::msg("host contains a forbidden character");
    percent_encode(encoded, c, in_c0_control_set);
  }
  // Empty input gives a default-constructed UrlHost, not an opaque host with an empty name.
  if (encoded.empty()) return UrlHost{};
  return UrlHost{.kind = UrlHostKind::opaque, .name = std::move(encoded)};
}

result<UrlHost> parse_host(std::string_view input, bool is_opaque) {
  // Brackets mean IPv6 whether or not the host is opaque. A lone "[" fails the size check.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Error::msg("unclosed IPv6 address");
    ORVI_TRY(auto address, parse_ipv6(input.substr(1, input.size() - 2)));
    UrlHost host;
    host.kind = UrlHostKind::ipv6;
    host.ipv6 = address;
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);
  ORVI_TRY(std::string ascii, domain_to_ascii(percent_decode(input)));
  if (ends_in_a_number(ascii)) {
    ORVI_TRY(std::uint32_t address, parse_ipv4(ascii));
    UrlHost host;
    host.kind = UrlHostKind::ipv4;
    host.ipv4 = address;
    return host;
  }
  return UrlHost{.kind = UrlHostKind::domain, .name = std::move(ascii)};
}

// ---- The state machine ----------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0]))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

// Valid UTF-8, without leading and trailing C0 controls and spaces, without tabs and newlines.
std::string prepare_input(std::string_view raw) {
  // Re-encoding turns each invalid byte sequence into U+FFFD. Every byte of a multi-byte character
  // is at least 0x80, so the trimming below only removes ASCII.
  const std::string valid = encode_utf8(decode_utf8(raw));
  std::string_view view = valid;
  while (!view.empty() && static_cast<unsigned char>(view.front()) <= 0x20) view.remove_prefix(1);
  while (!view.empty() && static_cast<unsigned char>(view.back()) <= 0x20) view.remove_suffix(1);
  std::string out;
  out.reserve(view.size());
  for (char ch : view) {
    // Tabs and newlines are removed anywhere in the string, not only at the ends.
    if (ch != '\t' && ch != '\n' && ch != '\r') out.push_back(ch);
  }
  return out;
}

// No relative or special-relative states exist, because there is no base URL to resolve against.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

result<Url> parse_url(std::string_view raw) {
  const std::string input = prepare_input(raw);
  const auto len = static_cast<std::ptrdiff_t>(input.size());

  Url url;
  bool special = false;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  State state = State::scheme_start;

  // The loop makes one extra pass with c == eof at p == len. A state that does --p makes the next
  // state read the same character again, and this can include eof.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < len ? static_cast<unsigned char>(input[p]) : eof;
    // Looks at the text after the current character.
    const auto remaining_starts_with = [&](std::string_view s) {
      return p + 1 <= len && std::string_view(input).substr(p + 1).starts_with(s);
    };
    // A backslash acts as a slash only in special schemes.
    const bool slash_like = c == '/' || (special && c == '\\');

    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          // no_scheme rejects the input on its next pass.
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with("/")) {
            state = State::path_or_authority;
            ++p;
          } else {
            // A non-special scheme without a slash, e.g. "mailto:x", keeps the rest as one opaque
            // string.
            url.has_opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // With p = -1, the increment restarts at 0. Input such as "ab/cd", with no valid scheme,
          // is then rejected as relative.
          p = -1;
        }
        break;

      case State::no_scheme:
        // Without a base URL nothing relative can be resolved.
        return Error::msg("relative URL without a base");

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with("/")) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ':' splits the user from the password. Later colons are encoded into
            // the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(ch), in_userinfo_set);
          }
          buffer.clear();
        } else if (c == eof || slash_like || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return Error::msg("missing host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Colons inside brackets belong to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Error::msg("missing host");
          ORVI_TRY(UrlHost host, parse_host(buffer, !special));
          url.host = std::move(host);
          buffer.clear();
          state = State::port;
        } else if (c == eof || slash_like || c == '?' || c == '#') {
          --p;
          if (special && buffer.empty()) return Error::msg("missing host");
          ORVI_TRY(UrlHost host, parse_host(buffer, !special));
          url.host = std::move(host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == eof || slash_like || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char ch : buffer) {
              // Checking after each digit rejects "65536" at its last digit, however long the
              // digit run is.
              port = port * 10 + static_cast<std::uint32_t>(ch - '0');
              if (port > 0xFFFF) return Error::msg("port out of range");
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return Error::msg("invalid port");
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = UrlHost{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, not a host; the buffer
            // carries it into the path state.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = UrlHost{};
            state = State::path_start;
          } else {
            // File hosts are never opaque, and "localhost" is stored as an empty host.
            ORVI_TRY(UrlHost host, parse_host(buffer, false));
            if (host.kind == UrlHostKind::domain && host.name == "localhost") host = UrlHost{};
            url.host = std::move(host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        // A special path takes in one leading slash or backslash. For a non-special URL at end of
        // input the path stays empty.
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == eof || slash_like || c == '?' || c == '#') {
          if (is_double_dot_segment(buffer)) {
            shorten_path(url);
            if (!slash_like) url.path.emplace_back();
          } else if (is_single_dot_segment(buffer)) {
            if (!slash_like) url.path.emplace_back();
          } else {
            // Only the first segment of a file path is normalized, so "C|" becomes "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          // The buffer holds the encoded form. '%' is not encoded, so the dot-segment tests above
          // must also match literal "%2e".
          percent_encode(buffer, static_cast<unsigned char>(c), in_path_set);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != eof) {
          percent_encode(url.opaque_path, static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;

      case State::query:
        if (c == '#' || c == eof) {
          // The raw query is encoded only once it ends. A special scheme also encodes '\''.
          for (char ch : buffer) {
            const auto b = static_cast<unsigned char>(ch);
            if (special) {
              percent_encode(*url.query, b, in_special_query_set);
            } else {
              percent_encode(*url.query, b, in_query_set);
            }
          }
          buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::fragment:
        if (c != eof) percent_encode(*url.fragment, static_cast<unsigned char>(c), in_fragment_set);
        break;
    }
    // Breaking only once p is still at or past the end lets a state that rewound at eof hand it to
    // the next state.
    if (p >= len) break;
  }
  return url;
}

std::string serialize_url_host(const UrlHost& host) {
  switch (host.kind) {
    case UrlHostKind::ipv4:
      return fmt::format("{}.{}.{}.{}", host.ipv4 >> 24, (host.ipv4 >> 16) & 0xFF,
                         (host.ipv4 >> 8) & 0xFF, host.ipv4 & 0xFF);
    case UrlHostKind::ipv6:
      return "[" + serialize_ipv6(host.ipv6) + "]";
    case UrlHostKind::empty:
      return {};
    case UrlHostKind::domain:
    case UrlHostKind::opaque:
      break;
  }
  return host.name;
}

std::string serialize_url_path(const Url& url) {
  // An opaque path is written back as stored, without leading slashes.
  if (url.has_opaque_path) return url.opaque_path;
  std::string out;
  for (const auto& segment : url.path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string serialize_url(const Url& url) {
  std::string out = url.scheme + ":";
  // A present host, even an empty one, writes "//".
  if (url.host) {
    out += "//";
    // Userinfo is written only when the username or password is non-empty. The ':' appears only
    // with a password.
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out.push_back('@');
    }
    out += serialize_url_host(*url.host);
    // Default ports were dropped during parsing, so any port stored here is written.
    if (url.port) out += fmt::format(":{}", *url.port);
  } else if (!url.has_opaque_path && url.path.size() > 1 && url.path[0].empty()) {
    // Without it "foo:/.//x" would read back with "x" as its host.
    out += "/.";
  }
  out += serialize_url_path(url);
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace tolm_quarn_service_ipc::core
