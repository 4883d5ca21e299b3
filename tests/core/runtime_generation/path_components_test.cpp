/*
 * Checks how path_components splits a Windows path string, in char (UTF-8) or wchar_t form, into
 * typed components: an optional prefix with its kind and text, a root, "." and ".." markers, and
 * normal names. The parameterised cases render each split as text and check is_absolute on it.
 * Further tests compare component lists with == and starts_with. is_reserved_device_name is
 * checked on names from test_support in both encodings.
 */
#include "core/runtime_generation/path_components.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/device_names.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {
namespace {

// Names each PrefixKind for render; "?" is returned for a value outside the enumerators.
const char* prefix_name(PrefixKind kind) {
  switch (kind) {
    case PrefixKind::verbatim: return "verbatim";
    case PrefixKind::verbatim_unc: return "verbatim_unc";
    case PrefixKind::verbatim_disk: return "verbatim_disk";
    case PrefixKind::device: return "device";
    case PrefixKind::unc: return "unc";
    case PrefixKind::disk: return "disk";
  }
  return "?";
}

// `disk(C) / Users . ..`: one word per component, separated by spaces.
std::string render(const PathComponents<char>& components) {
  std::string out;
  for (const auto& c : components) {
    // A space goes before every component but the first, so an empty list renders as "".
    if (!out.empty()) out += ' ';
    switch (c.kind) {
      case ComponentKind::prefix: out += std::string(prefix_name(c.prefix)) + "(" + c.text + ")"; break;
      case ComponentKind::root: out += "/"; break;
      case ComponentKind::current: out += "."; break;
      case ComponentKind::parent: out += ".."; break;
      // Brackets show where a name begins and ends, so a name holding a separator such as "a/b"
      // stays readable.
      case ComponentKind::normal: out += "[" + c.text + "]"; break;
    }
  }
  return out;
}

struct split_case {
  const char* path;
  const char* components;
  bool absolute;
};

class split : public ::testing::TestWithParam<split_case> {};

TEST_P(split, gives_components_and_absoluteness) {
  const auto& c = GetParam();
  const auto components = path_components<char>(c.path);
  EXPECT_EQ(render(components), c.components) << c.path;
  EXPECT_EQ(is_absolute(components), c.absolute) << c.path;
  // The UTF-16 reading agrees with the UTF-8 one.
  const std::wstring wide(c.path, c.path + std::char_traits<char>::length(c.path));
  // Only the count and absoluteness are compared for the wide form, since render takes char
  // components.
  EXPECT_EQ(path_components<wchar_t>(wide).size(), components.size()) << c.path;
  EXPECT_EQ(is_absolute(path_components<wchar_t>(wide)), c.absolute) << c.path;
}

// Repeated separators, trailing separators and inner "." are dropped, while a leading "." and
// every ".." stay. A root or drive alone is not absolute, as "\\x" and "C:x" show. Verbatim,
// device and UNC prefixes are absolute even with nothing after them.
INSTANTIATE_TEST_SUITE_P(
    cases, split,
    ::testing::Values(
        split_case{"", "", false},
        split_case{"rules\\geo.dat", "[rules] [geo.dat]", false},
        split_case{"rules//./geo.dat", "[rules] [geo.dat]", false},
        split_case{"./x", ". [x]", false},
        split_case{"a/./b/", "[a] [b]", false},
        split_case{"geo/../../x", "[geo] .. .. [x]", false},
        split_case{"..\\x", ".. [x]", false},
        split_case{"/x", "/ [x]", false},
        split_case{"\\x", "/ [x]", false},
        split_case{"C:x", "disk(C) [x]", false},
        split_case{"C:\\Users\\u", "disk(C) / [Users] [u]", true},
        split_case{"c:/Users/./u", "disk(c) / [Users] [u]", true},
        split_case{"\\\\?\\C:\\Users\\u", "verbatim_disk(C) / [Users] [u]", true},
        // Inside a verbatim path only `\` separates and `.` is a component of its own.
        split_case{"\\\\?\\C:\\a/b\\.\\c", "verbatim_disk(C) / [a/b] . [c]", true},
        split_case{"\\\\?\\UNC\\server\\share\\x", "verbatim_unc(server\\share) / [x]", true},
        split_case{"\\\\?\\unc\\server\\share", "verbatim_unc(server\\share)", true},
        split_case{"\\\\?\\pipe\\name", "verbatim(pipe) / [name]", true},
        split_case{"\\\\?\\GLOBALROOT\\Device\\x", "verbatim(GLOBALROOT) / [Device] [x]", true},
        split_case{"\\\\.\\pipe\\name", "device(pipe) / [name]", true},
        split_case{"//./COM1", "device(COM1)", true},
        split_case{"\\\\server\\share\\dir", "unc(server\\share) / [dir]", true},
        split_case{"//server/share", "unc(server\\share)", true}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(components, compare_prefix_kinds_and_names_byte_for_byte) {
  auto p = [](const char* text) { return path_components<char>(text); };
  // In a verbatim path the empty name between two backslashes is dropped, so both spellings split
  // alike.
  EXPECT_EQ(p("\\\\?\\C:\\Users\\\\u"), p("\\\\?\\C:\\Users\\u"));
  EXPECT_NE(p("C:\\Users\\u"), p("\\\\?\\C:\\Users\\u"));  // plain drive vs verbatim drive
  // Names compare byte for byte, so letter case in a name, or in the drive letter below, makes
  // paths differ.
  EXPECT_NE(p("\\\\?\\C:\\users\\u"), p("\\\\?\\C:\\Users\\u"));
  EXPECT_NE(p("\\\\?\\c:\\Users\\u"), p("\\\\?\\C:\\Users\\u"));
  // A plain UNC prefix and a verbatim UNC prefix naming the same server and share are different
  // prefix kinds.
  EXPECT_NE(p("\\\\server\\share"), p("\\\\?\\UNC\\server\\share"));

  // starts_with compares whole components, so a path starts with itself and with each of its
  // parents.
  EXPECT_TRUE(starts_with(p("\\\\?\\C:\\Users\\u\\geo.dat"), p("\\\\?\\C:\\Users\\u")));
  EXPECT_TRUE(starts_with(p("\\\\?\\C:\\Users\\u"), p("\\\\?\\C:\\Users\\u")));
  // A name that merely begins like the root's last name is another directory.
  EXPECT_FALSE(starts_with(p("\\\\?\\C:\\Users\\u2\\geo.dat"), p("\\\\?\\C:\\Users\\u")));
  // A shorter path does not start with a longer one.
  EXPECT_FALSE(starts_with(p("\\\\?\\C:\\Users"), p("\\\\?\\C:\\Users\\u")));
}

// The UTF-16 (Windows) or UTF-32 form of a UTF-8 name of one- and two-byte sequences.
std::wstring wide_name(const std::string& name) {
  std::wstring out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // Bytes below 0x80 are ASCII and map to the same code unit.
    if (byte < 0x80) {
      out += static_cast<wchar_t>(byte);
    } else {
      // For a two-byte sequence, the low five bits of the lead byte are shifted left by six and
      // joined with the low six bits of the next byte. For example, the bytes C2 B9 give (0x02 <<
      // 6) | 0x39 = 0xB9. Names must hold no longer sequences.
      out += static_cast<wchar_t>(((byte & 0x1F) << 6) | (static_cast<unsigned char>(name[++i]) & 0x3F));
    }
  }
  return out;
}

TEST(reserved_device_names, are_recognised_in_both_encodings) {
  for (const std::string& name : test_support::reserved_device_names()) {
    // Each reserved name must be recognised both as UTF-8 bytes and as wide characters.
    EXPECT_TRUE(is_reserved_device_name<char>(name)) << name;
    EXPECT_TRUE(is_reserved_device_name<wchar_t>(wide_name(name))) << name;
  }
  // The look-alike names must be refused in both encodings.
  for (const std::string& name : test_support::DEVICE_LOOKALIKE_NAMES) {
    EXPECT_FALSE(is_reserved_device_name<char>(name)) << name;
    EXPECT_FALSE(is_reserved_device_name<wchar_t>(wide_name(name))) << name;
  }
  // A colon ends the stem as a point does; so does white space before the point.
  for (const char* name : {"nul:", "con:stream", "AUX\u3000.txt"}) {
    EXPECT_TRUE(is_reserved_device_name<char>(name)) << name;
  }
  // An empty name is not reserved.
  EXPECT_FALSE(is_reserved_device_name<char>(""));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::runtime_generation
