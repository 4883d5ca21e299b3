// Paths as Windows reads them, split into components: a prefix (`\\?\C:`, `\\?\UNC\srv\share`,
// `\\?\name`, `\\.\name`, `\\srv\share`, `C:`), a root separator, then `.`, `..` and named
// components. The runtime rules compare and judge these components, never the raw text, so that
// `rules\geo.dat`, `rules/geo.dat` and `rules//./geo.dat` are one destination and `\\?\C:\x` is
// not the same path as `C:\x`.
//
// Works on UTF-8 (destinations from requests) and on UTF-16 (paths from Windows) alike; no file
// system call is made here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolm_quarn_service_ipc::core::runtime_generation {

enum class PrefixKind {
  verbatim,       // \\?\name
  verbatim_unc,   // \\?\UNC\server\share
  verbatim_disk,  // \\?\C:
  device,         // \\.\name
  unc,            // \\server\share
  disk,           // C:
};

enum class ComponentKind { prefix, root, current, parent, normal };

template <class Char>
struct PathComponent {
  ComponentKind kind = ComponentKind::normal;
  PrefixKind prefix = PrefixKind::disk;  // meaningful for a prefix only
  // A prefix: its values (the name, the drive letter, or server and share joined by `\`);
  // a normal component: its name; otherwise empty.
  std::basic_string<Char> text;

  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

template <class Char>
using PathComponents = std::vector<PathComponent<Char>>;

// The components of `path`, in order. Both `\` and `/` separate, except after a verbatim prefix,
// where only `\` does; empty pieces and `.` pieces are skipped, except a leading `.` of a path
// without prefix and root, and except inside a verbatim path.
template <class Char>
PathComponents<Char> path_components(std::basic_string_view<Char> path);

// A prefix and a root, or a prefix other than a plain drive letter (`C:x` and `\x` are relative
// to something that is not fixed).
template <class Char>
bool is_absolute(const PathComponents<Char>& components);

// `whole` begins with every component of `leading`, in order (names compared byte for byte).
template <class Char>
bool starts_with(const PathComponents<Char>& whole, const PathComponents<Char>& leading);

// A name that Windows maps to a device in every directory, whatever the directory: its stem (the
// text up to the first point or colon, trailing points and blanks removed, any letter case) is
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM or LPT followed by one digit 0-9 or a superscript
// 1-3. `COM10`, `con_x` and ` con` are ordinary names. UTF-8 or UTF-16.
template <class Char>
bool is_reserved_device_name(std::basic_string_view<Char> component);

extern template PathComponents<char> path_components(std::basic_string_view<char>);
extern template PathComponents<wchar_t> path_components(std::basic_string_view<wchar_t>);
extern template bool is_absolute(const PathComponents<char>&);
extern template bool is_absolute(const PathComponents<wchar_t>&);
extern template bool starts_with(const PathComponents<char>&, const PathComponents<char>&);
extern template bool starts_with(const PathComponents<wchar_t>&, const PathComponents<wchar_t>&);
extern template bool is_reserved_device_name(std::basic_string_view<char>);
extern template bool is_reserved_device_name(std::basic_string_view<wchar_t>);

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
