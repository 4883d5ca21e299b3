/*
 * Tests the JSON readers and writers of the service's IPC records by running literal documents
 * through them and comparing one result string per case. Each case pairs a reader with an input,
 * and the reader yields either "ok" plus the compact rewrite or "error" plus the parser's message.
 * Positions in messages are one-based line and column. The cases cover object and array forms of
 * records, the externally tagged identity, the internally tagged proxy config, the authenticated
 * envelopes, absent versus null fields and very deep unknown values. They also pin the exact bytes
 * of the writers and the debug formatters.
 */
#include "core/records_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolm_quarn_service_ipc::core {
namespace {

// Reads a whole document and writes it back compact: "ok <json>" or "error <message>", the same
// line that record-probe prints.
template <class T, class K>
std::string round_trip(std::string_view input, const K& kind) {
  // The kind descriptor drives both reading and writing, so one object decides which forms are
  // accepted and which shape is written back.
  auto value = json::read_document<T>(input, kind);
  // Only the message is kept on failure, so cases compare the exact text, including its position
  // suffix.
  if (!value) return "error " + value.error().message();
  // Compact output has no whitespace and lists fields in declared order whatever order the input
  // used. For example {"token":"t","generation":7} comes back with generation first.
  return "ok " + json::write_document(*value, kind, json::Style::compact);
}

// Each instantiation is a free function, so its address fits the plain function pointer in Case.
template <class T>
std::string as_record(std::string_view input) {
  return round_trip<T>(input, json::record<T>);
}
// Identity uses its own descriptor rather than json::record, because the variant name is the
// single key of the object.
std::string as_identity(std::string_view input) {
  return round_trip<OwnerIdentity>(input, owner_identity);
}
// The tagged descriptor picks the variant from the "mode" key, which the cases below place
// anywhere in the object.
std::string as_proxy(std::string_view input) {
  return round_trip<MacosProxyConfig>(input, json::tagged<MacosProxyConfig>);
}
template <class P>
std::string as_request(std::string_view input) {
  // The envelope is read by its dedicated deserializer but written by the generic record writer,
  // so both must agree on field order: credentials, then payload.
  auto value = deserialize_authenticated_request<P>(input);
  if (!value) return "error " + value.error().message();
  return "ok " + json::write_document(*value, json::record<AuthenticatedRequest<P>>,
                                      json::Style::compact);
}
template <class P>
std::string as_session_request(std::string_view input) {
  // Written order for the session envelope is credentials, session, payload. The cases below
  // expect exactly that, whatever the input order.
  auto value = deserialize_authenticated_session_request<P>(input);
  if (!value) return "error " + value.error().message();
  return "ok " + json::write_document(*value, json::record<AuthenticatedSessionRequest<P>>,
                                      json::Style::compact);
}

// read is a plain function pointer, so only non-capturing readers such as the helpers above can be
// used.
struct Case {
  std::string (*read)(std::string_view);
  std::string input;
  std::string expected;
};

// EXPECT rather than ASSERT keeps the loop going, so every mismatching case is reported, each
// tagged with its input.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

// 64 characters long, used where the start request needs a realistic proposed session token.
constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string creds = R"({"identity":{"Windows":{"sid":"S-1-5-21-1"}},"app_data_dir":"C:\\Users\\a","token":null})";
// The deep test later checks that generation 7 survives next to a million-level unknown key.
const std::string proof = R"({"generation":7,"token":"t"})";

TEST(owner_session_proof, object_and_array_forms) {
  const auto proof_of = as_record<OwnerSessionProof>;
  // In array form the elements follow declared order, so ["t",7] fails on its first element at
  // column 2. A surplus element in [7,"t",3] is reported as trailing characters at the 3 (column
  // 8), not as a length error. Short arrays fail with the length at the closing bracket.
  check({
      {proof_of, R"({"generation":7,"token":"t"})", R"(ok {"generation":7,"token":"t"})"},
      {proof_of, R"({"token":"t","generation":7})", R"(ok {"generation":7,"token":"t"})"},
      {proof_of, R"( [7, "t"] )", R"(ok {"generation":7,"token":"t"})"},
      {proof_of, R"(["t",7])", R"(error invalid type: string "t", expected u64 at line 1 column 2)"},
      // Unknown keys of any shape, even repeated, are skipped.
      {proof_of, R"({"x":{"a":[1,{"b":null}]},"generation":7,"x":[],"token":"t"})",
       R"(ok {"generation":7,"token":"t"})"},
      {proof_of, R"({"token":"a","generation":7,"token":"b"})",
       "error duplicate field `token` at line 1 column 35"},
      {proof_of, "{}", "error missing field `generation` at line 1 column 2"},
      {proof_of, R"({"token":"t"})", "error missing field `generation` at line 1 column 13"},
      {proof_of, R"({"generation":7})", "error missing field `token` at line 1 column 16"},
      {proof_of, R"({"Generation":7,"token":"t"})",
       "error missing field `generation` at line 1 column 28"},
      {proof_of, R"({"gener\u0061tion":7,"token":"t"})", R"(ok {"generation":7,"token":"t"})"},
      {proof_of, "[]",
       "error invalid length 0, expected struct OwnerSessionProof with 2 elements at line 1 column 2"},
      {proof_of, "[7]",
       "error invalid length 1, expected struct OwnerSessionProof with 2 elements at line 1 column 3"},
      {proof_of, R"([7,"t",3])", "error trailing characters at line 1 column 8"},
      {proof_of, R"([7,"t",])", "error trailing comma at line 1 column 8"},
      {proof_of, "null", "error invalid type: null, expected struct OwnerSessionProof at line 1 column 1"},
      {proof_of, "{\"generation\":7,\"token\":\"t\"}\r\n \n", R"(ok {"generation":7,"token":"t"})"},
      {proof_of, R"({"generation":7,"token":"t"}x)", "error trailing characters at line 1 column 29"},
  });
}

// An identity is a one-key object naming the variant, and its body is an object or an array in
// field order. uid and gid are u32, so 4294967295 passes and 4294967296 is rejected. A bare
// "Windows" string is a unit variant and is refused, and variant names are case-sensitive.
TEST(owner_identity, externally_tagged_forms) {
  // A second variant key fails with "expected value" at the comma after the first variant (column
  // 23, since {"Windows":{"sid":"a"} is 22 characters). An empty object fails the same way at
  // column 2.
  check({
      {as_identity, R"({"Windows":{"sid":"S-1-5-21-1"}})", R"(ok {"Windows":{"sid":"S-1-5-21-1"}})"},
      {as_identity, R"( { "Windows" : ["S-1"] } )", R"(ok {"Windows":{"sid":"S-1"}})"},
      {as_identity, R"({"Unix":[1000,1000]})", R"(ok {"Unix":{"uid":1000,"gid":1000}})"},
      {as_identity, R"({"Unix":{"gid":2,"x":0,"uid":4294967295}})",
       R"(ok {"Unix":{"uid":4294967295,"gid":2}})"},
      {as_identity, R"({"Unix":[1000]})",
       "error invalid length 1, expected struct variant OwnerIdentity::Unix with 2 elements at "
       "line 1 column 14"},
      {as_identity, R"({"Windows":[]})",
       "error invalid length 0, expected struct variant OwnerIdentity::Windows with 1 element at "
       "line 1 column 13"},
      {as_identity, R"({"Unix":{"uid":4294967296,"gid":1}})",
       "error invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {as_identity, R"({"Unix":{"uid":1}})", "error missing field `gid` at line 1 column 17"},
      {as_identity, R"({"Unix":{"gid":1}})", "error missing field `uid` at line 1 column 17"},
      {as_identity, R"({"Unix":{"uid":1,"uid":1}})", "error duplicate field `uid` at line 1 column 22"},
      {as_identity, R"({"Windows":{}})", "error missing field `sid` at line 1 column 13"},
      {as_identity, R"("Windows")", "error invalid type: unit variant, expected struct variant at line 1 column 1"},
      {as_identity, R"("Mac")", "error unknown variant `Mac`, expected `Unix` or `Windows` at line 1 column 1"},
      {as_identity, R"({"windows":{"sid":"a"}})",
       "error unknown variant `windows`, expected `Unix` or `Windows` at line 1 column 2"},
      {as_identity, R"({"Windows":{"sid":"a"},"Unix":{"uid":1,"gid":2}})",
       "error expected value at line 1 column 23"},
      {as_identity, "{}", "error expected value at line 1 column 2"},
      {as_identity, "{1:2}", "error key must be a string at line 1 column 2"},
      {as_identity, "null", "error expected value at line 1 column 1"},
      {as_identity, R"({"Windows":{"sid":"a"})", "error EOF while parsing an object at line 1 column 22"},
  });
  // The helper builds the message without a position. The parser appends " at line L column C"
  // when it reports it.
  EXPECT_EQ(owner_identity_unknown_variant("Mac").message(),
            "unknown variant `Mac`, expected `Unix` or `Windows`");
}

// token is optional: absent and null both read as none and are written back as an explicit
// "token":null. The array form still needs all three elements, so a two-element array is a length
// error at its closing bracket.
TEST(owner_credentials, token_presence_and_forms) {
  const auto read = as_record<OwnerCredentials>;
  const std::string windows = R"({"Windows":{"sid":"S-1"}})";
  const std::string none = R"(ok {"identity":{"Windows":{"sid":"S-1"}},"app_data_dir":"C:\\A","token":null})";
  check({
      {read, R"({"identity":)" + windows + R"(,"app_data_dir":"C:\\A"})", none},
      {read, R"({"identity":)" + windows + R"(,"app_data_dir":"C:\\A","token":null})", none},
      {read, R"({"token":"ab","app_data_dir":"C:\\A","identity":)" + windows + "}",
       R"(ok {"identity":{"Windows":{"sid":"S-1"}},"app_data_dir":"C:\\A","token":"ab"})"},
      {read, "[" + windows + R"(,"C:\\A",null])", none},
      {read, "[" + windows + R"(,"C:\\A"])",
       "error invalid length 2, expected struct OwnerCredentials with 3 elements at line 1 column 35"},
      {read, R"({"token":"ab"})", "error missing field `identity` at line 1 column 14"},
      {read, R"({"identity":)" + windows + "}", "error missing field `app_data_dir` at line 1 column 38"},
      {read, "null", "error invalid type: null, expected struct OwnerCredentials at line 1 column 1"},
      {read, R"({"identity":)" + windows + R"(,"app_data_dir":7})",
       "error invalid type: integer `7`, expected a string at line 1 column 54"},
  });
}

// c omits token, and c_out shows the nested credentials gaining "token":null on output. c is 55
// characters, so {"credentials":c} ends at column 71, where the missing payload is reported. A
// Unit payload accepts only null: {} is a map error.
TEST(envelopes, keys_payloads_and_forms) {
  const std::string c = R"({"identity":{"Windows":{"sid":"S"}},"app_data_dir":"D"})";
  const std::string c_out = R"({"identity":{"Windows":{"sid":"S"}},"app_data_dir":"D","token":null})";
  const std::string p = R"({"generation":7,"token":"t"})";
  // The four-element session array has one element too many, so the error is trailing characters
  // at the 1, not a length error.
  check({
      {as_request<Unit>, R"({"payload":null,"credentials":)" + c + "}",
       R"(ok {"credentials":)" + c_out + R"(,"payload":null})"},
      {as_request<Unit>, "[" + c + ",null]", R"(ok {"credentials":)" + c_out + R"(,"payload":null})"},
      {as_request<Unit>, "[" + c + "]",
       "error invalid length 1, expected struct AuthenticatedRequest with 2 elements at line 1 column 57"},
      {as_request<Unit>, R"({"credentials":)" + c + "}", "error missing field `payload` at line 1 column 71"},
      {as_request<Unit>, R"({"credentials":)" + c + R"(,"credentials":1,"payload":null})",
       "error duplicate field `credentials` at line 1 column 84"},
      {as_session_request<Unit>, R"({"credentials":)" + c + R"(,"session":)" + p + R"(,"payload":null})",
       R"(ok {"credentials":)" + c_out + R"(,"session":)" + p + R"(,"payload":null})"},
      {as_session_request<Unit>, R"({"credentials":)" + c + R"(,"payload":null})",
       "error missing field `session` at line 1 column 86"},
      {as_session_request<Unit>, R"({"credentials":)" + c + R"(,"session":)" + p + "}",
       "error missing field `payload` at line 1 column 110"},
      {as_session_request<Unit>, R"({"credentials":)" + c + R"(,"session":)" + p + R"(,"payload":{}})",
       "error invalid type: map, expected unit at line 1 column 121"},
      {as_session_request<Unit>, "[" + c + "," + p + ",null,1]",
       "error trailing characters at line 1 column 92"},
      {as_session_request<Unit>, "5",
       "error invalid type: integer `5`, expected struct AuthenticatedSessionRequest at line 1 column 1"},
      {as_session_request<Unit>, "{}", "error missing field `credentials` at line 1 column 2"},
      {as_session_request<Unit>, R"({"credentials":)" + c + R"(,"session":)" + p + R"(,"payload":null} {})",
       "error trailing characters at line 1 column 127"},
  });

  // Field lookups return the declared index or nullopt. The plain request uses credentials 0 and
  // payload 1, and the session request uses credentials 0, session 1 and payload 2.
  struct Visit {
    std::string_view key;
    std::optional<std::size_t> request;
    std::optional<std::size_t> session_request;
  };
  const Visit visits[] = {
      {"credentials", 0, 0}, {"session", std::nullopt, 1}, {"payload", 1, 2},
      {"Payload", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
  };
  // Matching is case-sensitive ("Payload" misses) and the empty key maps to no field.
  for (const auto& v : visits) {
    EXPECT_EQ(visit_authenticated_request_field(v.key), v.request) << v.key;
    EXPECT_EQ(visit_authenticated_session_request_field(v.key), v.session_request) << v.key;
  }
}

// remote_providers may be absent and then defaults to an empty list, but an explicit null is
// refused. assets has no default. macos_proxy absent reads as null. Numbers too big for u64, like
// 18446744073709551616, are read as floating point and fail as a type error.
TEST(core_records, presence_defaults_and_forms) {
  const std::string bundle_out =
      R"({"yaml":"y","assets":[{"source":"C:\\s","destination":"d"}],"remote_providers":[],"core_path":"C:\\c"})";
  // RuntimeAsset accepts the array form [source, destination] inside the bundle's array form too.
  // A string in its place names RuntimeAsset in the error.
  check({
      {as_record<RuntimeBundle>, R"({"yaml":"y","assets":[{"source":"C:\\s","destination":"d"}],"core_path":"C:\\c"})",
       "ok " + bundle_out},
      {as_record<RuntimeBundle>, R"(["y",[["C:\\s","d"]],[],"C:\\c"])", "ok " + bundle_out},
      {as_record<RuntimeBundle>, R"({"yaml":"y","assets":[],"remote_providers":null,"core_path":"c"})",
       "error invalid type: null, expected a sequence at line 1 column 44"},
      {as_record<RuntimeBundle>, R"({"yaml":"y","assets":null,"core_path":"c"})",
       "error invalid type: null, expected a sequence at line 1 column 22"},
      {as_record<RuntimeBundle>, R"(["y",[]])",
       "error invalid length 3, expected struct RuntimeBundle with 4 elements at line 1 column 8"},
      {as_record<RuntimeBundle>, R"({"yaml":"y","assets":["x"],"core_path":"c"})",
       R"(error invalid type: string "x", expected struct RuntimeAsset at line 1 column 23)"},
      {as_record<RuntimeBundle>, R"({"yaml":"y","yaml":"z"})", "error duplicate field `yaml` at line 1 column 18"},
      {as_record<RuntimeBundle>, R"({"yaml":"y","core_path":"c"})", "error missing field `assets` at line 1 column 28"},
      {as_record<RemoteProvider>, R"(["d","https://x"])", R"(ok {"destination":"d","url":"https://x"})"},
      {as_record<RemoteProvider>, R"({"url":"https://x","destination":"d"})",
       R"(ok {"destination":"d","url":"https://x"})"},
      {as_record<RemoteProvider>, R"({"url":"u"})", "error missing field `destination` at line 1 column 11"},
      {as_record<StartTolmRequest>, R"({"runtime":["y",[],"c"],"proposed_session_token":"t"})",
       R"(error invalid type: string "c", expected a sequence at line 1 column 20)"},
      {as_record<StartTolmRequest>, R"({"runtime":["y",[],[],"c"],"proposed_session_token":"t"})",
       R"(ok {"runtime":{"yaml":"y","assets":[],"remote_providers":[],"core_path":"c"},"proposed_session_token":"t","macos_proxy":null})"},
      {as_record<StartTolmRequest>, R"({"runtime":["y",[],[],"c"],"proposed_session_token":"t","macos_proxy":null})",
       R"(ok {"runtime":{"yaml":"y","assets":[],"remote_providers":[],"core_path":"c"},"proposed_session_token":"t","macos_proxy":null})"},
      {as_record<StartTolmRequest>, R"([["y",[],[],"c"],"t"])",
       "error invalid length 2, expected struct StartTolmRequest with 3 elements at line 1 column 21"},
      {as_record<StartTolmRequest>, R"({"runtime":["y",[],[],"c"]})",
       "error missing field `proposed_session_token` at line 1 column 27"},
      {as_record<WriterConfig>, R"({"directory":"","max_log_size":0,"max_log_files":0})",
       R"(ok {"directory":"","max_log_size":0,"max_log_files":0})"},
      {as_record<WriterConfig>, R"({"directory":"d","max_log_size":1,"max_log_files":1.5})",
       "error invalid type: floating point `1.5`, expected usize at line 1 column 51"},
      {as_record<WriterConfig>, R"({"directory":"d","max_log_size":-1,"max_log_files":1})",
       "error invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {as_record<WriterConfig>, R"(["d",18446744073709551615,18446744073709551616])",
       "error invalid type: floating point `18446744073709551616.0`, expected usize at line 1 column 27"},
      {as_record<TolmConfig>, "{}", "error missing field `core_config` at line 1 column 2"},
      {as_record<TolmConfig>,
       R"({"core_config":["a","b","c"],"log_config":["d",1,2]})",
       "error invalid length 3, expected struct CoreConfig with 4 elements at line 1 column 28"},
      {as_record<RuntimeFileRequest>, R"({"offset":18446744073709551615,"destination":"p"})",
       R"(ok {"destination":"p","offset":18446744073709551615})"},
      {as_record<RuntimeFileRequest>, R"(["p"])",
       "error invalid length 1, expected struct RuntimeFileRequest with 2 elements at line 1 column 5"},
  });

  // The optional TolmConfig of a desired state: null is none.
  const auto tolm = [](std::string_view input) -> std::string {
    // The reader is used directly here instead of read_document. The result is an optional inside
    // an error-or-value: outer failure means a parse error, inner empty means null.
    json::Reader r(input);
    auto v = deserialize_tolm_config(r);
    if (!v) return v.error().message();
    return *v ? "some" : "none";
  };
  // Leading whitespace is skipped before the literal.
  EXPECT_EQ(tolm(" null"), "none");
  // A truncated literal fails as end of input at column 3. A wrong letter fails at that letter's
  // column, 4 for "nulL".
  EXPECT_EQ(tolm("nul"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(tolm("nulL"), "expected ident at line 1 column 4");
  // Anything that is not null must be a full config, so {} still needs core_config.
  EXPECT_EQ(tolm("{}"), "missing field `core_config` at line 1 column 2");
  // Array form: CoreConfig takes four strings and WriterConfig takes directory, size and file
  // count.
  EXPECT_EQ(tolm(R"([["a","b","c","d"],["d",1,2]])"), "some");
}

// The mode tag may come anywhere. Keys of other variants, or unknown keys, are ignored even when
// their values have the wrong type, like host:[1] on disabled or host:5 on pac. In array form the
// first element is the tag and the rest are the variant's fields. So ["pac"] reports length 0 for
// the fields after the tag, and [] reports the missing mode.
TEST(macos_proxy_config, tag_anywhere_and_variant_fields) {
  // port is u16, so 65536 and -1 are both invalid values, reported at the number's column 36.
  check({
      {as_proxy, R"({"mode":"disabled","host":[1],"x":{}})", R"(ok {"mode":"disabled"})"},
      {as_proxy, R"({"host":"127.0.0.1","bypass":"","x":[[1]],"port":8080,"mode":"global"})",
       R"(ok {"mode":"global","host":"127.0.0.1","port":8080,"bypass":""})"},
      {as_proxy, R"({"url":"http://127.0.0.1:1/commands/pac","mode":"pac","host":5})",
       R"(ok {"mode":"pac","url":"http://127.0.0.1:1/commands/pac"})"},
      {as_proxy, R"(["global","::1",1,"b"])", R"(ok {"mode":"global","host":"::1","port":1,"bypass":"b"})"},
      {as_proxy, R"({"url":"u"})", "error missing field `mode` at line 1 column 11"},
      {as_proxy, R"({"mode":"pac"})", "error missing field `url` at line 1 column 14"},
      {as_proxy, R"({"mode":"global","host":"h","port":1})", "error missing field `bypass` at line 1 column 37"},
      {as_proxy, R"({"mode":"socks"})",
       "error unknown variant `socks`, expected one of `disabled`, `global`, `pac` at line 1 column 9"},
      {as_proxy, R"({"mode":"pac","mode":"pac","url":"u"})", "error duplicate field `mode` at line 1 column 20"},
      {as_proxy, R"({"mode":"pac","url":"a","url":"b"})", "error duplicate field `url` at line 1 column 29"},
      // Keys of another variant are not this variant's: repeating them is harmless.
      {as_proxy, R"({"mode":"pac","url":"a","host":1,"host":2})", R"(ok {"mode":"pac","url":"a"})"},
      // Errors of the variant's fields come in document order, at their own positions.
      {as_proxy, R"({"port":"80","mode":"global","host":"h","host":"i","bypass":""})",
       R"(error invalid type: string "80", expected u16 at line 1 column 9)"},
      {as_proxy, R"({"host":"h","host":"i","port":"80","mode":"global","bypass":""})",
       "error duplicate field `host` at line 1 column 18"},
      {as_proxy, R"({"mode":"global","host":"h","port":65536,"bypass":""})",
       "error invalid value: integer `65536`, expected u16 at line 1 column 36"},
      {as_proxy, R"({"mode":"global","host":"h","port":-1,"bypass":""})",
       "error invalid value: integer `-1`, expected u16 at line 1 column 36"},
      {as_proxy, R"({"mode":1})", "error invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {as_proxy, "5", "error invalid type: integer `5`, expected internally tagged enum MacosProxyConfig at line 1 column 1"},
      {as_proxy, R"("pac")", R"(error invalid type: string "pac", expected internally tagged enum MacosProxyConfig at line 1 column 1)"},
      {as_proxy, "[]", "error missing field `mode` at line 1 column 2"},
      {as_proxy, R"(["pac"])",
       "error invalid length 0, expected struct variant MacosProxyConfig::Pac with 1 element at line 1 column 7"},
      {as_proxy, R"(["pac","u","v"])", "error trailing characters at line 1 column 12"},
      // Syntax errors anywhere in the object come out even after the tag is known.
      {as_proxy, R"({"mode":"pac","url":"u","x":[1,]})", "error trailing comma at line 1 column 32"},
  });
}

// Any change to how unknown values are skipped must keep accepting a million nesting levels, both
// beside envelope keys and inside the tagged proxy object.
TEST(records, a_million_levels_inside_unknown_keys_are_skipped) {
  const std::size_t depth = 1'000'000;
  // Balanced brackets, two million characters in total.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');

  // Beside the envelope's own keys.
  auto unit = deserialize_authenticated_session_request<Unit>(
      R"({"credentials":)" + creds + R"(,"deep":)" + deep + R"(,"session":)" + proof +
      R"(,"payload":null})");
  // ASSERT stops before unit is dereferenced on failure, and prints the parser's message.
  ASSERT_TRUE(unit) << unit.error().message();
  EXPECT_EQ(unit->session.generation, 7u);

  // Inside the proxy request's taken-in object, unknown and declared keys alike.
  const std::string bundle = R"({"yaml":"y","assets":[],"core_path":"c"})";
  // The bundle omits remote_providers, so the start request also relies on that default.
  const auto start = [&](const std::string& proxy) {
    return deserialize_authenticated_request<StartTolmRequest>(
        R"({"credentials":)" + creds + R"(,"payload":{"runtime":)" + bundle +
        R"(,"proposed_session_token":")" + std::string(token) + R"(","macos_proxy":)" + proxy +
        "}}");
  };
  // The deep key precedes "mode", so the reader has to get past it before it knows which variant
  // applies.
  auto with_proxy = start(R"({"deep":)" + deep + R"(,"mode":"pac","url":"u"})");
  ASSERT_TRUE(with_proxy) << with_proxy.error().message();
  EXPECT_EQ(with_proxy->payload.macos_proxy, MacosProxyConfig(ProxyPac{"u"}));

  // A declared field holding the deep array must fail with a type error. A substring search avoids
  // depending on the large column number.
  auto declared = start(R"({"mode":"pac","url":)" + deep + "}");
  ASSERT_FALSE(declared);
  EXPECT_NE(declared.error().message().find("invalid type: sequence, expected a string"),
            std::string::npos)
      << declared.error().message();
}

// Writers are checked byte for byte, including indentation and escaping.
TEST(record_writers, exact_bytes) {
  json::Writer info;
  // The default Writer style matches the compact output used above.
  serialize_protocol_info(service_protocol_info(), info);
  EXPECT_EQ(info.take(),
            R"({"build_version":"2.7.4","protocol":{"epoch":2,"revision":5},"min_client_revision":5})");

  // Pretty style indents by two spaces, writes ": " after keys and ends without a trailing
  // newline.
  const auto pretty_identity = [](const OwnerIdentity& id) {
    json::Writer w(json::Style::pretty);
    serialize_owner_identity(id, w);
    return w.take();
  };
  EXPECT_EQ(pretty_identity(WindowsIdentity{"S-1-5-21-1"}),
            "{\n  \"Windows\": {\n    \"sid\": \"S-1-5-21-1\"\n  }\n}");
  // The largest u32 uid and a zero gid are both written as plain integers.
  EXPECT_EQ(pretty_identity(UnixIdentity{4294967295u, 0}),
            "{\n  \"Unix\": {\n    \"uid\": 4294967295,\n    \"gid\": 0\n  }\n}");

  const auto outcome = [](const ProxyOutcome& o) {
    json::Writer w;
    serialize_proxy_outcome(o, w);
    return w.take();
  };
  // Outcomes are tagged by "status". Variants without data write only the tag.
  EXPECT_EQ(outcome(ProxyNotRequested{}), R"({"status":"not_requested"})");
  EXPECT_EQ(outcome(ProxyApplied{}), R"({"status":"applied"})");
  // Embedded quotes in the message are escaped as \".
  EXPECT_EQ(outcome(ProxyDirectFallback{"no \"proxy\""}),
            R"({"status":"direct_fallback","message":"no \"proxy\""})");

  // Nested one level deeper, as inside a desired state.
  json::Writer nested(json::Style::pretty);
  nested.begin_object();
  nested.key("last_writer_config");
  serialize_writer_config(WriterConfig{"C:\\logs", 10485760, 8}, nested);
  nested.end_object();
  EXPECT_EQ(nested.take(),
            "{\n  \"last_writer_config\": {\n    \"directory\": \"C:\\\\logs\",\n"
            "    \"max_log_size\": 10485760,\n    \"max_log_files\": 8\n  }\n}");
}

TEST(record_debug_forms, as_logged) {
  // The strings hold backslashes, a quote and a newline to exercise escaping in the debug form.
  const TolmConfig config{
      CoreConfig{R"(C:\ProgramData\orvi-service\cores\quarn-pelk.exe)", R"(\\.\pipe\quarn-pelk-production-1)",
                 "C:\\r\\config.yaml", "C:\\r"},
      WriterConfig{"C:\\logs \"x\"\n", 10485760, 8}};
  struct DebugCase {
    std::string actual;
    std::string_view expected;
  };
  // The debug form is Type { field: value, ... }. Strings are quoted with backslash, quote and
  // newline escaped, numbers are plain up to the u64 maximum, and nested records are written
  // inline.
  const DebugCase cases[] = {
      {debug_string(config.core_config),
       R"(CoreConfig { core_path: "C:\\ProgramData\\orvi-service\\cores\\quarn-pelk.exe", )"
       R"(core_ipc_path: "\\\\.\\pipe\\quarn-pelk-production-1", config_path: "C:\\r\\config.yaml", )"
       R"(config_dir: "C:\\r" })"},
      {debug_string(config.log_config),
       R"(WriterConfig { directory: "C:\\logs \"x\"\n", max_log_size: 10485760, max_log_files: 8 })"},
      {debug_string(TolmConfig{CoreConfig{"a", "b", "c", "d"}, WriterConfig{"e", 0, 18446744073709551615u}}),
       R"(TolmConfig { core_config: CoreConfig { core_path: "a", core_ipc_path: "b", config_path: "c", )"
       R"(config_dir: "d" }, log_config: WriterConfig { directory: "e", max_log_size: 0, )"
       R"(max_log_files: 18446744073709551615 } })"},
  };
  // Each actual string is computed when the array is built, so only the comparisons happen here.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
