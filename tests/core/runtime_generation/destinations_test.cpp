/*
 * Pins down how runtime destinations are normalized and which are refused, through
 * check_relative_destination, validate_runtime_destination, resolve_runtime_destination and
 * collect_remote_providers. Destinations arrive with either separator and leave in forward-slash
 * form. Refusals carry ServiceErrorCode::InvalidRuntimeAsset and an exact message, and most
 * messages quote only the last component. The parameterized table covers traversal and anchoring,
 * the generation's own file names, staging temporaries, Windows device names and control
 * characters.
 */
#include "core/runtime_generation/destinations.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolm_quarn_service_ipc::core::runtime_generation {
namespace {

// Shared text for every destination that leaves the generation or is anchored elsewhere, the empty
// one included.
const char* const TRAVERSING = "runtime asset destination must be a non-traversing relative path";

// Both checks in the order every caller runs them; "" as the message means accepted.
struct destination_case {
  std::string destination;
  std::string outcome;  // the normalized destination, or the refusal
};

class destination : public ::testing::TestWithParam<destination_case> {};

TEST_P(destination, is_normalized_or_refused) {
  const auto& c = GetParam();
  auto checked = check_relative_destination(c.destination);
  // The second check runs only on the first's normalized output; on a refusal the error is moved
  // into the same result type, so both paths end in one comparison.
  auto outcome = checked ? validate_runtime_destination(*checked) : std::move(checked).error();
  if (outcome) {
    EXPECT_EQ(*outcome, c.outcome);
  } else {
    EXPECT_EQ(outcome.error().chain(), c.outcome);
    ASSERT_NE(outcome.error().find_service_error(), nullptr);
    EXPECT_EQ(outcome.error().find_service_error()->code, ServiceErrorCode::InvalidRuntimeAsset);
  }
}

// Message for names Windows resolves to a device, a stream or a trimmed name; the argument comes
// already quoted and escaped.
std::string another_file(const std::string& quoted) {
  return "runtime asset destination " + quoted + " names another file on Windows filesystems";
}

// Test names are the case indexes, since destinations hold characters not allowed in names. A
// leading "." component is refused while inner ones are dropped. config.yaml and
// .runtime-manifest.json are owned only at the top, in any letter case. A staging name needs a
// leading dot and, after the last .staging-, digits, a dash and digits only. CON, AUX, NUL,
// CONIN$, COM or LPT with 0-9 or a superscript digit, a colon, and a trailing dot or space are
// refused; COM10 and a leading space pass. Bytes below 0x20 are refused and escaped in the
// message; 0x7F is not refused.
INSTANTIATE_TEST_SUITE_P(
    cases, destination,
    ::testing::Values(
        // Normal names in any spelling of the separators.
        destination_case{"rules\\geo.dat", "rules/geo.dat"},
        destination_case{"rules/geo.dat", "rules/geo.dat"},
        destination_case{"rules//./geo.dat", "rules/geo.dat"},
        destination_case{"geo.dat", "geo.dat"},
        destination_case{"a/./b", "a/b"},
        destination_case{"Regeln/Gebiet-ü.dat", "Regeln/Gebiet-ü.dat"},
        // Leaving the generation, or a path anchored elsewhere.
        destination_case{"", TRAVERSING},
        destination_case{"geo/../../x", TRAVERSING},
        destination_case{"..\\x", TRAVERSING},
        destination_case{"a/..", TRAVERSING},
        destination_case{"C:x", TRAVERSING},
        destination_case{"C:\\x", TRAVERSING},
        destination_case{"\\x", TRAVERSING},
        destination_case{"/x", TRAVERSING},
        destination_case{"./x", TRAVERSING},
        destination_case{"\\\\server\\share\\x", TRAVERSING},
        destination_case{"\\\\?\\C:\\x", TRAVERSING},
        destination_case{"\\\\.\\pipe\\x", TRAVERSING},
        // The generation's own files, in its top directory only.
        destination_case{"Config.YAML", "runtime asset destination \"Config.YAML\" is owned by the runtime generation"},
        destination_case{".RUNTIME-MANIFEST.JSON",
                         "runtime asset destination \".RUNTIME-MANIFEST.JSON\" is owned by the runtime generation"},
        destination_case{"./config.yaml", TRAVERSING},
        destination_case{"conf/config.yaml", "conf/config.yaml"},
        destination_case{"sub\\.runtime-manifest.json", "sub/.runtime-manifest.json"},
        // Staging temporaries.
        destination_case{"a/.b.staging-12-3",
                         "runtime asset destination \".b.staging-12-3\" is reserved for staging temporaries"},
        destination_case{".config.yaml.staging-4120-7",
                         "runtime asset destination \".config.yaml.staging-4120-7\" is reserved for staging temporaries"},
        destination_case{"a/b.staging-12-3", "a/b.staging-12-3"},
        destination_case{".x.staging-1-", ".x.staging-1-"},
        destination_case{".x.staging--2", ".x.staging--2"},
        destination_case{".x.staging-1-2-3", ".x.staging-1-2-3"},
        destination_case{".x.staging-1-2x", ".x.staging-1-2x"},
        // The last occurrence of the marker counts.
        destination_case{".a.staging-1-2.staging-3-4",
                         "runtime asset destination \".a.staging-1-2.staging-3-4\" is reserved for staging temporaries"},
        // Names Windows maps to another file.
        destination_case{"nul", another_file("\"nul\"")},
        destination_case{"aux.json", another_file("\"aux.json\"")},
        destination_case{"rules/COM3.txt", another_file("\"COM3.txt\"")},
        destination_case{"Con .log", another_file("\"Con .log\"")},
        destination_case{"lpt9.x", another_file("\"lpt9.x\"")},
        destination_case{"con\u3000.txt", another_file("\"con\u3000.txt\"")},
        destination_case{"a/x:y", another_file("\"x:y\"")},
        destination_case{"geo.dat:stream", another_file("\"geo.dat:stream\"")},
        destination_case{"x:y", TRAVERSING},  // a drive-relative path
        destination_case{"geo.", another_file("\"geo.\"")},
        destination_case{"geo ", another_file("\"geo \"")},
        destination_case{"COM0", another_file("\"COM0\"")},
        destination_case{"lpt\u00B2.log", another_file("\"lpt\u00B2.log\"")},
        destination_case{"conin$", another_file("\"conin$\"")},
        destination_case{"COM10", "COM10"},
        destination_case{"con_x", "con_x"},
        destination_case{" con", " con"},
        // Control characters, NUL included, before any file-system call sees them.
        destination_case{std::string("a/geo\0.dat", 10), another_file("\"geo\\0.dat\"")},
        destination_case{"geo\t.dat", another_file("\"geo\\t.dat\"")},
        destination_case{"rules/\x1f", another_file("\"\\u{1f}\"")},
        destination_case{"geo\x7f.dat", "geo\x7f.dat"}),
    [](const auto& info) { return std::to_string(info.index); });

// Resolving runs the same checks, then joins the normalized components under the generation; the
// UTF-8 name survives as a path component.
TEST(resolve_runtime_destination, joins_the_normalized_components_below_the_generation) {
  const std::filesystem::path generation = std::filesystem::path("gen") / "runtime";
  auto resolved = resolve_runtime_destination(generation, "rules\\\\./geo.dat");
  ASSERT_TRUE(resolved) << resolved.error().chain();
  EXPECT_EQ(*resolved, generation / "rules" / "geo.dat");
  auto unicode = resolve_runtime_destination(generation, "Gebiet-ü.dat");
  ASSERT_TRUE(unicode);
  EXPECT_EQ(unicode->filename().u8string(), u8"Gebiet-ü.dat");

  EXPECT_EQ(resolve_runtime_destination(generation, "../x").error().chain(), TRAVERSING);
  EXPECT_EQ(resolve_runtime_destination(generation, "config.yaml").error().chain(),
            "runtime asset destination \"config.yaml\" is owned by the runtime generation");
}

// A repeat with the same normalized destination and URL is dropped; the survivors come back sorted
// by destination.
TEST(collect_remote_providers, keeps_one_cache_per_destination_sorted) {
  const std::vector<RemoteProvider> providers = {
      {"providers\\b.yaml", "https://b.example/b"},
      {"providers/a.yaml", "https://a.example/a"},
      {"providers//b.yaml", "https://b.example/b"},  // the same cache again: dropped
  };
  // The second argument lists destinations already taken by copied assets, in normalized form.
  auto collected = collect_remote_providers(providers, {"rules/geo.dat"});
  ASSERT_TRUE(collected) << collected.error().chain();
  const std::vector<ProviderCache> expected = {{"providers/a.yaml", "https://a.example/a"},
                                               {"providers/b.yaml", "https://b.example/b"}};
  EXPECT_EQ(*collected, expected);
}

TEST(collect_remote_providers, refuses_in_provider_order) {
  struct refusal {
    std::vector<RemoteProvider> providers;
    std::string message;
  };
  // The first bad provider decides the outcome: one destination with two URLs, a clash with a
  // copied asset, traversal, a device name, or an owned name; messages quote the normalized
  // destination, or only its last component for device names.
  const std::vector<refusal> cases = {
      {{{"a/b", "https://x/1"}, {"a\\b", "https://x/2"}},
       "runtime destination \"a/b\" is declared for two different provider sources"},
      {{{"rules\\geo.dat", "https://x/1"}},
       "runtime destination \"rules/geo.dat\" is declared both as a copied asset and as a remote "
       "provider"},
      {{{"ok.yaml", "https://x/1"}, {"../up.yaml", "https://x/2"}}, TRAVERSING},
      {{{"providers/nul.yaml", "https://x/1"}}, another_file("\"nul.yaml\"")},
      {{{"config.yaml", "https://x/1"}},
       "runtime asset destination \"config.yaml\" is owned by the runtime generation"},
  };
  for (const auto& c : cases) {
    auto collected = collect_remote_providers(c.providers, {"rules/geo.dat"});
    ASSERT_FALSE(collected) << c.message;
    EXPECT_EQ(collected.error().chain(), c.message);
    ASSERT_NE(collected.error().find_service_error(), nullptr);
    EXPECT_EQ(collected.error().find_service_error()->code, ServiceErrorCode::InvalidRuntimeAsset);
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::runtime_generation
