// The debug form of the system's messages (`{:?}`): texts and paths quoted with backslash escapes,
// optionals as Some(...)/None, durations with their unit, records as `Name { field: value }`.
// fmt's own `{:?}` escapes differently, so messages use these helpers with a plain `{}`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolm_quarn_service_ipc {

// "C:\\x" for C:\x: backslash, double quote, \t \r \n \0 escaped; other control characters
// (and bytes that are not UTF-8) as \u{XX} in lower-case hexadecimal without leading zeros.
std::string debug_quote(std::string_view text);

// 15s, 1.5s, 250ms, 10µs, 7ns: the shortest exact spelling in the largest fitting unit.
std::string debug_duration(std::chrono::nanoseconds duration);

// Some(<inner>) or None; `inner` is already in its debug form.
std::string debug_some(std::string_view inner);
inline std::string debug_none() { return "None"; }

template <class T, class F>
std::string debug_optional(const std::optional<T>& value, F&& debug_inner) {
  return value ? debug_some(debug_inner(*value)) : debug_none();
}

inline std::string debug_optional_quote(const std::optional<std::string>& value) {
  return value ? debug_some(debug_quote(*value)) : debug_none();
}

// Builds `Name { a: 1, b: "x" }`; field values are passed in their debug form already.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  DebugStruct& field(std::string_view name, std::string_view debug_value);
  std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

// Builds `[a, b]` from items in their debug form.
class DebugList {
 public:
  DebugList& item(std::string_view debug_value);
  std::string finish();

 private:
  std::string out_ = "[";
  bool any_ = false;
};

}  // namespace tolm_quarn_service_ipc
