/*
 * Checks the installer's command-line helpers: the preparation and installer option parsers,
 * last_path_component, quote_argument and join_quoted_arguments. Each refusal case passes a wide
 * argument list and compares the whole error chain, which pins both the wording and which check
 * fires first. The success tests show that values are taken exactly as given, even when they look
 * like options, and that a --sha256 digest attaches to the --install-core path just before it. The
 * quoting tests run the joined line back through CommandLineToArgvW, the system's own parser, to
 * show it splits into the same arguments.
 */
#include "management/installer_options.hpp"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/wide.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

using core::platform::narrow;
using Args = std::vector<std::wstring>;

// 64 hex characters, or 32 bytes. The first half is lower case and the second upper case, so both
// spellings are parsed.
const std::wstring HEX = L"00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
const std::wstring UNPAIRED = std::wstring(1, static_cast<wchar_t>(0xD800));

struct RefusedCase {
  const char* name;
  Args arguments;
  std::string message;
};

class PreparationRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PreparationRefusal, ends_with_its_text) {
  const auto options = parse_preparation_options(GetParam().arguments);
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().chain(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    cases, PreparationRefusal,
    ::testing::Values(
        RefusedCase{"gid_without_value", {L"--gid"}, "--gid requires an ID"},
        RefusedCase{"gid_letters", {L"--gid", L"abc"}, "invalid digit found in string"},
        RefusedCase{"gid_empty", {L"--gid", L""}, "cannot parse integer from empty string"},
        RefusedCase{"gid_minus", {L"--gid", L"-1"}, "invalid digit found in string"},
        RefusedCase{"gid_plus_alone", {L"--gid", L"+"}, "invalid digit found in string"},
        RefusedCase{"gid_two_plus", {L"--gid", L"++1"}, "invalid digit found in string"},
        RefusedCase{"gid_one_above_u32", {L"--gid", L"4294967296"},
                    "number too large to fit in target type"},
        RefusedCase{"gid_overflow_before_a_letter", {L"--gid", L"99999999999x"},
                    "number too large to fit in target type"},
        RefusedCase{"gid_letter_before_overflow", {L"--gid", L"9x9999999999"},
                    "invalid digit found in string"},
        RefusedCase{"prompt_without_value", {L"--ensure", L"--prompt"}, "--prompt requires text"},
        RefusedCase{"core_without_name", {L"--core"}, "--core requires a name and path"},
        RefusedCase{"core_name_not_unicode", {L"--core", UNPAIRED, L"C:\\x"}, "invalid core name"},
        RefusedCase{"core_without_path", {L"--core", L"quarn-pelk.exe"}, "--core requires a path"},
        RefusedCase{"unknown", {L"--core-only", L"--bogus"},
                    "unknown preparation argument: \"--bogus\""},
        RefusedCase{"option_case_matters", {L"--Ensure"}, "unknown preparation argument: \"--Ensure\""},
        RefusedCase{"prepare_install_again", {L"--prepare-install"},
                    "unknown preparation argument: \"--prepare-install\""},
        RefusedCase{"quotes_and_escapes", {L"a'b\"c\\d\te\r\n"},
                    "unknown preparation argument: \"a\\'b\\\"c\\\\d\\te\\r\\n\""},
        RefusedCase{"unpaired_surrogate", {L"--ensure" + UNPAIRED},
                    "unknown preparation argument: \"--ensure\\u{d800}\""},
        RefusedCase{"control_and_format_characters", {L"\x1b\x7f\x200b"},
                    "unknown preparation argument: \"\\u{1b}\\u{7f}\\u{200b}\""},
        RefusedCase{"printable_text_stays", {L"C:\\Tmp\\\x00e9\xd83d\xde00 x"},
                    "unknown preparation argument: \"C:\\\\Tmp\\\\\xc3\xa9\xf0\x9f\x98\x80 x\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Each option takes the next arguments as its values. "--core --ensure C:\x" names a core
// "--ensure". "--prompt --core" sets the prompt to "--core", replacing "first". The core path may
// hold an unpaired surrogate even though a name may not. Repeated flags are accepted, and
// 4294967295, the u32 maximum, is a valid --gid.
TEST(preparation_options, reads_every_option_in_order_and_takes_values_as_they_stand) {
  const std::wstring odd_path = L"C:\\odd" + UNPAIRED + L"\\quarn-pelk.exe";
  const auto options = parse_preparation_options(
      Args{L"--gid", L"+42", L"--prompt", L"first", L"--core", L"--ensure", L"C:\\x",
           L"--prompt", L"--core", L"--core", L"quarn-pelk.exe", odd_path, L"--ensure",
           L"--core-only", L"--gid", L"4294967295", L"--ensure"});
  ASSERT_TRUE(options) << options.error().chain();
  EXPECT_EQ(options->prompt, "--core");
  EXPECT_EQ(options->cores, (std::vector<RequestedCore>{{"--ensure", L"C:\\x"},
                                                         {"quarn-pelk.exe", odd_path}}));
  EXPECT_TRUE(options->ensure);
  EXPECT_TRUE(options->core_only);

  // With no arguments every field keeps its default.
  const auto none = parse_preparation_options(Args{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->cores.empty());
  EXPECT_FALSE(none->ensure);
  EXPECT_FALSE(none->core_only);
}

class InstallerRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(InstallerRefusal, ends_with_its_text) {
  const auto options = parse_installer_options(GetParam().arguments);
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().chain(), GetParam().message);
}

// A core path with no file name, such as a root, a bare drive, a path ending in "..", or a share,
// is refused. So is a name holding a colon, whether as a drive or a stream. For --sha256, the
// UTF-8 check fires before the order check. A second --sha256 is refused before its own value is
// read. 63 or 65 characters, a 'g', or an option taken as the value fail the length-and-digit
// check. --service-sha256 needs no core but may appear only once.
INSTANTIATE_TEST_SUITE_P(
    cases, InstallerRefusal,
    ::testing::Values(
        RefusedCase{"unknown", {L"--install-service", L"--Install-Service"},
                    "unknown installer argument: \"--Install-Service\""},
        RefusedCase{"unknown_with_backslash", {L"C:\\x"}, "unknown installer argument: \"C:\\\\x\""},
        RefusedCase{"prepare_install_later", {L"--debug", L"--prepare-install"},
                    "unknown installer argument: \"--prepare-install\""},
        RefusedCase{"core_without_path", {L"--install-core"}, "--install-core requires a path"},
        RefusedCase{"core_root", {L"--install-core", L"C:\\"}, "--install-core path has no file name"},
        RefusedCase{"core_bare_drive", {L"--install-core", L"C:"}, "--install-core path has no file name"},
        RefusedCase{"core_dot_dot", {L"--install-core", L"C:\\cores\\.."},
                    "--install-core path has no file name"},
        RefusedCase{"core_share", {L"--install-core", L"\\\\server\\share\\"},
                    "--install-core path has no file name"},
        RefusedCase{"core_name_with_a_drive", {L"--install-core", L"C:\\src\\D:x.exe"},
                    "unsupported core name D:x.exe"},
        RefusedCase{"core_name_with_a_stream", {L"--install-core", L"C:\\src\\x.exe:s"},
                    "unsupported core name x.exe:s"},
        RefusedCase{"sha_without_value", {L"--install-core", L"a.exe", L"--sha256"},
                    "--sha256 requires a hex digest"},
        RefusedCase{"sha_not_unicode_before_order", {L"--sha256", UNPAIRED},
                    "--sha256 digest is not valid UTF-8"},
        RefusedCase{"sha_before_core", {L"--sha256", HEX},
                    "--sha256 must follow the --install-core path it attests"},
        RefusedCase{"sha_twice_before_its_value_is_read",
                    {L"--install-core", L"C:\\in\\a.exe", L"--sha256", HEX, L"--sha256", L"zz"},
                    "--sha256 was given twice for \"C:\\\\in\\\\a.exe\""},
        RefusedCase{"sha_63", {L"--install-core", L"a.exe", L"--sha256", HEX.substr(1)},
                    "--sha256 expects 64 hex characters, got \"" + narrow(HEX.substr(1)) + "\""},
        RefusedCase{"sha_65", {L"--install-core", L"a.exe", L"--sha256", HEX + L"0"},
                    "--sha256 expects 64 hex characters, got \"" + narrow(HEX) + "0\""},
        RefusedCase{"sha_letter_g", {L"--install-core", L"a.exe", L"--sha256", L"g" + HEX.substr(1)},
                    "--sha256 expects 64 hex characters, got \"g" + narrow(HEX.substr(1)) + "\""},
        RefusedCase{"sha_value_is_an_option", {L"--install-core", L"a.exe", L"--sha256", L"--debug"},
                    "--sha256 expects 64 hex characters, got \"--debug\""},
        RefusedCase{"service_sha_without_value", {L"--service-sha256"},
                    "--service-sha256 requires a hex digest"},
        RefusedCase{"service_sha_not_unicode", {L"--service-sha256", UNPAIRED},
                    "--service-sha256 digest is not valid UTF-8"},
        RefusedCase{"service_sha_twice", {L"--service-sha256", HEX, L"--service-sha256", L"x"},
                    "--service-sha256 was given twice"},
        RefusedCase{"service_sha_short", {L"--service-sha256", L"abc"},
                    "--service-sha256 expects 64 hex characters, got \"abc\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(installer_options, chooses_the_path_and_attests_the_last_core) {
  {
    const auto none = parse_installer_options(Args{});
    ASSERT_TRUE(none);
    // With no arguments the service path is taken.
    EXPECT_TRUE(takes_service_path(*none));
    EXPECT_FALSE(none->install_service);
    EXPECT_FALSE(none->debug);
  }
  {
    const auto core_only = parse_installer_options(
        Args{L"--install-core", L"C:\\in\\quarn-pelk.exe", L"--service-sha256", HEX});
    ASSERT_TRUE(core_only);
    // Only --install-core turns the choice away from the service path. The --service-sha256 digest
    // does not affect it.
    EXPECT_FALSE(takes_service_path(*core_only)) << "the service digest leaves the path choice alone";
    ASSERT_EQ(core_only->explicit_cores.size(), 1u);
    EXPECT_EQ(core_only->explicit_cores[0].file_name.native(), L"quarn-pelk.exe");
    ASSERT_TRUE(core_only->service_sha256);
    EXPECT_EQ((*core_only->service_sha256)[0], 0x00);
    EXPECT_EQ((*core_only->service_sha256)[31], 0xFF);
  }
  {
    const auto both = parse_installer_options(
        Args{L"--install-core", L"a\\one.exe", L"--install-core", L"b\\two.exe", L"--sha256", HEX,
             L"--install-service", L"--install-service"});
    ASSERT_TRUE(both);
    EXPECT_TRUE(takes_service_path(*both));
    ASSERT_EQ(both->explicit_cores.size(), 2u);
    EXPECT_FALSE(both->explicit_cores[0].sha256);
    ASSERT_TRUE(both->explicit_cores[1].sha256);
    // Byte 9 comes from characters 18 and 19 of HEX, "99". Byte 26 comes from characters 52 and
    // 53, "AA", in the upper-case half.
    EXPECT_EQ((*both->explicit_cores[1].sha256)[9], 0x99);
    EXPECT_EQ((*both->explicit_cores[1].sha256)[26], 0xAA) << "upper-case digits are accepted";
    // The digest attaches only to the core path just before it, and the source is kept exactly as
    // given.
    EXPECT_EQ(both->explicit_cores[1].source.native(), L"b\\two.exe");
  }
  {
    const auto ensure = parse_installer_options(Args{L"--ensure-service"});
    ASSERT_TRUE(ensure);
    EXPECT_TRUE(ensure->ensure_service);
    // --ensure-service also sets install_service.
    EXPECT_TRUE(ensure->install_service);
  }
  {
    const auto named_debug = parse_installer_options(Args{L"--install-core", L"--debug"});
    ASSERT_TRUE(named_debug);
    // "--debug" is consumed as the core path, so the debug flag stays off.
    EXPECT_FALSE(named_debug->debug);
    ASSERT_EQ(named_debug->explicit_cores.size(), 1u);
    EXPECT_EQ(named_debug->explicit_cores[0].file_name.native(), L"--debug");
  }
}

TEST(last_path_component, is_the_last_named_component_as_given) {
  const struct {
    const wchar_t* path;
    const wchar_t* expected;  // null: none
  } cases[] = {
      {L"C:\\dir\\Core.EXE", L"Core.EXE"},
      {L"core.exe", L"core.exe"},
      {L"dir\\core.exe\\", L"core.exe"},
      {L"dir/./core.exe/.", L"core.exe"},
      {L"C:core.exe", L"core.exe"},
      {L"\\\\server\\share\\x.exe", L"x.exe"},
      {L"\\\\?\\C:\\cores\\x.exe", L"x.exe"},
      {L"\\\\?\\UNC\\server\\share\\x.exe", L"x.exe"},
      {L"..\\x.exe", L"x.exe"},
      {L"", nullptr},
      {L"C:", nullptr},
      {L"C:\\", nullptr},
      {L"\\", nullptr},
      {L".", nullptr},
      {L"..", nullptr},
      {L"dir\\..", nullptr},
      {L"\\\\server\\share", nullptr},
      {L"\\\\?\\C:\\", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.path));
    const auto component = last_path_component(c.path);
    if (c.expected == nullptr) {
      EXPECT_FALSE(component) << narrow(*component);
    } else {
      ASSERT_TRUE(component);
      EXPECT_EQ(*component, c.expected);
    }
  }
}

TEST(quote_argument, escapes_only_where_the_parser_would_misread) {
  const struct {
    const wchar_t* argument;
    const wchar_t* quoted;
  } cases[] = {
      {L"", L"\"\""},
      {L"plain", L"\"plain\""},
      {L"C:\\Program Files\\orvi\\x.exe", L"\"C:\\Program Files\\orvi\\x.exe\""},
      {L"ends\\", L"\"ends\\\\\""},
      {L"ends\\\\", L"\"ends\\\\\\\\\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"a\\b", L"\"a\\b\""},
      {L"\\\\server\\share", L"\"\\\\server\\share\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.argument), c.quoted) << narrow(c.argument);
}

TEST(join_quoted_arguments, gives_the_same_arguments_back_through_the_system_parser) {
  EXPECT_EQ(join_quoted_arguments(Args{}), L"");
  EXPECT_EQ(join_quoted_arguments(Args{L"--install-service", L""}), L"\"--install-service\" \"\"");
  // An unpaired surrogate becomes U+FFFD when joined, which is why the round trip below leaves it
  // out.
  EXPECT_EQ(join_quoted_arguments(Args{L"x" + UNPAIRED}), L"\"x\xFFFD\"");

  const Args arguments{L"--install-core", L"C:\\Users\\A B\\Temp\\stage\\quarn-pelk.exe",
                       L"--sha256", HEX, L"", L"tail\\", L"in\"side", L"\\\"", L"a\\\\b c\\"};
  // A program name goes first because CommandLineToArgvW parses the first token by different
  // rules. split + 1 then skips it.
  const std::wstring line = L"installer.exe " + join_quoted_arguments(arguments);
  int count = 0;
  LPWSTR* split = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(split, nullptr);
  Args back(split + 1, split + count);
  ::LocalFree(split);
  EXPECT_EQ(back, arguments);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
