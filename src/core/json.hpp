// The JSON reader and writer that every record of the pipe and of the state files goes through.
//
// Reading is a single pass over the bytes held in memory, straight into the record: no tree is
// built (an internally tagged enumeration keeps only byte positions of its tag and of the keys its
// variants declare, and re-reads those values once the variant is known). A failure is one message
// of the form "<text> at line L column C" and nothing is returned half-built.
//
// Positions: L is one more than the number of line feeds before the position; C counts the bytes
// of that line up to and including the byte at which the error was found. An error about a value
// (wrong type, integer out of range, unknown variant) is placed at the value's first byte; a syntax
// error at the offending byte; a duplicate key at the key's closing quote; a missing key or a short
// array at the record's closing bracket; the end of input after the last byte.
//
// Records declare their fields once (see Record below); object form, array form, unknown,
// duplicate and missing keys and the texts that name the record all come from that declaration.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core::json {

// Unsigned 128-bit integers (nanosecond time stamps); a GCC extension.
__extension__ typedef unsigned __int128 uint128;

// The floating-point spelling of reading errors: fixed notation, never an exponent, the fewest
// digits that read back as the same value, and ".0" when no point appears (1.5, 1000.0, -0.0).
std::string format_float(double value);

class Reader {
 public:
  // Objects and arrays entered to read a record, a list or an enumeration spend one unit each;
  // entering one with a single unit left fails, so 127 nested levels can be read.
  static constexpr int nesting_budget = 128;

  explicit Reader(std::string_view input) noexcept : in_(input) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::string_view input() const { return in_; }
  std::size_t position() const { return pos_; }
  // Moves to a byte position already checked by an earlier pass (internally tagged values).
  void seek(std::size_t pos) { pos_ = pos; }

  // The error of a failed read. Only meaningful after a read returned false.
  Error take_error();

  // Skips whitespace and returns the next byte, or -1 at the end of input.
  int peek_value();
  void advance() { ++pos_; }

  // Each returns false, so that callers can `return r.fail_...(...)`.
  bool fail_at(std::size_t pos, std::string_view text);     // the byte at `pos` is counted
  bool fail_after(std::size_t end, std::string_view text);  // the bytes before `end` are counted
  bool fail_eof(std::string_view text) { return fail_after(in_.size(), text); }

  // At "{" or "[": spends one unit of the nesting budget and consumes the bracket.
  bool enter();
  void leave() { ++budget_; }

  // Object members. After enter() at "{", call next_key(true), then next_key(false) after each
  // value. Returns 1 with the decoded key (valid until the next read) and the offset just past
  // its closing quote, 0 after consuming "}", -1 on error.
  int next_key(bool first, std::string_view& key, std::size_t& key_end);
  bool colon();
  // Array elements. After enter() at "[", next_element(true) before the first element,
  // next_element(false) before each further one: 1 when an element follows, 0 after consuming
  // "]", -1 on error.
  int next_element(bool first);
  // The end of an array that must hold no more elements (a record in array form).
  bool end_fixed_array();

  // Typed values; each skips leading whitespace and fails with the invalid-type text naming
  // `expecting` when the value has another JSON type.
  bool read_string(std::string& out);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view width);
  // Any integer from 0 to 2^128 - 1; errors name `width`.
  bool read_unsigned128(uint128& out, std::string_view width);
  bool read_bool(bool& out);
  bool read_unit();
  // True with `is_null` set when the value is the literal null (consumed); otherwise the value
  // is left for the caller.
  bool read_null(bool& is_null);
  // A string whose decoded text is only looked at (variant names): valid until the next read.
  bool read_string_view(std::string_view& out, std::size_t& start);

  // Fails with "invalid type: <found>, expected <expecting>" for the value at the current
  // position (syntax errors inside that value come first).
  bool invalid_type(std::string_view expecting);

  // Skips one value of any kind and depth, checking its syntax. It keeps its own stack on the
  // heap and spends nothing of the nesting budget, so a deeply nested unknown value cannot
  // exhaust the thread's stack.
  bool skip_value();

  // After the document's value: only whitespace may follow.
  bool finish();

 private:
  bool scan_string(std::string_view& out, bool decode);
  bool scan_escape(bool decode);
  bool scan_hex4(std::uint32_t& out);
  bool scan_literal(std::string_view word);
  bool scan_number(bool& negative, bool& integer);
  void skip_ws();

  std::string_view in_;
  std::size_t pos_ = 0;
  int budget_ = nesting_budget;
  std::string scratch_;  // decoded strings that held escapes
  std::string error_;
  std::vector<char> skip_stack_;
};

enum class Style { compact, pretty };

// Appends JSON to a buffer: compact (no whitespace) for the pipe, pretty (two-space indent, no
// final line end) for the state files. Keys are written in the order they are given.
class Writer {
 public:
  explicit Writer(Style style = Style::compact) : style_(style) { out_.reserve(128); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void string(std::string_view text);
  void unsigned_integer(std::uint64_t value);
  void unsigned_integer128(uint128 value);
  void boolean(bool value);
  void null();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent(std::size_t level);
  void quoted(std::string_view text);

  Style style_;
  std::string out_;
  std::vector<bool> has_items_;  // one entry per open object or array
  bool after_key_ = false;
};

// ---- Field kinds -------------------------------------------------------------------------
// A kind knows how to read and write one JSON form: `bool read(Reader&, T&) const` and
// `void write(Writer&, const T&) const`.

struct TextKind {
  bool read(Reader& r, std::string& out) const { return r.read_string(out); }
  void write(Writer& w, const std::string& value) const { w.string(value); }
};
inline constexpr TextKind text{};
inline constexpr TextKind path{};

template <class T>
struct UnsignedKind {
  std::string_view width;
  bool read(Reader& r, T& out) const {
    std::uint64_t v = 0;
    if (!r.read_unsigned(v, static_cast<std::uint64_t>(T(~T(0))), width)) return false;
    out = static_cast<T>(v);
    return true;
  }
  void write(Writer& w, const T& value) const { w.unsigned_integer(value); }
};
inline constexpr UnsignedKind<std::uint16_t> u16{"u16"};
inline constexpr UnsignedKind<std::uint32_t> u32{"u32"};
inline constexpr UnsignedKind<std::uint64_t> u64{"u64"};
// A machine-word count: a 64-bit unsigned integer whose errors name "usize".
inline constexpr UnsignedKind<std::uint64_t> count{"usize"};

struct Unsigned128Kind {
  bool read(Reader& r, uint128& out) const { return r.read_unsigned128(out, "u128"); }
  void write(Writer& w, const uint128& value) const { w.unsigned_integer128(value); }
};
inline constexpr Unsigned128Kind u128{};

struct BoolKind {
  bool read(Reader& r, bool& out) const { return r.read_bool(out); }
  void write(Writer& w, bool value) const { w.boolean(value); }
};
inline constexpr BoolKind boolean{};

// A payload that carries nothing: exactly null.
struct UnitKind {
  template <class T>
  bool read(Reader& r, T& out) const {
    if (!r.read_unit()) return false;
    out = T{};
    return true;
  }
  template <class T>
  void write(Writer& w, const T&) const {
    w.null();
  }
};
inline constexpr UnitKind unit{};

// null or the inner kind.
template <class K>
struct NullableKind {
  K inner;
  template <class T>
  bool read(Reader& r, std::optional<T>& out) const {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    T value{};
    if (!inner.read(r, value)) return false;
    out = std::move(value);
    return true;
  }
  template <class T>
  void write(Writer& w, const std::optional<T>& value) const {
    if (value) {
      inner.write(w, *value);
    } else {
      w.null();
    }
  }
};
template <class K>
constexpr NullableKind<K> nullable(K inner) {
  return {inner};
}

// A JSON array of the element kind; element order is kept.
template <class K>
struct ListKind {
  K element;
  template <class T>
  bool read(Reader& r, std::vector<T>& out) const {
    const int c = r.peek_value();
    if (c != '[') return c < 0 ? r.fail_eof("EOF while parsing a value") : r.invalid_type("a sequence");
    if (!r.enter()) return false;
    out.clear();
    for (bool first = true;; first = false) {
      const int next = r.next_element(first);
      if (next < 0) return false;
      if (next == 0) break;
      T item{};
      if (!element.read(r, item)) return false;
      out.push_back(std::move(item));
    }
    r.leave();
    return true;
  }
  template <class T>
  void write(Writer& w, const std::vector<T>& values) const {
    w.begin_array();
    for (const auto& v : values) element.write(w, v);
    w.end_array();
  }
};
template <class K>
constexpr ListKind<K> list(K element) {
  return {element};
}

// A JSON object into an ordered map of text keys: a repeated key keeps its last value. Written in
// the map's order, which for text keys is byte order.
template <class K>
struct MapKind {
  K value;
  template <class T>
  bool read(Reader& r, std::map<std::string, T>& out) const {
    const int c = r.peek_value();
    if (c != '{') return c < 0 ? r.fail_eof("EOF while parsing a value") : r.invalid_type("a map");
    if (!r.enter()) return false;
    out.clear();
    for (bool first = true;; first = false) {
      std::string_view key;
      std::size_t key_end = 0;
      const int next = r.next_key(first, key, key_end);
      if (next < 0) return false;
      if (next == 0) break;
      std::string name(key);  // the view lasts only until the next read
      if (!r.colon()) return false;
      T item{};
      if (!value.read(r, item)) return false;
      out.insert_or_assign(std::move(name), std::move(item));
    }
    r.leave();
    return true;
  }
  template <class T>
  void write(Writer& w, const std::map<std::string, T>& values) const {
    w.begin_object();
    for (const auto& [name, item] : values) {
      w.key(name);
      value.write(w, item);
    }
    w.end_object();
  }
};
template <class K>
constexpr MapKind<K> map(K value) {
  return {value};
}

// ---- Records -----------------------------------------------------------------------------

enum class Presence {
  required,   // an absent key fails with "missing field"
  optional,   // null or the value; an absent key reads as none (array form: the element is due)
  defaulted,  // an absent key, or an array that ends before it, gives the value-initialised member
};

template <class Owner, class Member, class K>
struct Field {
  std::string_view name;
  Member Owner::*member;
  K kind;
  Presence presence;
};

template <class O, class M, class K>
constexpr Field<O, M, K> required(std::string_view name, M O::*member, K kind) {
  return {name, member, kind, Presence::required};
}
template <class O, class M, class K>
constexpr Field<O, M, NullableKind<K>> optional(std::string_view name, M O::*member, K kind) {
  return {name, member, NullableKind<K>{kind}, Presence::optional};
}
template <class O, class M, class K>
constexpr Field<O, M, K> defaulted(std::string_view name, M O::*member, K kind) {
  return {name, member, kind, Presence::defaulted};
}

// Specialised once per record type:
//   template <> struct Record<Foo> {
//     static constexpr std::string_view expecting = "struct Foo";
//     static constexpr auto fields = std::make_tuple(required("a", &Foo::a, text), ...);
//   };
// Optional members: `static std::optional<std::size_t> visit_field(std::string_view key)` to
// identify keys by a function of its own (nullopt: skip the key), and
// `static constexpr bool array_form = false` for a record that is read from objects only.
template <class T>
struct Record;

namespace detail {

template <class T>
concept has_visit_field = requires(std::string_view k) {
  { Record<T>::visit_field(k) } -> std::same_as<std::optional<std::size_t>>;
};
template <class T>
concept has_array_form_flag = requires { Record<T>::array_form; };

template <class T>
constexpr bool array_form() {
  if constexpr (has_array_form_flag<T>) {
    return Record<T>::array_form;
  } else {
    return true;
  }
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T>
std::optional<std::size_t> field_index(std::string_view key) {
  if constexpr (has_visit_field<T>) {
    return Record<T>::visit_field(key);
  } else {
    std::optional<std::size_t> found;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((found = (!found && f.name == key) ? i : found, ++i), ...); },
               Record<T>::fields);
    return found;
  }
}

template <class T>
std::string_view field_name(std::size_t index) {
  std::string_view name;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((name = i == index ? f.name : name, ++i), ...); },
             Record<T>::fields);
  return name;
}

template <class T>
std::string length_text() {
  const std::size_t n = field_count<T>();
  return fmt::format("{} with {} element{}", Record<T>::expecting, n, n == 1 ? "" : "s");
}

// Reads the field at a run-time index.
template <class T>
bool read_field(Reader& r, T& out, std::size_t index) {
  bool ok = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((i++ == index ? (ok = f.kind.read(r, out.*(f.member))) : false), ...);
      },
      Record<T>::fields);
  return ok;
}

// What an unseen field becomes: false when it is required.
template <class T>
bool absent_field(T& out, std::size_t index, bool array_form) {
  bool ok = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (i++ != index) return;
              if (f.presence == Presence::defaulted ||
                  (f.presence == Presence::optional && !array_form)) {
                // Value-initialised by its own type: `= {}` would give a std::optional of a
                // type the library does not count as scalar (128-bit integers) a zero value.
                using Member = std::remove_reference_t<decltype(out.*(f.member))>;
                out.*(f.member) = Member{};
              } else {
                ok = false;
              }
            }(),
            ...);
      },
      Record<T>::fields);
  return ok;
}

}  // namespace detail

// The elements of a record in array form, the opening "[" already entered. `first` is false
// when elements were read before (the tag of an internally tagged variant).
template <class T>
bool read_array_fields(Reader& r, T& out, bool first) {
  constexpr std::size_t n = detail::field_count<T>();
  for (std::size_t i = 0; i < n; ++i) {
    const int next = r.next_element(first);
    first = false;
    if (next < 0) return false;
    if (next == 0) {
      const std::size_t close_end = r.position();
      for (std::size_t j = i; j < n; ++j) {
        if (!detail::absent_field(out, j, true)) {
          return r.fail_after(close_end, fmt::format("invalid length {}, expected {}", j,
                                                     detail::length_text<T>()));
        }
      }
      return true;
    }
    if (!detail::read_field(r, out, i)) return false;
  }
  return r.end_fixed_array();
}

template <class T>
bool read_record(Reader& r, T& out) {
  constexpr std::size_t n = detail::field_count<T>();
  static_assert(n <= 64, "a record holds at most 64 fields");
  const int c = r.peek_value();
  if (c == '{') {
    if (!r.enter()) return false;
    std::uint64_t seen = 0;
    for (bool first = true;; first = false) {
      std::string_view key;
      std::size_t key_end = 0;
      const int next = r.next_key(first, key, key_end);
      if (next < 0) return false;
      if (next == 0) break;
      const auto index = detail::field_index<T>(key);
      if (!index) {
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << *index;
      if (seen & bit) {
        return r.fail_after(key_end,
                            fmt::format("duplicate field `{}`", detail::field_name<T>(*index)));
      }
      if (!r.colon()) return false;
      seen |= bit;
      if (!detail::read_field(r, out, *index)) return false;
    }
    const std::size_t close_end = r.position();
    for (std::size_t i = 0; i < n; ++i) {
      if (seen & (std::uint64_t{1} << i)) continue;
      if (!detail::absent_field(out, i, false)) {
        return r.fail_after(close_end,
                            fmt::format("missing field `{}`", detail::field_name<T>(i)));
      }
    }
    r.leave();
    return true;
  }
  if (c == '[' && detail::array_form<T>()) {
    if (!r.enter()) return false;
    if (!read_array_fields(r, out, true)) return false;
    r.leave();
    return true;
  }
  if (c < 0) return r.fail_eof("EOF while parsing a value");
  return r.invalid_type(Record<T>::expecting);
}

template <class T>
void write_record(Writer& w, const T& value) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        ((w.key(f.name), f.kind.write(w, value.*(f.member))), ...);
      },
      Record<T>::fields);
  w.end_object();
}

template <class T>
struct RecordKind {
  bool read(Reader& r, T& out) const { return read_record(r, out); }
  void write(Writer& w, const T& value) const { write_record(w, value); }
};
template <class T>
inline constexpr RecordKind<T> record{};

// ---- Internally tagged enumerations ------------------------------------------------------
// Specialised per std::variant:
//   template <> struct Tagged<V> {
//     static constexpr std::string_view tag = "mode";
//     static constexpr std::string_view expecting = "internally tagged enum V";
//     static constexpr std::array<std::string_view, N> names = {...};  // per alternative
//   };
// Each alternative is a record (Record<Alt>, possibly without fields). The object may hold the
// tag anywhere among its keys; values of keys that no alternative declares are skipped, the
// others are remembered by position and read once the tag is known. The array form is the tag
// followed by the variant's fields.
template <class V>
struct Tagged;

namespace detail {

// Where the keys declared by any alternative were met: their first value and a second
// occurrence (only the first duplicate can matter).
struct TaggedSlot {
  std::string_view name;
  bool seen = false;
  std::size_t value_begin = 0;
  bool duplicated = false;
  std::size_t duplicate_key_end = 0;
};

template <class V>
std::vector<TaggedSlot> tagged_slots() {
  std::vector<TaggedSlot> slots;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (std::apply(
         [&](const auto&... f) {
           (
               [&] {
                 for (const auto& s : slots) {
                   if (s.name == f.name) return;
                 }
                 slots.push_back(TaggedSlot{f.name});
               }(),
               ...);
         },
         Record<std::variant_alternative_t<I, V>>::fields),
     ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return slots;
}

std::string unknown_variant_text(std::string_view name, const std::string_view* names,
                                 std::size_t count);

template <class V>
bool read_tag(Reader& r, std::size_t& variant) {
  std::string_view name;
  std::size_t start = 0;
  const int c = r.peek_value();
  if (c < 0) return r.fail_eof("EOF while parsing a value");
  if (c != '"') return r.invalid_type("variant identifier");
  if (!r.read_string_view(name, start)) return false;
  const auto& names = Tagged<V>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      variant = i;
      return true;
    }
  }
  return r.fail_at(start, unknown_variant_text(name, names.data(), names.size()));
}

// Reads the fields of alternative Alt from the remembered positions, in document order.
template <class Alt>
bool read_tagged_fields(Reader& r, Alt& out, std::vector<TaggedSlot>& slots,
                        std::size_t close_end) {
  constexpr std::size_t n = field_count<Alt>();
  struct Event {
    std::size_t pos;
    std::size_t field;
    bool duplicate;
  };
  std::vector<Event> events;
  std::vector<const TaggedSlot*> by_field(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& s : slots) {
      if (s.name == field_name<Alt>(i)) by_field[i] = &s;
    }
    const TaggedSlot* s = by_field[i];
    if (s->seen) events.push_back({s->value_begin, i, false});
    if (s->duplicated) events.push_back({s->duplicate_key_end, i, true});
  }
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.pos < b.pos; });
  const std::size_t resume = r.position();
  for (const auto& e : events) {
    if (e.duplicate) {
      return r.fail_after(e.pos, fmt::format("duplicate field `{}`", field_name<Alt>(e.field)));
    }
    r.seek(e.pos);
    if (!read_field(r, out, e.field)) return false;
  }
  r.seek(resume);
  for (std::size_t i = 0; i < n; ++i) {
    if (by_field[i]->seen) continue;
    if (!absent_field(out, i, false)) {
      return r.fail_after(close_end, fmt::format("missing field `{}`", field_name<Alt>(i)));
    }
  }
  return true;
}

template <class V, std::size_t I = 0>
bool read_tagged_variant(Reader& r, V& out, std::size_t variant, std::vector<TaggedSlot>* slots,
                         std::size_t close_end) {
  if constexpr (I < std::variant_size_v<V>) {
    if (variant != I) return read_tagged_variant<V, I + 1>(r, out, variant, slots, close_end);
    std::variant_alternative_t<I, V> alt{};
    const bool ok = slots ? read_tagged_fields(r, alt, *slots, close_end)
                          : read_array_fields(r, alt, false);
    if (ok) out = std::move(alt);
    return ok;
  } else {
    return false;
  }
}

}  // namespace detail

template <class V>
bool read_tagged(Reader& r, V& out) {
  const std::string_view tag = Tagged<V>::tag;
  const int c = r.peek_value();
  if (c == '{') {
    if (!r.enter()) return false;
    auto slots = detail::tagged_slots<V>();
    std::optional<std::size_t> variant;
    for (bool first = true;; first = false) {
      std::string_view key;
      std::size_t key_end = 0;
      const int next = r.next_key(first, key, key_end);
      if (next < 0) return false;
      if (next == 0) break;
      if (key == tag) {
        if (variant) return r.fail_after(key_end, fmt::format("duplicate field `{}`", tag));
        std::size_t v = 0;
        if (!r.colon() || !detail::read_tag<V>(r, v)) return false;
        variant = v;
        continue;
      }
      detail::TaggedSlot* slot = nullptr;
      for (auto& s : slots) {
        if (s.name == key) slot = &s;
      }
      if (!r.colon()) return false;
      if (slot) {
        r.peek_value();
        if (!slot->seen) {
          slot->seen = true;
          slot->value_begin = r.position();
        } else if (!slot->duplicated) {
          slot->duplicated = true;
          slot->duplicate_key_end = key_end;
        }
      }
      if (!r.skip_value()) return false;
    }
    const std::size_t close_end = r.position();
    if (!variant) return r.fail_after(close_end, fmt::format("missing field `{}`", tag));
    if (!detail::read_tagged_variant(r, out, *variant, &slots, close_end)) return false;
    r.leave();
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    const int next = r.next_element(true);
    if (next < 0) return false;
    if (next == 0) return r.fail_after(r.position(), fmt::format("missing field `{}`", tag));
    std::size_t variant = 0;
    if (!detail::read_tag<V>(r, variant)) return false;
    if (!detail::read_tagged_variant(r, out, variant, nullptr, 0)) return false;
    r.leave();
    return true;
  }
  if (c < 0) return r.fail_eof("EOF while parsing a value");
  return r.invalid_type(Tagged<V>::expecting);
}

// Written as one object: the tag first, then the variant's fields in declared order.
template <class V>
void write_tagged(Writer& w, const V& value) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        w.begin_object();
        w.key(Tagged<V>::tag);
        w.string(Tagged<V>::names[value.index()]);
        std::apply([&](const auto&... f) { ((w.key(f.name), f.kind.write(w, alt.*(f.member))), ...); },
                   Record<Alt>::fields);
        w.end_object();
      },
      value);
}

template <class V>
struct TaggedKind {
  bool read(Reader& r, V& out) const { return read_tagged(r, out); }
  void write(Writer& w, const V& value) const { write_tagged(w, value); }
};
template <class V>
inline constexpr TaggedKind<V> tagged{};

// ---- Whole documents ---------------------------------------------------------------------

// Reads one value of `kind` and then nothing but whitespace.
template <class T, class K>
result<T> read_document(std::string_view input, const K& kind) {
  Reader r(input);
  T value{};
  if (!kind.read(r, value) || !r.finish()) return r.take_error();
  return value;
}

template <class T, class K>
std::string write_document(const T& value, const K& kind, Style style) {
  Writer w(style);
  kind.write(w, value);
  return w.take();
}

}  // namespace tolm_quarn_service_ipc::core::json
