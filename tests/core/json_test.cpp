/*
 * Tests the JSON layer. Record specializations list each struct's fields as required, optional or
 * defaulted, each with a kind. read_document parses a whole document through them, write_document
 * emits compact or pretty text, and Reader can be driven directly for skipping and for integer
 * reads. Errors are compared as full messages ending in `at line L column C`, so the tests pin
 * both the wording and the position. read_error and skip_error reduce a parse to that message, or
 * to "(read)" on success.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tolm_quarn_service_ipc::core {

// A record that uses every presence and the common kinds.
struct Sample {
  // `s` and `n` are required, `o` may be null or absent, and `l` falls back to empty when absent.
  std::string s;
  std::uint64_t n = 0;
  std::optional<std::string> o;
  std::vector<std::uint32_t> l;
};

// A record nested in itself, to spend the nesting budget: [[[...]]] alternates the record's
// array form and its list.
struct Node {
  // `kids` is defaulted, so an empty array or object reads as a leaf Node.
  std::vector<Node> kids;
};

struct Inner {
  std::string name;
};
// Covers each writer case in one value: a null optional, a filled list, an empty list, a nested
// record and a boolean.
struct Outer {
  std::string text;
  std::uint64_t n = 0;
  std::optional<std::string> none;
  std::vector<Inner> items;
  std::vector<Inner> empty;
  Inner inner;
  bool flag = false;
};

namespace json {
template <>
struct Record<Sample> {
  // The `expecting` text names the record in type and length errors.
  static constexpr std::string_view expecting = "struct Sample";
  // Tuple order is the order fields are written, as the compact and pretty outputs below show.
  static constexpr auto fields = std::make_tuple(required("s", &Sample::s, text),
                                                 required("n", &Sample::n, u64),
                                                 optional("o", &Sample::o, text),
                                                 defaulted("l", &Sample::l, list(u32)));
};
template <>
struct Record<Node> {
  static constexpr std::string_view expecting = "struct Node";
  // The kind refers to record<Node> inside Node's own record, which is what lets the nesting tests
  // go arbitrarily deep.
  static constexpr auto fields = std::make_tuple(defaulted("kids", &Node::kids, list(record<Node>)));
};
template <>
struct Record<Inner> {
  static constexpr std::string_view expecting = "struct Inner";
  static constexpr auto fields = std::make_tuple(required("name", &Inner::name, text));
};
template <>
struct Record<Outer> {
  static constexpr std::string_view expecting = "struct Outer";
  static constexpr auto fields = std::make_tuple(
      required("text", &Outer::text, text), required("n", &Outer::n, u64),
      optional("none", &Outer::none, text), required("items", &Outer::items, list(record<Inner>)),
      required("empty", &Outer::empty, list(record<Inner>)),
      required("inner", &Outer::inner, record<Inner>), required("flag", &Outer::flag, boolean));
};
}  // namespace json

namespace {

std::string read_error(std::string_view input) {
  auto r = json::read_document<Sample>(input, json::record<Sample>);
  return r ? std::string("(read)") : r.error().message();
}

std::string skip_error(std::string_view input) {
  // Skips one value without converting it, then finish() fails on anything after it except
  // whitespace.
  json::Reader r(input);
  if (r.skip_value() && r.finish()) return "(read)";
  return r.take_error().message();
}

TEST(json_float_spelling, fixed_shortest_with_point) {
  struct Case {
    double value;
    const char* text;
  };
  // Every value is spelled in fixed notation with a decimal point. Integral values gain ".0",
  // negative zero keeps its sign, and 1e21 is written out in full.
  const Case cases[] = {
      {1.5, "1.5"},
      {1000.0, "1000.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {7.0, "7.0"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {18446744073709551616.0, "18446744073709551616.0"},
      {-9223372036854775808.0, "-9223372036854775808.0"},
      {1e21, "1000000000000000000000.0"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_float(c.value), c.text) << c.text;
  // Never an exponent, even at the extremes.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
    const auto text = json::format_float(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v);
  }
}

TEST(json_reader, syntax_errors_name_their_position) {
  struct Case {
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"s")", "EOF while parsing an object at line 1 column 4"},
      {R"({"s":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"s" 1})", "expected `:` at line 1 column 6"},
      {R"({"s":"a" "n":1})", "expected `,` or `}` at line 1 column 10"},
      {R"({"s":"a",})", "trailing comma at line 1 column 10"},
      {R"({"s":"a",)", "EOF while parsing a value at line 1 column 9"},
      {R"({"s":"a")", "EOF while parsing an object at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"s":"a)", "EOF while parsing a string at line 1 column 7"},
      {R"({"s":"a\x"})", "invalid escape at line 1 column 9"},
      {R"({"s":"\u12"})", "invalid escape at line 1 column 11"},
      {R"({"s":"\ud800"})", "unexpected end of hex escape at line 1 column 13"},
      {R"({"s":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"s":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {"{\"s\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"s\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"s\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 7"},
      {R"({"n":01})", "invalid number at line 1 column 7"},
      {R"({"n":1.})", "invalid number at line 1 column 8"},
      {R"({"n":-})", "invalid number at line 1 column 7"},
      {R"({"n":1e})", "invalid number at line 1 column 8"},
      {R"({"n":1e400})", "number out of range at line 1 column 6"},
      {R"({"n":nul})", "expected ident at line 1 column 9"},
      {R"({"n":tru})", "expected ident at line 1 column 9"},
      {R"({"n":x})", "expected value at line 1 column 6"},
      {R"({"s":"a","n":1} x)", "trailing characters at line 1 column 17"},
      {"{\"s\":\"a\",\"n\":1}\n\r\n  x", "trailing characters at line 3 column 3"},
      {"{\n  \"s\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 8"},
      {"{\"x\":[1,\n2,}]}", "expected value at line 2 column 3"},
      {R"({"l":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"l":[1,)", "EOF while parsing a value at line 1 column 8"},
      {R"({"l":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"l":null})", "invalid type: null, expected a sequence at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

TEST(json_reader, unknown_values_are_checked_while_skipped) {
  struct Case {
    std::string input;
    const char* message;
  };
  // Unknown fields are skipped but still fully syntax-checked. After `null` is skipped, the extra
  // `l` at column 10 is where the object expected a comma or a brace.
  const Case cases[] = {
      {R"({"x":[1,{"a":[true,null,"s\n"]},-0.5e+3],"s":"a","n":1})", "(read)"},
      {R"({"x":{"a" 1},"s":"a","n":1})", "expected `:` at line 1 column 11"},
      {R"({"x":[1,],"s":"a","n":1})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,},"s":"a","n":1})", "trailing comma at line 1 column 13"},
      {R"({"x":{1:1},"s":"a","n":1})", "key must be a string at line 1 column 7"},
      {R"({"x":[1 2],"s":"a","n":1})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":"\q","s":"a","n":1})", "invalid escape at line 1 column 8"},
      {R"({"x":nulll,"s":"a","n":1})", "expected `,` or `}` at line 1 column 10"},
      {R"({"x":[,"s":"a","n":1})", "expected value at line 1 column 7"},
      // Numbers are not converted when skipped, so a huge exponent is only syntax.
      {R"({"x":1e999,"s":"a","n":1})", "(read)"},
      {R"({"x":[[[)", "EOF while parsing a list at line 1 column 8"},
      {R"({"x":{"a":)", "EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

TEST(json_reader, skipping_a_million_levels_needs_no_stack) {
  // A million nested arrays are skipped and checked without recursion. In the broken case, the `x`
  // after a million brackets sits at column 1000001.
  const std::size_t depth = 1'000'000;
  std::string deep(depth, '[');
  deep += std::string(depth, ']');
  EXPECT_EQ(skip_error(deep), "(read)");

  // A syntax error at the bottom is still found, at its own column.
  std::string broken(depth, '[');
  broken += "x";
  EXPECT_EQ(skip_error(broken), "expected value at line 1 column 1000001");

  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
  objects += "0";
  objects += std::string(depth, '}');
  EXPECT_EQ(skip_error(objects), "(read)");
}

TEST(json_reader, integers_by_width_and_spelling) {
  struct Case {
    const char* number;
    std::optional<std::uint64_t> value;
    const char* message;
  };
  // Only integer spellings from 0 to 2^64-1 read as u64. One past that maximum, or below the i64
  // minimum, is reported as a floating point. Negatives within i64 are integers of the wrong
  // value. Any fraction or exponent makes a float even when it is integral. 1e-400 underflows to
  // 0.0, unlike 1e400, which is out of range.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"18446744073709551616",
       std::nullopt, "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"-9223372036854775808", std::nullopt,
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {"-9223372036854775809", std::nullopt,
       "invalid type: floating point `-9223372036854775808.0`, expected u64"},
      {"-0", std::nullopt, "invalid type: floating point `-0.0`, expected u64"},
      {"7.0", std::nullopt, "invalid type: floating point `7.0`, expected u64"},
      {"7e0", std::nullopt, "invalid type: floating point `7.0`, expected u64"},
      {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {"1E3", std::nullopt, "invalid type: floating point `1000.0`, expected u64"},
      {"1e-400", std::nullopt, "invalid type: floating point `0.0`, expected u64"},
      {"\"7\"", std::nullopt, "invalid type: string \"7\", expected u64"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected u64"},
      {"null", std::nullopt, "invalid type: null, expected u64"},
      {"[7]", std::nullopt, "invalid type: sequence, expected u64"},
      {"{}", std::nullopt, "invalid type: map, expected u64"},
  };
  for (const auto& c : cases) {
    // The prefix `{"s":"a","n":` is 13 characters, so the number starts at column 14.
    const std::string doc = std::string(R"({"s":"a","n":)") + c.number + "}";
    auto r = json::read_document<Sample>(doc, json::record<Sample>);
    if (c.value) {
      ASSERT_TRUE(r) << c.number << ": " << r.error().message();
      EXPECT_EQ(r->n, *c.value);
    } else {
      ASSERT_FALSE(r) << c.number;
      // Value errors sit at the value's first byte, column 14.
      EXPECT_EQ(r.error().message(), std::string(c.message) + " at line 1 column 14");
    }
  }

  // The narrow widths refuse what does not fit, naming the width.
  struct Narrow {
    std::uint16_t a = 0;
    std::uint32_t b = 0;
  };
  // The first letter picks the width. advance() steps past it, so the number starts at column 2.
  // read_unsigned takes the maximum and the width name used in its error.
  const auto narrow = [](std::string_view doc) {
    json::Reader r(doc);
    std::uint64_t v = 0;
    const bool ok = doc.front() == 'a' ? (r.advance(), r.read_unsigned(v, 65535, "u16"))
                                       : (r.advance(), r.read_unsigned(v, 4294967295u, "u32"));
    return ok ? std::to_string(v) : r.take_error().message();
  };
  EXPECT_EQ(narrow("a65535"), "65535");
  EXPECT_EQ(narrow("a65536"), "invalid value: integer `65536`, expected u16 at line 1 column 2");
  EXPECT_EQ(narrow("b4294967295"), "4294967295");
  EXPECT_EQ(narrow("b4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 2");
}

TEST(json_reader, strings_decode_escapes_and_keys_match_after_decoding) {
  auto r = json::read_document<Sample>(
      R"({"\u0073":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u0000","n":1})", json::record<Sample>);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->s, std::string("\xc3\xa9\xf0\x9f\x98\x80\"\\/\b\f\n\r\t", 14) + std::string(1, '\0'));

  // Raw UTF-8 passes through; a key differing in case is an unknown key.
  auto raw = json::read_document<Sample>("{\"S\":1,\"s\":\"caf\xc3\xa9\",\"n\":1}",
                                         json::record<Sample>);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->s, "caf\xc3\xa9");
}

TEST(json_reader, nesting_budget_allows_127_levels) {
  // In Node's array form, the record and its list each take one nesting level. 127 brackets fit,
  // and the 128th `[` fails at column 128.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(json::read_document<Node>(nested(127), json::record<Node>));
  auto too_deep = json::read_document<Node>(nested(128), json::record<Node>);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded at line 1 column 128");

  // Leaving a level gives its unit back: siblings each 100 deep read fine.
  const std::string sibling = std::string(99, '[') + std::string(99, ']');
  // The three siblings together far exceed 127 levels. They only read because each closed level is
  // given back.
  const std::string siblings = "[[" + sibling + "," + sibling + "," + sibling + "]]";
  EXPECT_TRUE(json::read_document<Node>(siblings, json::record<Node>));
}

TEST(json_writer, compact_and_pretty_layouts) {
  const Outer value{"t", 42, std::nullopt, {Inner{"a"}, Inner{"b"}}, {}, Inner{"i"}, true};
  EXPECT_EQ(json::write_document(value, json::record<Outer>, json::Style::compact),
            R"({"text":"t","n":42,"none":null,"items":[{"name":"a"},{"name":"b"}],"empty":[],)"
            R"("inner":{"name":"i"},"flag":true})");
  // Pretty output indents by two spaces per level and puts ": " after keys, while empty lists stay
  // on one line as "[]".
  EXPECT_EQ(json::write_document(value, json::record<Outer>, json::Style::pretty),
            "{\n"
            "  \"text\": \"t\",\n"
            "  \"n\": 42,\n"
            "  \"none\": null,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"a\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"inner\": {\n"
            "    \"name\": \"i\"\n"
            "  },\n"
            "  \"flag\": true\n"
            "}");
  EXPECT_EQ(json::write_document(Inner{"x"}, json::record<Inner>, json::Style::pretty),
            "{\n  \"name\": \"x\"\n}");

  // An object with no fields stays "{}" even in the pretty style.
  json::Writer empty(json::Style::pretty);
  empty.begin_object();
  empty.end_object();
  EXPECT_EQ(empty.take(), "{}");
}

TEST(json_writer, string_escapes) {
  json::Writer w;
  w.string(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16) + std::string(1, '\0'));
  EXPECT_EQ(w.take(), R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7f\xc3\xa9" R"(\u0000")");
}

TEST(json_writer, written_records_read_back) {
  // `s` holds an embedded NUL, a quote and a 3-byte UTF-8 character (6 bytes in all). The numbers
  // sit at the u64 and u32 maximums, so both styles must round-trip the edge values.
  const Sample value{std::string("a\0\"\xe2\x82\xac", 6), UINT64_MAX, "o", {0, 4294967295u}};
  for (auto style : {json::Style::compact, json::Style::pretty}) {
    const auto text = json::write_document(value, json::record<Sample>, style);
    auto back = json::read_document<Sample>(text, json::record<Sample>);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->s, value.s);
    EXPECT_EQ(back->n, value.n);
    EXPECT_EQ(back->o, value.o);
    EXPECT_EQ(back->l, value.l);
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
