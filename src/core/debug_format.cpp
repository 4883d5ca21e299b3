/*
 * Turns texts, durations, optionals and records into their debug spelling as plain strings.
 * debug_quote walks the text one UTF-8 sequence at a time and escapes what is not printable.
 * debug_duration picks the largest fitting unit and trims the fraction. DebugStruct and DebugList
 * append parts already in debug form to one buffer, which finish moves out.
 */
#include "core/debug_format.hpp"

#include <fmt/format.h>

namespace tolm_quarn_service_ipc {

namespace {

// Length of the valid UTF-8 sequence at `s[i]` and its code point, or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A lead byte whose sequence would run past the end is invalid, so only that byte gets escaped
  // and the scan goes on at the next one.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates: C0 80 decodes to 0, below the
  // minimum 0x80, so it is invalid, while C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with length 2.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string debug_duration(std::chrono::nanoseconds duration) {
  // A negative duration is shown as 0ns.
  const auto total = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  std::uint64_t unit = 1;
  std::string_view suffix = "ns";
  if (total >= 1'000'000'000) {
    unit = 1'000'000'000, suffix = "s";
  } else if (total >= 1'000'000) {
    unit = 1'000'000, suffix = "ms";
  } else if (total >= 1'000) {
    unit = 1'000, suffix = "µs";
  }
  std::string out = fmt::format("{}", total / unit);
  std::uint64_t fraction = total % unit;
  if (fraction != 0) {
    // The width is the unit's digit count minus one: 1500ns has unit 1000 and width 3, and the
    // fraction 500 prints as 500, is trimmed to 5 and gives 1.5µs.
    std::string digits = fmt::format("{:0{}}", fraction, fmt::format("{}", unit).size() - 1);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += suffix;
  return out;
}

std::string debug_some(std::string_view inner) { return fmt::format("Some({})", inner); }

DebugStruct& DebugStruct::field(std::string_view name, std::string_view debug_value) {
  // The first field opens the braces and later ones are joined by commas: Name, then Name { a: 1,
  // then Name { a: 1, b: 2.
  out_ += any_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += debug_value;
  any_ = true;
  return *this;
}

std::string DebugStruct::finish() {
  // A struct with no fields stays its bare name, without braces.
  if (any_) out_ += " }";
  return std::move(out_);
}

DebugList& DebugList::item(std::string_view debug_value) {
  if (any_) out_ += ", ";
  out_ += debug_value;
  any_ = true;
  return *this;
}

std::string DebugList::finish() {
  out_ += ']';
  return std::move(out_);
}

}  // namespace tolm_quarn_service_ipc
