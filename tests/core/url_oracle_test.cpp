// The URL parser against an independent implementation of the same standard: Node.js's URL
// class, over a hand-picked table and a generated corpus. Fails when node cannot be run.
#include "core/url.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tolm_quarn_service_ipc::core {
namespace {

// The one known divergence: the reduced IDNA step refuses non-ASCII domains that full IDNA
// processing accepts.
constexpr std::string_view non_ascii_domain_limit = "non-ASCII domain names are not supported";

// Writes each byte as two lowercase hex digits, so "a\n" becomes "610a". Inputs and answers can
// then hold spaces, newlines and invalid UTF-8 and still travel one per line between this test and
// the node script.
std::string to_hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Reverses to_hex two digits at a time. An odd trailing digit is dropped by the `i + 1 < size`
// bound, and an empty string gives an empty string. std::stoi throws if a pair is not hex.
std::string from_hex(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// {"fail"} or {"ok", href, host, hostname, port, pathname, search, hash}.
std::vector<std::string> fields_of(const std::string& answer) {
  // The status word is the text before the first space; a bare "fail" has no space, so it becomes
  // the whole word and the only field. Hex digits contain neither '=' nor ' ', so each '=' starts
  // exactly one field and the next space ends it.
  std::vector<std::string> fields{answer.substr(0, answer.find(' '))};
  for (std::size_t at = answer.find('='); at != std::string::npos; at = answer.find('=', at + 1)) {
    const std::size_t end = answer.find(' ', at);
    // When no space follows, passing npos as the length takes the rest of the string, so the last
    // field is read to the end.
    fields.push_back(from_hex(answer.substr(at + 1, end == std::string::npos ? end : end - at - 1)));
  }
  return fields;
}

// Two places where Node.js 20 (ada 2.9) departs from the standard's path state; the parser
// follows the standard, and the comparison lets exactly these differences pass:
//  - a ".." that empties the path of a non-special URL leaves the empty segment behind
//    ("sc://h/.." is "sc://h/"), node drops it ("sc://h");
//  - a file URL's first segment is kept by ".." only when it is a drive letter ("file:/a:b/.."
//    is "file:///"), node keeps any segment that begins with a letter and ":".
bool is_known_node_divergence(std::string input, const std::vector<std::string>& ours,
                              const std::vector<std::string>& node) {
  // Only two full "ok" answers can diverge this way: a status plus seven components. Any refusal
  // on either side is a real mismatch.
  if (ours.size() != 8 || node.size() != 8) return false;
  // The parser drops tab, newline and carriage return and reads "%2E" like "%2e". So the input is
  // stripped and lowercased first, and then "/.\t." or "/%2E." still count as a double-dot
  // segment.
  std::erase_if(input, [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; });
  for (auto& ch : input) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const bool has_double_dot = input.find("/..") != std::string::npos || input.find("/.%2e") != std::string::npos ||
                              input.find("/%2e.") != std::string::npos || input.find("/%2e%2e") != std::string::npos;
  if (!has_double_dot) return false;
  // Indexes 2, 3, 4, 6 and 7 are host, hostname, port, search and hash, and all must agree. Only
  // href (1) and pathname (5) may differ, because the path difference also shows in href.
  for (std::size_t i : {2, 3, 4, 6, 7})
    if (ours[i] != node[i]) return false;
  const std::string& our_path = ours[5];
  const std::string& node_path = node[5];
  // Non-special case: we keep "/" where node leaves the path empty.
  if (!ours[1].starts_with("file:")) return our_path == "/" && node_path.empty();
  // File case: node's path must start with a letter and ':', not followed by '/' (which would be a
  // real drive letter like "/c:/"), and our path must not keep that first segment. Example: node
  // "/a:b/" has size 5, then 'a', ':' and 'b'. Its first segment is "/a:b", and our "/" does not
  // start with it, so the difference passes.
  return node_path.size() > 4 && node_path[0] == '/' && std::isalpha(static_cast<unsigned char>(node_path[1])) &&
         node_path[2] == ':' && node_path[3] != '/' && !our_path.starts_with(node_path.substr(0, node_path.find('/', 1)));
}

// "fail", or "ok" and the seven components as node's URL class names them.
std::string our_answer(const std::string& input, std::string* reason) {
  // Builds a line in the same format as the node script's output, so that two equal answers
  // compare as equal strings.
  auto url = parse_url(input);
  if (!url) {
    *reason = url.error().message();
    return "fail";
  }
  // A URL without a host gives empty hostname and host, as node's getters do.
  const std::string hostname = url->host ? serialize_url_host(*url->host) : "";
  const std::string port = url->port ? std::to_string(*url->port) : "";
  const std::string host = port.empty() ? hostname : hostname + ":" + port;
  // An empty query or fragment (a bare "?" or "#") gives an empty search or hash, as node's
  // getters do. The "?" or "#" appears only when there is content after it.
  const std::string search = url->query && !url->query->empty() ? "?" + *url->query : "";
  const std::string hash = url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "";
  std::string out = "ok";
  // The field order must match the order of the node script's output and the indexes used in
  // is_known_node_divergence: href, host, hostname, port, pathname, search, hash.
  for (const std::string& field :
       {serialize_url(*url), host, hostname, port, serialize_url_path(*url), search, hash})
    out += " =" + to_hex(field);
  return out;
}

// Raw byte escapes are split into adjacent literals, as in "a\xef\xbd\xa1" "b". Without the split,
// the hex escape would take the following 'b' as another digit.
std::vector<std::string> hand_table() {
  return {
      "http://127.0.0.1:33331/commands/pac", "foo://127.0.0.1:1/commands/pac", "HTTP://H/",
      "http:/h", "http:h", "http:\\\\h\\a", "http://h?", "http://h#", "http://user:pa:ss@h/",
      "http://a@b@h/", "http://@h/", "http://:@h/", "http://h:0080/", "ws://h:80/", "foo://h:80/",
      "http://h/x/%2e%2E/y", "http://h/x/..%2f", "a:/..//x", "non-spec:/.//p", "a://", "a:",
      "foo:a b ?q", "file:c:/x/..", "file://host/c|/x", "file://C:/x", "file:///C:/../x", "file:..",
      "http://[::1.2.3.4]/", "http://[1:2:3:4:5:6:7::]/", "http://[1::2:3:4:5:6:7:8]/",
      "http://4294967296/", "http://0x/", "http://a.0x/", "http://09/", "http://1.2.3.4.5/",
      "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97\xe3\x80\x82\xef\xbc\x91/", "http://%EF%BC%91.0.0.1/",
      "http://a\xef\xbd\xa1" "b/", "http://xn--nxasmq6b/", "http://xn--/", "http://xn--a.com/",
      "sc://\xc3\xb1/", "http://h/\xff\xfe", "http://h/\xe0\x80\x80", "http://h/\xf4\x90\x80\x80",
      "http://h/\xed\xa0\x80", "http://h/\xc3", "  \x01http://h/ \x1f", "ht\ttp://h\n/a\rb",
      "http://b\xc3\xbc" "cher.example/",
  };
}

// Each URL joins one random pick from every component list. An entry repeated in a list, such as
// "" or "//", is picked more often. Because the lists mix valid and broken parts, both accepted
// and refused URLs come out in quantity.
std::vector<std::string> generated_corpus(std::size_t count) {
  const std::vector<std::string> schemes = {"http:", "HTTP:", "https:", "ws:", "wss:", "ftp:", "file:",
                                            "foo:", "sc:", "mailto:", "h2-x.y+z:", "1http:", ""};
  const std::vector<std::string> slashes = {"//", "//", "//", "/", "", "\\\\", "///", "/\\", "\\/"};
  const std::vector<std::string> userinfo = {"", "", "", "u@", "u:p@", ":p@", "@", "u:@", "a@b@",
                                             "u%40:p%3a@", "\xc3\xbc:\xc3\x9f@", "u p@", "[:]@"};
  const std::vector<std::string> hosts = {
      "127.0.0.1", "127.1", "0x7f.1", "0177.0.0.1", "2130706433", "4294967295", "4294967296", "0x",
      "0x.0x", "1.2.3.4.", "1.2.3.4.5", "09", "08.1", "0xfg", "256.1", "1.256", "1.65536",
      "1.2.65536", "1.2.3.256", "0x100000000", "1.0x1000000", "example.COM", "EXAMPLE.com.",
      "ex%41mple", "%31%32%37.0.0.1", "a..b", ".", "..", "a%2eb", "%2e", "%zz", "a%00b", "a b",
      "a<b", "a^b", "a|b", "x_y-z~!$&'()*+,;=", "xn--nxasmq6b", "localhost", "LOCALHOST", "[::1]",
      "[::]", "[0:0:0:0:0:0:0:1]", "[1:0:0:2:0:0:0:3]", "[1:0:0:2:0:0:3:4]", "[::ffff:127.0.0.1]",
      "[::1.2.3.4]", "[1:2:3:4:5:6:7:8]", "[1::2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7::]", "[::1",
      "::1]", "[::1%25x]", "[ABCD::ef]", "[::1.2.3]", "[::01.2.3.4]", "[1:2:3:4:5:6:1.2.3.4]",
      "[1::1.2.3.4]", "[:1]", "[1:]", "[::1]]", "[]",
      "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x91",
      "a\xe3\x80\x82" "b", "\xef\xbc\xa1\xef\xbd\xa1\xef\xbc\xa2", "%EF%BC%91.1", "\xef\xbc\x85",
      "", "C:", "c|", "h:", "-", "a.b.c.d.e.f"};
  const std::vector<std::string> ports = {"", "", "", ":", ":80", ":0080", ":443", ":21", ":8080", ":0",
                                          ":65535", ":65536", ":1x", ":-1", ":+1", ":99999999999999"};
  const std::vector<std::string> paths = {
      "", "/", "/commands/pac", "/a/../b", "/a/./b", "/%2e%2E/x", "/a/.%2e/b", "/./", "/..",
      "\\a\\..\\b", "/a b", "/\xc3\xa9", "/\xff", "/%zz", "/a^b`{}|\"<>", "//x", "/c|/x",
      "/C:/../x", "/a/..%2f", "/.//x", "a/b", "..", "/x/%2e", "/x/%2E%2e/..", "/%2e.", "/.%2E/y"};
  const std::vector<std::string> queries = {"", "", "?", "?a=b", "?a b'\"<>`", "?\xc3\xa9", "?/..\\"};
  const std::vector<std::string> fragments = {"", "", "#", "#f", "#a b`<\"", "#\xc3\xa9#", "#?x"};
  const std::string noise = "\t\n\r \x01";

  // A fixed seed repeats the same corpus on every run with the same standard library, so a
  // reported mismatch can be reproduced.
  std::mt19937 rng(104);
  auto pick = [&](const std::vector<std::string>& v) {
    // Picks a uniform index in [0, size - 1]; every list passed in is non-empty.
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string url = pick(schemes) + pick(slashes) + pick(userinfo) + pick(hosts) + pick(ports) +
                      pick(paths) + pick(queries) + pick(fragments);
    // Tabs and newlines anywhere, controls and spaces at the ends.
    if (i % 5 == 0) {
      // The position runs from 0 to size inclusive, so the character can also go at the very end.
      const auto at = std::uniform_int_distribution<std::size_t>(0, url.size())(rng);
      // Index 0 to 2 picks only tab, newline or carriage return: the characters the parser removes
      // anywhere in the input.
      url.insert(at, 1, noise[std::uniform_int_distribution<std::size_t>(0, 2)(rng)]);
    }
    // Every seventh URL gets " \x01" before it and "\r \x01" after it, to test trimming of
    // controls and spaces at the ends. Index 0, and every 35th index after it, gets both this and
    // the inserted character.
    if (i % 7 == 0) url = noise.substr(3) + url + noise.substr(2);
    out.push_back(std::move(url));
  }
  return out;
}

// The hand table comes first, then 30000 generated inputs, for about 30050 in all. The answers are
// matched to inputs by position.
TEST(url_oracle, agrees_with_node) {
  std::vector<std::string> inputs = hand_table();
  for (auto& url : generated_corpus(30000)) inputs.push_back(std::move(url));

  // The process id in the file name keeps test runs on one machine from sharing a file.
  const auto file = std::filesystem::temp_directory_path() /
                    fmt::format("orvi-url-oracle-{}.txt", static_cast<long>(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    // Binary mode keeps every byte as written. Each line is 'u' followed by the input's hex.
    for (const auto& input : inputs) out << 'u' << to_hex(input) << '\n';
  }
  std::string output;
  // Stderr is merged into the pipe, so a node error message shows up in the status failure below.
  FILE* node = ::popen(fmt::format("node '{}' '{}' 2>&1", ORVI_URL_ORACLE_SCRIPT, file.string()).c_str(), "r");
  ASSERT_NE(node, nullptr) << "cannot start node";
  std::array<char, 65536> chunk;
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), node)) output.append(chunk.data(), n);
  const int status = ::pclose(node);
  // The file is removed before the status assertion, so a failed run leaves no file behind.
  std::filesystem::remove(file);
  ASSERT_EQ(status, 0) << "node could not be run:\n" << output.substr(0, 2000);

  std::vector<std::string> answers;
  // A trailing newline does not add an empty last answer, because the loop stops at the end of the
  // output.
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = output.find('\n', start);
    answers.push_back(output.substr(start, end - start));
    start = end == std::string::npos ? output.size() : end + 1;
  }
  // One answer per input, in the same order; any other count would pair inputs with the wrong
  // answers.
  ASSERT_EQ(answers.size(), inputs.size());

  std::size_t mismatches = 0, limited = 0, failures = 0, diverged = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string reason;
    const std::string ours = our_answer(inputs[i], &reason);
    // Counted before the equality check, so refusals that node agrees with also count toward the
    // bounds at the end.
    if (ours == "fail") ++failures;
    if (ours == answers[i]) continue;
    // If node also refused, the two answers were both "fail" and already matched. So this branch
    // only skips inputs that node accepts and the parser refuses at the reduced IDNA limit.
    if (reason == non_ascii_domain_limit && answers[i] != "fail") {
      ++limited;
      continue;
    }
    const auto our_fields = fields_of(ours), node_fields = fields_of(answers[i]);
    if (is_known_node_divergence(inputs[i], our_fields, node_fields)) {
      ++diverged;
      continue;
    }
    // Every mismatch is counted, but only the first 25 are printed, to keep the output short.
    if (++mismatches <= 25) {
      auto show = [](const std::vector<std::string>& fields) {
        std::string shown;
        for (const auto& f : fields) shown += " \"" + f + "\"";
        return shown;
      };
      ADD_FAILURE() << ::testing::PrintToString(inputs[i]) << "\n  ours:" << show(our_fields) << " " << reason
                    << "\n  node:" << show(node_fields);
    }
  }
  // About 30050 inputs means more than 3005 and fewer than 27045 refusals.
  EXPECT_EQ(mismatches, 0u);
  // The corpus must exercise both outcomes, or the comparison says little.
  EXPECT_GT(failures, inputs.size() / 10);
  EXPECT_LT(failures, inputs.size() * 9 / 10);
  // A summary is printed even when the test passes, so shifts in the skipped and divergent counts
  // can be seen.
  std::printf("url oracle: %zu inputs, %zu refused, %zu skipped at the non-ASCII domain limit, "
              "%zu known divergences of node\n",
              inputs.size(), failures, limited, diverged);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
