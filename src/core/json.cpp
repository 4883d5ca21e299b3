/*
 * Parses and writes the JSON text used by the service's records. Reader walks the input `in_` with
 * one position `pos_`. Each read_* or scan_* method either consumes one token or value, or stores
 * a message with line and column in `error_` and returns false; take_error then turns that message
 * into an Error. invalid_type describes the value that was found when another kind was expected,
 * and skip_value passes over whole values with an explicit stack. Writer appends to `out_`: a
 * stack of "has items" flags and an after-key flag decide where commas, newlines and indentation
 * go. format_float and unknown_variant_text build message text.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/debug_format.hpp"

namespace tolm_quarn_service_ipc::core::json {

namespace {

// Only the four JSON whitespace bytes count; form feed or vertical tab stop skip_ws and then fail
// as unexpected bytes.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex byte, which scan_hex4 reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `cp` must be at most 0x10FFFF and not a lone surrogate; scan_escape guarantees this. Example:
// U+00E9 becomes 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at `s[i]` (a byte >= 0x80), 0 when it is malformed,
// or -1 when the input ends inside it.
int utf8_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Leads 0x80 to 0xC1 (continuation bytes and overlong two-byte forms) and 0xF5 and above fall
  // through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Only the second byte is held to the narrowed range; later bytes only need the form 10xxxxxx.
  // Example: ED A0 80 fails because 0xA0 > 0x9F, which is the surrogate U+D800.
  for (int k = 1; k < len; ++k) {
    // A sequence cut off by the end of input gives -1, so the caller reports EOF rather than a bad
    // code point.
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return 0;
  }
  return len;
}

// The value of a number token that the grammar already accepted; nullopt when it is too large
// for a double. Tokens too small for one read as zero.
std::optional<double> number_value(std::string_view token) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc()) return value;
  // Out of range: decide between overflow and underflow from the decimal magnitude.
  const bool negative = token.front() == '-';
  std::string_view digits = negative ? token.substr(1) : token;
  const std::size_t e = digits.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = digits.substr(e + 1);
    const bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
    if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) {
      exp_text.remove_prefix(1);
    }
    for (char c : exp_text) {
      // The exponent is capped at 1e9 so that a long run of exponent digits cannot overflow the
      // long long.
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    if (exp_negative) exponent = -exponent;
    digits = digits.substr(0, e);
  }
  // Position of the first non-zero digit relative to the decimal point.
  const std::size_t point = std::min(digits.find('.'), digits.size());
  const std::size_t first = digits.find_first_of("123456789");
  long long magnitude = 0;
  if (first == std::string_view::npos) {
    magnitude = -1;
  } else if (first < point) {
    // Digits before the point: "123.4" gives point 3 and first 0, so magnitude 3, meaning the
    // value is 0.1234 × 10^3.
    magnitude = static_cast<long long>(point - first);
  } else {
    // Leading fractional zeros: "0.005" gives point 1 and first 4, so magnitude -2, meaning the
    // value is 0.5 × 10^-2.
    magnitude = -static_cast<long long>(first - point - 1);
  }
  // A total of zero or less means the value is below 1, so the failure was underflow and a signed
  // zero is returned. "1e-400" gives 1 - 400 ≤ 0 and reads as 0.0; "1e400" gives 401 and yields
  // nullopt.
  if (magnitude + exponent <= 0) return negative ? -0.0 : 0.0;
  return std::nullopt;
}

}  // namespace

std::string format_float(double value) {
  char buf[1100];
  // Fixed notation never uses an exponent; 1100 bytes hold the fixed text of any finite double,
  // from about 309 integer digits up to the many decimals of the smallest subnormal.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::string("NaN");
  // Integral values get a fraction so they read as floating point: 100.0 prints as "100.0", not
  // "100".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

namespace detail {

// Builds the message for a tag that matches no name. With the four CoreAvailability names it
// gives: unknown variant `x`, expected one of `ready`, `missing`, `rejected`, `digest_mismatch`.
std::string unknown_variant_text(std::string_view name, const std::string_view* names,
                                 std::size_t count) {
  std::string expected;
  if (count == 0) {
    expected = "no variants";
  } else if (count == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

}  // namespace detail

// ---- Reader ------------------------------------------------------------------------------

Error Reader::take_error() {
  // A failure that stored no message reads as EOF while parsing a value.
  return Error::msg(error_.empty() ? std::string("EOF while parsing a value") : std::move(error_));
}

bool Reader::fail_after(std::size_t end, std::string_view text) {
  end = std::min(end, in_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = fmt::format("{} at line {} column {}", text, line, end - line_start);
  return false;
}

bool Reader::fail_at(std::size_t pos, std::string_view text) {
  // Positions at or past the end are reported as lying just after the input.
  if (pos >= in_.size()) return fail_after(in_.size(), text);
  // Count the offending byte itself, on its own line.
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = fmt::format("{} at line {} column {}", text, line, pos + 1 - line_start);
  return false;
}

void Reader::skip_ws() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
}

int Reader::peek_value() {
  skip_ws();
  // The byte is returned as 0 to 255, so -1 stands only for the end of input.
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

// Takes one level from `budget_` before consuming an opening bracket. When that would reach zero,
// the level is given back and the error points at the bracket itself.
bool Reader::enter() {
  if (--budget_ == 0) {
    ++budget_;
    return fail_at(pos_, "recursion limit exceeded");
  }
  ++pos_;
  return true;
}

// Returns 1 with the key and `key_end` (just past its closing quote), 0 after consuming `}`, and
// -1 on error. A decoded key that held escapes lives in `scratch_`, so it is valid only until the
// next escaped string is scanned.
int Reader::next_key(bool first, std::string_view& key, std::size_t& key_end) {
  int c = peek_value();
  if (c == '}') {
    ++pos_;
    return 0;
  }
  // After a member a comma is required, and a `}` straight after that comma is a trailing comma;
  // with `first` an immediate `}` is an empty object.
  if (!first) {
    if (c < 0) return fail_eof("EOF while parsing an object"), -1;
    if (c != ',') return fail_at(pos_, "expected `,` or `}`"), -1;
    ++pos_;
    c = peek_value();
    if (c == '}') return fail_at(pos_, "trailing comma"), -1;
    if (c < 0) return fail_eof("EOF while parsing a value"), -1;
  } else if (c < 0) {
    return fail_eof("EOF while parsing an object"), -1;
  }
  if (c != '"') return fail_at(pos_, "key must be a string"), -1;
  if (!scan_string(key, true)) return -1;
  key_end = pos_;
  return 1;
}

bool Reader::colon() {
  const int c = peek_value();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return fail_eof("EOF while parsing an object");
  return fail_at(pos_, "expected `:`");
}

// Same return convention as next_key. For the first element it only checks that something follows,
// and leaves the element itself to the caller.
int Reader::next_element(bool first) {
  int c = peek_value();
  if (c == ']') {
    ++pos_;
    return 0;
  }
  if (c < 0) return fail_eof("EOF while parsing a list"), -1;
  if (first) return 1;
  if (c != ',') return fail_at(pos_, "expected `,` or `]`"), -1;
  ++pos_;
  c = peek_value();
  if (c == ']') return fail_at(pos_, "trailing comma"), -1;
  if (c < 0) return fail_eof("EOF while parsing a value"), -1;
  return 1;
}

// Used after the last element of a fixed-length array. A `]` closes it; a comma followed by
// anything other than `]` means too many elements and reports trailing characters.
bool Reader::end_fixed_array() {
  int c = peek_value();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c < 0) return fail_eof("EOF while parsing a list");
  if (c != ',') return fail_at(pos_, "expected `,` or `]`");
  ++pos_;
  c = peek_value();
  if (c == ']') return fail_at(pos_, "trailing comma");
  if (c < 0) return fail_eof("EOF while parsing a value");
  return fail_at(pos_, "trailing characters");
}

bool Reader::finish() {
  skip_ws();
  // Only whitespace may follow the top-level value.
  if (pos_ < in_.size()) return fail_at(pos_, "trailing characters");
  return true;
}

// At the opening quote. On success the position is just past the closing quote and `out` holds
// the decoded text: a view of the input when there were no escapes, else of scratch_. Without
// `decode` only the syntax is checked.
bool Reader::scan_string(std::string_view& out, bool decode) {
  ++pos_;
  const std::size_t start = pos_;
  std::size_t segment = pos_;
  bool escaped = false;
  for (;;) {
    // Runs over plain ASCII quickly and stops at the quote, a backslash, a control byte or a byte
    // of a UTF-8 sequence.
    while (pos_ < in_.size()) {
      const auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    if (pos_ >= in_.size()) return fail_eof("EOF while parsing a string");
    const auto b = static_cast<unsigned char>(in_[pos_]);
    if (b == '"') {
      if (!escaped) {
        // Without escapes the result is a view straight into the input, with no copy.
        out = in_.substr(start, pos_ - start);
      } else {
        // The text after the last escape still has to be appended to the decoded text.
        if (decode) scratch_.append(in_.substr(segment, pos_ - segment));
        out = scratch_;
      }
      ++pos_;
      return true;
    }
    if (b == '\\') {
      if (decode) {
        // The first escape of a string clears what an earlier string left in `scratch_`; later
        // escapes keep appending to it.
        if (!escaped) scratch_.clear();
        scratch_.append(in_.substr(segment, pos_ - segment));
      }
      escaped = true;
      ++pos_;
      if (!scan_escape(decode)) return false;
      segment = pos_;
      continue;
    }
    if (b < 0x20) {
      return fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Bytes 0x80 and above must form well-formed UTF-8, so decoded text is always valid UTF-8.
    const int len = utf8_length(in_, pos_);
    if (len < 0) return fail_eof("EOF while parsing a string");
    if (len == 0) return fail_at(pos_, "invalid unicode code point");
    pos_ += static_cast<std::size_t>(len);
  }
}

// Four hexadecimal digits of a \u escape.
bool Reader::scan_hex4(std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= in_.size()) return fail_eof("EOF while parsing a string");
    const int v = hex_value(in_[pos_]);
    if (v < 0) return fail_at(pos_, "invalid escape");
    // The hex digits are read most significant first: "00e9" gives 0xE9.
    out = (out << 4) | static_cast<std::uint32_t>(v);
    ++pos_;
  }
  return true;
}

// Just past the backslash.
bool Reader::scan_escape(bool decode) {
  if (pos_ >= in_.size()) return fail_eof("EOF while parsing a string");
  const char c = in_[pos_];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return fail_at(pos_, "invalid escape");
  }
  ++pos_;
  if (c != 'u') {
    if (decode) scratch_ += plain;
    return true;
  }
  std::uint32_t cp = 0;
  if (!scan_hex4(cp)) return false;
  // A trailing surrogate that is not preceded by a leading one is rejected, and the error points
  // at its last hex digit.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (pos_ >= in_.size()) return fail_eof("EOF while parsing a string");
      if (in_[pos_] != expected) return fail_at(pos_, "unexpected end of hex escape");
      ++pos_;
    }
    std::uint32_t low = 0;
    if (!scan_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (decode) append_utf8(scratch_, cp);
  return true;
}

// At the first letter of true, false or null.
bool Reader::scan_literal(std::string_view word) {
  // Fails at the first byte that differs: "nulx" reports expected ident at the x, while "nul" at
  // the end of input reports EOF.
  for (char expected : word) {
    if (pos_ >= in_.size()) return fail_eof("EOF while parsing a value");
    if (in_[pos_] != expected) return fail_at(pos_, "expected ident");
    ++pos_;
  }
  return true;
}

// At "-" or a digit; checks the number grammar and leaves the position after the token.
bool Reader::scan_number(bool& negative, bool& integer) {
  // Requires that `in_[pos_]` exists and is '-' or a digit. The grammar is: an optional minus, an
  // integer part without leading zeros, an optional fraction and an optional signed exponent, each
  // with at least one digit. `integer` stays true only when there is neither a fraction nor an
  // exponent.
  negative = false;
  integer = true;
  if (in_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digits = [&](bool leading) -> bool {
    if (pos_ >= in_.size()) return fail_eof("EOF while parsing a value");
    if (!is_digit(in_[pos_])) return fail_at(pos_, "invalid number");
    if (leading && in_[pos_] == '0') {
      ++pos_;
      // A leading zero may not be followed by another digit, so "01" fails at the 1.
      if (pos_ < in_.size() && is_digit(in_[pos_])) return fail_at(pos_, "invalid number");
      return true;
    }
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    return true;
  };
  if (!digits(true)) return false;
  if (pos_ < in_.size() && in_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (!digits(false)) return false;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digits(false)) return false;
  }
  return true;
}

bool Reader::read_string(std::string& out) {
  const int c = peek_value();
  if (c != '"') return c < 0 ? fail_eof("EOF while parsing a value") : invalid_type("a string");
  std::string_view text;
  if (!scan_string(text, true)) return false;
  // The text is copied because the view may point into `scratch_`.
  out.assign(text);
  return true;
}

bool Reader::read_string_view(std::string_view& out, std::size_t& start) {
  const int c = peek_value();
  if (c != '"') return c < 0 ? fail_eof("EOF while parsing a value") : invalid_type("a string");
  // `start` is the position of the opening quote, so the caller can later report errors at the
  // string.
  start = pos_;
  return scan_string(out, true);
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view width) {
  const int c = peek_value();
  if (c < 0) return fail_eof("EOF while parsing a value");
  if (c != '-' && !is_digit(static_cast<char>(c))) return invalid_type(width);
  const std::size_t start = pos_;
  bool negative = false, integer = false;
  if (!scan_number(negative, integer)) return false;
  if (integer) {
    const std::size_t first = start + (negative ? 1 : 0);
    const std::string_view digits = in_.substr(first, pos_ - first);
    std::uint64_t magnitude = 0;
    // Magnitudes above 2^64-1 fail with out_of_range and fall through to invalid_type, which
    // describes them as floats.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    if (ec == std::errc() && !negative) {
      if (magnitude <= max) {
        out = magnitude;
        return true;
      }
      // A value above the width's maximum is reported by value: "300" with max 255 gives invalid
      // value: integer `300`, expected u8 (when `width` is "u8").
      return fail_at(start, fmt::format("invalid value: integer `{}`, expected {}", magnitude, width));
    }
    // -1 ... -9223372036854775808 are negative integers; -0 and anything below are floats.
    if (ec == std::errc() && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      return fail_at(start,
                     fmt::format("invalid value: integer `-{}`, expected {}", magnitude, width));
    }
  }
  // Rewinds so that invalid_type rescans the token and describes it; for example "1.5" gives
  // invalid type: floating point `1.5`.
  pos_ = start;
  return invalid_type(width);
}

bool Reader::read_unsigned128(uint128& out, std::string_view width) {
  const int c = peek_value();
  if (c < 0) return fail_eof("EOF while parsing a value");
  if (c != '-' && !is_digit(static_cast<char>(c))) return invalid_type(width);
  const std::size_t start = pos_;
  bool negative = false, integer = false;
  if (!scan_number(negative, integer)) return false;
  if (integer && !negative) {
    const uint128 max = ~uint128(0);
    uint128 value = 0;
    bool overflow = false;
    for (std::size_t i = start; i < pos_ && !overflow; ++i) {
      const unsigned digit = static_cast<unsigned>(in_[i] - '0');
      // value * 10 + digit stays within max exactly when value ≤ (max - digit) / 10, so the test
      // runs before the multiplication could wrap.
      if (value > (max - digit) / 10) {
        overflow = true;
      } else {
        value = value * 10 + digit;
      }
    }
    if (!overflow) {
      out = value;
      return true;
    }
  }
  // Negative integers beyond -2^63, and 128-bit overflows, fall through and are reported as
  // floats.
  if (integer && negative) {
    // The same negative integers as read_unsigned reports by value.
    const std::string_view digits = in_.substr(start + 1, pos_ - start - 1);
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    if (ec == std::errc() && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      return fail_at(start,
                     fmt::format("invalid value: integer `-{}`, expected {}", magnitude, width));
    }
  }
  pos_ = start;
  return invalid_type(width);
}

bool Reader::read_bool(bool& out) {
  const int c = peek_value();
  if (c == 't') {
    if (!scan_literal("true")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    if (!scan_literal("false")) return false;
    out = false;
    return true;
  }
  return c < 0 ? fail_eof("EOF while parsing a value") : invalid_type("a boolean");
}

bool Reader::read_unit() {
  const int c = peek_value();
  if (c == 'n') return scan_literal("null");
  return c < 0 ? fail_eof("EOF while parsing a value") : invalid_type("unit");
}

bool Reader::read_null(bool& is_null) {
  const int c = peek_value();
  // On "null" it consumes the literal; otherwise the position is left at the value so that the
  // caller can read it.
  is_null = c == 'n';
  if (c < 0) return fail_eof("EOF while parsing a value");
  return is_null ? scan_literal("null") : true;
}

bool Reader::invalid_type(std::string_view expecting) {
  const int c = peek_value();
  if (c < 0) return fail_eof("EOF while parsing a value");
  const std::size_t start = pos_;
  std::string found;
  switch (c) {
    case 'n':
      if (!scan_literal("null")) return false;
      found = "null";
      break;
    case 't':
    case 'f':
      if (!scan_literal(c == 't' ? "true" : "false")) return false;
      found = fmt::format("boolean `{}`", c == 't' ? "true" : "false");
      break;
    case '"': {
      std::string_view text;
      if (!scan_string(text, true)) return false;
      found = "string " + debug_quote(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) return fail_at(pos_, "expected value");
      bool negative = false, integer = false;
      if (!scan_number(negative, integer)) return false;
      const std::string_view token = in_.substr(start, pos_ - start);
      if (integer) {
        // Integers within the 64-bit ranges are integers; -0 and larger ones are floats.
        std::uint64_t magnitude = 0;
        const auto [ptr, ec] =
            std::from_chars(token.data() + (negative ? 1 : 0), token.data() + token.size(), magnitude);
        (void)ptr;
        if (ec == std::errc() && !negative) {
          found = fmt::format("integer `{}`", magnitude);
          break;
        }
        if (ec == std::errc() && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          found = fmt::format("integer `-{}`", magnitude);
          break;
        }
      }
      const auto value = number_value(token);
      // A number too large for a double cannot be described, so it is reported on its own.
      if (!value) return fail_at(start, "number out of range");
      found = fmt::format("floating point `{}`", format_float(*value));
    }
  }
  return fail_at(start, fmt::format("invalid type: {}, expected {}", found, expecting));
}

bool Reader::skip_value() {
  // Open containers, innermost last: '[' or '{'.
  skip_stack_.clear();
  for (;;) {
    // A value is due.
    int c = peek_value();
    if (c < 0) return fail_eof("EOF while parsing a value");
    switch (c) {
      // A non-empty object has its first key and colon consumed here, so the loop goes on to read
      // that member's value.
      case '{':
        ++pos_;
        c = peek_value();
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c < 0) return fail_eof("EOF while parsing an object");
        if (c != '"') return fail_at(pos_, "key must be a string");
        {
          std::string_view ignored;
          // Keys are only syntax-checked, not decoded, because they are discarded.
          if (!scan_string(ignored, false) || !colon()) return false;
        }
        skip_stack_.push_back('{');
        continue;
      case '[':
        ++pos_;
        c = peek_value();
        if (c == ']') {
          ++pos_;
          break;
        }
        if (c < 0) return fail_eof("EOF while parsing a list");
        skip_stack_.push_back('[');
        continue;
      case '"': {
        std::string_view ignored;
        if (!scan_string(ignored, false)) return false;
        break;
      }
      case 'n':
        if (!scan_literal("null")) return false;
        break;
      case 't':
        if (!scan_literal("true")) return false;
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        break;
      default: {
        if (c != '-' && !is_digit(static_cast<char>(c))) return fail_at(pos_, "expected value");
        bool negative = false, integer = false;
        if (!scan_number(negative, integer)) return false;
      }
    }
    // A value ended: close containers until one expects a further member.
    for (;;) {
      if (skip_stack_.empty()) return true;
      if (skip_stack_.back() == '[') {
        const int next = next_element(false);
        if (next < 0) return false;
        if (next == 0) {
          skip_stack_.pop_back();
          continue;
        }
        break;
      }
      std::string_view ignored;
      std::size_t key_end = 0;
      const int next = next_key(false, ignored, key_end);
      if (next < 0) return false;
      if (next == 0) {
        skip_stack_.pop_back();
        continue;
      }
      // A further key was read, so its colon must follow before the next value is due.
      if (!colon()) return false;
      break;
    }
  }
}

// ---- Writer ------------------------------------------------------------------------------

void Writer::newline_indent(std::size_t level) {
  // Indents two spaces for each nesting level.
  out_ += '\n';
  out_.append(level * 2, ' ');
}

void Writer::before_value() {
  // A value right after a key needs no separator, because key has already written one.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container, so it needs no separator.
  if (has_items_.empty()) return;
  // An array element.
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::pretty) newline_indent(has_items_.size());
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  // The new flag is false: the container has no items yet.
  has_items_.push_back(false);
}

void Writer::close(char bracket) {
  const bool any = has_items_.back();
  has_items_.pop_back();
  // Only a container that had items puts its closing bracket on a new line, so empty ones stay
  // "[]" and "{}".
  if (any && style_ == Style::pretty) newline_indent(has_items_.size());
  out_ += bracket;
}

void Writer::key(std::string_view name) {
  // Writes a comma before every key but the first. Compact output gives {"a":1,"b":2}; pretty
  // output puts each key on its own line, indented to the current depth.
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::pretty) newline_indent(has_items_.size());
  quoted(name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  quoted(text);
}

void Writer::quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t segment = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Only the quote, the backslash and bytes below 0x20 are escaped; bytes from 0x80 up pass
    // through, so UTF-8 text is kept as it is.
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    // The unescaped run before the escaped byte is flushed first.
    out_.append(text.substr(segment, i - segment));
    segment = i + 1;
    switch (b) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += hex[b >> 4];
        out_ += hex[b & 0xF];
    }
  }
  out_.append(text.substr(segment));
  out_ += '"';
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  // The largest 64-bit value has 20 digits, so 24 bytes always hold it.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::unsigned_integer128(uint128 value) {
  before_value();
  char buf[40];  // 2^128 - 1 has 39 digits
  char* begin = buf + sizeof buf;
  // Digits are written backwards from the end of the buffer; the do-while makes a value of 0 still
  // write "0".
  do {
    *--begin = static_cast<char>('0' + static_cast<unsigned>(value % 10));
    value /= 10;
  } while (value != 0);
  out_.append(begin, buf + sizeof buf);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

}  // namespace tolm_quarn_service_ipc::core::json
