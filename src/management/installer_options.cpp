/*
 * Reads the process command line into wide arguments and parses them as preparation or installer
 * options. Both parsers go left to right, and an option's values are taken from the arguments that
 * follow it. The file also renders an argument readably for error messages, and takes the last
 * path component of a core source as its file name. In the other direction, it quotes arguments
 * into one command line that splits back into the same arguments.
 */
#include "management/installer_options.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "management/publishing.hpp"

namespace tolm_quarn_service_ipc::management {

namespace platform = core::platform;
using platform::narrow;
using platform::narrow_exact;

result<std::vector<std::wstring>> process_arguments() {
  int count = 0;
  // The array from CommandLineToArgvW is freed by `split` on every return; element 0 is the
  // program name.
  platform::unique_local_ptr<LPWSTR> split(::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (!split) return platform::last_os_error();
  std::vector<std::wstring> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.emplace_back(split.get()[i]);
  return arguments;
}

namespace {

// A decimal unsigned 32-bit number with one optional leading "+", refused with the texts of the
// standard integer parser the client's tooling shares.
result<std::uint32_t> parse_decimal_u32(std::string_view text) {
  // Examples: "+42" gives 42, "" and "+" are refused, "-1" fails at '-', and "4294967296" fails on
  // its last digit.
  if (text.empty()) return Error::msg("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error::msg("invalid digit found in string");
  // Digits are read left to right and the first overflow ends the parse, whatever follows.
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return Error::msg("invalid digit found in string");
    // The check after every digit keeps `value` at most 4294967295 before the multiply, so the
    // 64-bit product never overflows.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return Error::msg("number too large to fit in target type");
    }
  }
  return static_cast<std::uint32_t>(value);
}

bool is_unpaired_or_unprintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
  // Spaces other than the plain one, format characters and line or paragraph separators.
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) ||
      (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x2064) ||
      (cp >= 0x2066 && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) {
    return true;
  }
  // Private use and the last two code points of the basic plane.
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp == 0xFFFE || cp == 0xFFFF || cp >= 0xF0000) return true;
  return false;
}

std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::optional<Sha256Digest> parse_hex_digest(std::string_view text) {
  // Requires exactly 64 characters. Each pair, high digit first, fills one byte, so "aB" gives
  // 0xAB; case is ignored.
  if (text.size() != 64) return std::nullopt;
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const auto high = hex_value(text[2 * i]);
    const auto low = hex_value(text[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return digest;
}

std::string quoted_text(std::wstring_view text) { return debug_quote(narrow(text)); }

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of a path's prefix: "\\?\..." and "\\.\..." forms, a UNC server and share, or a
// drive letter with its colon.
std::size_t prefix_length(std::wstring_view path) {
  // Gives the index of the next separator at or after `from`, or `from` itself when that is
  // already at or past the end.
  const auto component_end = [&](std::size_t from) {
    std::size_t i = from;
    while (i < path.size() && !is_separator(path[i])) ++i;
    return i;
  };
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
      (path[2] == L'?' || path[2] == L'.') && is_separator(path[3])) {
    // Example: for \\?\C:\x the first component ends at 6 with ':' at 5, giving 6. For
    // \\?\UNC\srv\sh\x it gives 14, the separator after the share.
    std::size_t end = component_end(4);
    // "\\?\UNC\server\share" keeps the server and the share in its prefix.
    if (path.substr(4, end - 4) == L"UNC") end = component_end(component_end(end + 1) + 1);
    else if (end == 6 && path[5] == L':') return end;
    // Skipping one past a component can land past the end, so the result is capped at the length.
    return std::min(end, path.size());
  }
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // Example: \\server\share\x gives 14, the separator after the share.
    return std::min(component_end(component_end(2) + 1), path.size());
  }
  if (path.size() >= 2 && path[1] == L':' &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))) {
    // A drive-relative "C:x" also has a prefix of 2; its "x" is a component.
    return 2;
  }
  return 0;
}

}  // namespace

std::optional<std::wstring> last_path_component(std::wstring_view path) {
  // Components are only read after the prefix, so "C:" or a bare share has no last component.
  const std::size_t start = prefix_length(path);
  std::optional<std::wstring> last;
  bool first = true;
  std::size_t i = start;
  // The bound is inclusive, so a trailing component with no separator after it is still read. A
  // trailing separator adds only an empty component, which is skipped.
  while (i <= path.size()) {
    std::size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::wstring_view component = path.substr(i, end - i);
    // "." counts only at the very start of a relative path, where it stays the current directory.
    if (component == L"." && first && start == 0 && i == 0) {
      last = std::nullopt;
    } else if (component == L"..") {
      // ".." clears the result; a later name sets it again. Example: "a\..\b" gives "b", while
      // "C:\cores\a.exe\.." gives nothing.
      last = std::nullopt;
    } else if (!component.empty() && component != L".") {
      last = std::wstring(component);
    }
    if (!component.empty()) first = false;
    i = end + 1;
  }
  return last;
}

std::string debug_argument(std::wstring_view argument) {
  std::string out = "\"";
  for (std::size_t i = 0; i < argument.size(); ++i) {
    char32_t cp = argument[i];
    // A high surrogate followed by a low one is combined. Example: D83D then DE00 give 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < argument.size() && argument[i + 1] >= 0xDC00 &&
        argument[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (argument[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      continue;
    }
    switch (cp) {
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\'': out += "\\'"; continue;
      default: break;
    }
    if (is_unpaired_or_unprintable(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      continue;
    }
    // A printable code point is split back into one or two UTF-16 units so that narrow can encode
    // it.
    const wchar_t units[2] = {
        static_cast<wchar_t>(cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10)),
        static_cast<wchar_t>(cp < 0x10000 ? 0 : 0xDC00 + ((cp - 0x10000) & 0x3FF))};
    out += narrow(std::wstring_view(units, cp < 0x10000 ? 1 : 2));
  }
  out += '"';
  return out;
}

result<PreparationOptions> parse_preparation_options(std::span<const std::wstring> arguments) {
  PreparationOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Options must narrow exactly. One that does not matches no case and is reported as unknown.
    const std::optional<std::string> option = narrow_exact(arguments[i]);
    const bool has_next = i + 1 < arguments.size();
    if (option == "--gid") {
      if (!has_next) return Error::msg("--gid requires an ID");
      // The ID is checked as a decimal 32-bit number, and its value is not kept.
      ORVI_TRY(const std::uint32_t gid, parse_decimal_u32(narrow(arguments[++i])));
      (void)gid;
    } else if (option == "--prompt") {
      if (!has_next) return Error::msg("--prompt requires text");
      options.prompt = narrow(arguments[++i]);
    } else if (option == "--core") {
      if (!has_next) return Error::msg("--core requires a name and path");
      // --core consumes two following arguments: a name that must be exact UTF-8, then a path kept
      // in wide form.
      const std::optional<std::string> name = narrow_exact(arguments[++i]);
      if (!name) return Error::msg("invalid core name");
      if (i + 1 >= arguments.size()) return Error::msg("--core requires a path");
      options.cores.push_back(RequestedCore{*name, arguments[++i]});
    } else if (option == "--ensure") {
      options.ensure = true;
    } else if (option == "--core-only") {
      options.core_only = true;
    } else {
      return Error::msg(
          fmt::format("unknown preparation argument: {}", debug_argument(arguments[i])));
    }
  }
  return options;
}

result<InstallerOptions> parse_installer_options(std::span<const std::wstring> arguments) {
  InstallerOptions options;
  // Checks 4, 5 and 8 of a digest option, with its own name in the texts.
  const auto read_digest = [&](std::size_t& i, std::string_view name,
                               const auto& before_value_check) -> result<Sha256Digest> {
    // The value is taken from the next argument, and `i` advances past it.
    if (i + 1 >= arguments.size()) return Error::msg(fmt::format("{} requires a hex digest", name));
    const std::optional<std::string> text = narrow_exact(arguments[++i]);
    if (!text) return Error::msg(fmt::format("{} digest is not valid UTF-8", name));
    // The caller's check runs after the UTF-8 check but before hex parsing. A misplaced or
    // repeated option is therefore reported even when its digest is also bad.
    ORVI_CHECK(before_value_check());
    const auto digest = parse_hex_digest(*text);
    if (!digest) {
      return Error::msg(
          fmt::format("{} expects 64 hex characters, got {}", name, debug_quote(*text)));
    }
    return *digest;
  };

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    if (argument == L"--install-service") {
      options.install_service = true;
    } else if (argument == L"--ensure-service") {
      // --ensure-service implies --install-service.
      options.ensure_service = true;
      options.install_service = true;
    } else if (argument == L"--debug") {
      options.debug = true;
    } else if (argument == L"--install-core") {
      if (i + 1 >= arguments.size()) return Error::msg("--install-core requires a path");
      const std::wstring& source = arguments[++i];
      // The file name is the last path component of the source. Example: "C:\in\x.exe" gives
      // "x.exe", and a path ending in ".." has none.
      const auto file_name = last_path_component(source);
      if (!file_name) return Error::msg("--install-core path has no file name");
      ORVI_CHECK(check_core_file_name(*file_name));
      options.explicit_cores.push_back(ExplicitCore{source, *file_name, std::nullopt});
    } else if (argument == L"--sha256") {
      ORVI_TRY(const Sha256Digest digest, read_digest(i, "--sha256", [&]() -> result<void> {
        if (options.explicit_cores.empty()) {
          return Error::msg("--sha256 must follow the --install-core path it attests");
        }
        const ExplicitCore& last = options.explicit_cores.back();
        if (last.sha256) {
          return Error::msg(fmt::format("--sha256 was given twice for {}",
                                        quoted_text(last.source.native())));
        }
        return ok();
      }));
      // The digest attaches to the most recent --install-core, and only once per core.
      options.explicit_cores.back().sha256 = digest;
    } else if (argument == L"--service-sha256") {
      ORVI_TRY(const Sha256Digest digest,
               read_digest(i, "--service-sha256", [&]() -> result<void> {
                 if (options.service_sha256) return Error::msg("--service-sha256 was given twice");
                 return ok();
               }));
      options.service_sha256 = digest;
    } else {
      return Error::msg(fmt::format("unknown installer argument: {}", quoted_text(argument)));
    }
  }
  return options;
}

bool takes_service_path(const InstallerOptions& options) {
  // The service path is taken unless cores were given without a service flag. A run with no
  // arguments therefore installs the service.
  return options.install_service || options.explicit_cores.empty();
}

std::wstring quote_argument(std::wstring_view argument) {
  std::wstring out = L"\"";
  std::size_t pending = 0;
  // Backslashes are counted in `pending` instead of copied, until the next character shows whether
  // they must be doubled.
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++pending;
      continue;
    }
    // Backslashes before a double quote escape it and themselves; elsewhere they are literal.
    out.append(c == L'"' ? 2 * pending + 1 : pending, L'\\');
    out += c;
    pending = 0;
  }
  out.append(2 * pending, L'\\');
  out += L'"';
  return out;
}

std::wstring join_quoted_arguments(std::span<const std::wstring> arguments) {
  std::wstring joined;
  for (const auto& argument : arguments) {
    if (!joined.empty()) joined += L' ';
    // Each argument is passed through narrow and widen, then quoted; single spaces separate them.
    joined += quote_argument(platform::widen(narrow(argument)));
  }
  return joined;
}

}  // namespace tolm_quarn_service_ipc::management
