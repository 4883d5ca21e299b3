/*
 * Validates and normalizes, as text only, the relative destinations where a bundle places files
 * inside a generation. A destination first passes a structural check (plain named components
 * only), then a name check that refuses Windows-aliasing names, staging temporaries and the
 * generation's own top-level files, and is joined with "/". Resolution runs both checks and
 * appends the names to a generation directory one by one. Provider declarations go through the
 * same two checks and are merged by their normalized destination.
 */
#include "core/runtime_generation/destinations.hpp"

#include <map>

#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/runtime_generation/path_components.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

namespace {

Error refused(std::string message) {
  return Error::service(ServiceErrorCode::InvalidRuntimeAsset, std::move(message));
}

// Every structural refusal (absolute path, empty path, `.` or `..`) shares this one message.
Error traversing() { return refused("runtime asset destination must be a non-traversing relative path"); }

// An empty run is not digits, so ".a.staging--1" is not a staging name.
bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only a-z are folded; bytes of multibyte UTF-8 sequences compare unchanged, so the match is exact
// outside ASCII.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// Names that Windows resolves to something else than a file of that name in the directory: it
// drops a trailing space or point, reads a colon as a stream or drive, and maps device names in
// every directory. Control characters (NUL included) are not valid in file names at all.
bool names_another_file(std::string_view component) {
  const char last = component.back();
  if (last == ' ' || last == '.') return true;
  if (component.find(':') != std::string_view::npos) return true;
  for (char c : component) {
    // The cast keeps bytes 0x80 and above (negative as signed char) from counting as control
    // characters, so only 0x00-0x1F are refused.
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return is_reserved_device_name<char>(component);
}

}  // namespace

bool is_staging_temporary_name(std::string_view component) {
  // Worked example: ".geo.dat.staging-12-3" gives rest "geo.dat.staging-12-3", and the marker is
  // found at 7. That leaves numbers "12-3", split at the dash into "12" and "3", both digits, so
  // the result is true. For ".staging-1-2" the rest lacks the leading point of the marker, so the
  // result is false.
  if (component.empty() || component.front() != '.') return false;
  const std::string_view rest = component.substr(1);
  constexpr std::string_view marker = ".staging-";
  // rfind takes the last marker, so "a.staging-x.staging-1-2" is judged by its final "1-2".
  const std::size_t at = rest.rfind(marker);
  if (at == std::string_view::npos) return false;
  const std::string_view numbers = rest.substr(at + marker.size());
  const std::size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return false;
  return is_ascii_digits(numbers.substr(0, dash)) && is_ascii_digits(numbers.substr(dash + 1));
}

result<std::string> check_relative_destination(std::string_view destination) {
  const auto components = path_components<char>(destination);
  // An empty destination is refused here too, with the traversal message, before any name rules
  // run.
  if (components.empty() || is_absolute(components)) return traversing();
  for (const auto& c : components) {
    if (c.kind != ComponentKind::normal) return traversing();
  }
  // The original text is returned unnormalized; joining with "/" is left to
  // validate_runtime_destination.
  return std::string(destination);
}

result<std::string> validate_runtime_destination(std::string_view destination) {
  std::vector<std::string> names;
  for (auto& c : path_components<char>(destination)) {
    if (c.kind != ComponentKind::normal) return traversing();
    if (is_staging_temporary_name(c.text)) {
      return refused(fmt::format("runtime asset destination {} is reserved for staging temporaries",
                                 debug_quote(c.text)));
    }
    if (names_another_file(c.text)) {
      return refused(fmt::format("runtime asset destination {} names another file on Windows filesystems",
                                 debug_quote(c.text)));
    }
    names.push_back(std::move(c.text));
  }
  if (names.empty()) return refused("runtime asset destination is empty");
  // Only the top directory is reserved, and case is folded: "Config.YAML" is refused while
  // "rules/config.yaml" passes.
  if (names.size() == 1 && (equals_ascii_nocase(names[0], GENERATION_CONFIG_NAME) ||
                            equals_ascii_nocase(names[0], GENERATION_MANIFEST_NAME))) {
    return refused(fmt::format("runtime asset destination {} is owned by the runtime generation",
                               debug_quote(names[0])));
  }
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return joined;
}

result<std::filesystem::path> resolve_runtime_destination(
    const std::filesystem::path& generation_dir, std::string_view destination) {
  // The relative check's result feeds the validation, so `normalized` holds only plain names
  // joined by "/".
  ORVI_TRY(const std::string relative, check_relative_destination(destination));
  ORVI_TRY(const std::string normalized, validate_runtime_destination(relative));
  // One component at a time, so that the native separator joins them even below a `\\?\` path,
  // where "/" separates nothing.
  std::filesystem::path out = generation_dir;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = normalized.find('/', start);
    // Worked example: "rules/geo.dat" finds the slash at 5 and gives "rules". Next, start is 6,
    // find returns npos, and substr(6, npos - 6) clamps to "geo.dat", after which the loop
    // returns.
    const std::string_view name = std::string_view(normalized).substr(start, slash - start);
    // Going through u8string makes the bytes read as UTF-8 rather than in the narrow code page.
    out /= std::filesystem::path(std::u8string(name.begin(), name.end()));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

result<std::vector<ProviderCache>> collect_remote_providers(
    const std::vector<RemoteProvider>& providers, const std::set<std::string>& asset_destinations) {
  // Keyed by normalized destination, so "rules\geo.dat" and "rules/geo.dat" collide here, and
  // iteration yields byte order.
  std::map<std::string, std::string> collected;
  for (const auto& provider : providers) {
    ORVI_TRY(const std::string relative, check_relative_destination(provider.destination));
    ORVI_TRY(std::string destination, validate_runtime_destination(relative));
    // The lookup matches only if asset_destinations holds normalized destinations.
    if (asset_destinations.contains(destination)) {
      return refused(fmt::format(
          "runtime destination {} is declared both as a copied asset and as a remote provider",
          debug_quote(destination)));
    }
    if (auto it = collected.find(destination); it != collected.end()) {
      // Only differing urls are refused; an identical repeat, even under another spelling, is
      // skipped.
      if (it->second != provider.url) {
        return refused(fmt::format(
            "runtime destination {} is declared for two different provider sources",
            debug_quote(destination)));
      }
      continue;
    }
    collected.emplace(std::move(destination), provider.url);
  }
  std::vector<ProviderCache> out;
  out.reserve(collected.size());
  for (auto& [destination, url] : collected) out.push_back(ProviderCache{destination, url});
  return out;
}

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
