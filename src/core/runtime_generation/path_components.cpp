/*
 * Splits Windows path text, UTF-8 or UTF-16, into typed components and judges them. read_prefix
 * finds a leading prefix, where it ends and whether it is verbatim; path_components then adds an
 * optional root and walks the rest with piece_end, whose separators depend on that flag.
 * is_absolute and starts_with look only at the component list. Every non-prefix component carries
 * PrefixKind::disk, and roots, dots and parents carry empty text, so the defaulted equality treats
 * components of one kind alike.
 */
#include "core/runtime_generation/path_components.hpp"

#include <algorithm>
#include <optional>

namespace tolm_quarn_service_ipc::core::runtime_generation {

namespace {

template <class Char>
bool is_separator(Char c) {
  return c == Char('\\') || c == Char('/');
}

template <class Char>
bool is_ascii_letter(Char c) {
  return (c >= Char('A') && c <= Char('Z')) || (c >= Char('a') && c <= Char('z'));
}

template <class Char>
bool is_unc_keyword(std::basic_string_view<Char> text) {
  if (text.size() < 4 || text[3] != Char('\\')) return false;
  const char keyword[] = "UNC";
  for (std::size_t i = 0; i < 3; ++i) {
    Char c = text[i];
    if (c >= Char('a') && c <= Char('z')) c = Char(c - Char('a') + Char('A'));
    if (c != Char(keyword[i])) return false;
  }
  return true;
}

// The end of the piece that starts at `from`.
template <class Char>
std::size_t piece_end(std::basic_string_view<Char> path, std::size_t from, bool verbatim) {
  // Stops at the first separator at or after from, or at the end, so a piece may be empty; after a
  // verbatim prefix a slash belongs to a name.
  std::size_t i = from;
  while (i < path.size() && !(verbatim ? path[i] == Char('\\') : is_separator(path[i]))) ++i;
  return i;
}

template <class Char>
PathComponent<Char> make_prefix(PrefixKind kind, std::basic_string_view<Char> text) {
  PathComponent<Char> c;
  c.kind = ComponentKind::prefix;
  c.prefix = kind;
  c.text.assign(text);
  return c;
}

// Reads the prefix at the start of `path`; `end` is set past it, `verbatim` when it is one.
template <class Char>
std::optional<PathComponent<Char>> read_prefix(std::basic_string_view<Char> path,
                                               std::size_t& end, bool& verbatim) {
  using view = std::basic_string_view<Char>;
  verbatim = false;
  end = 0;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    if (path.size() >= 4 && path[0] == Char('\\') && path[1] == Char('\\') &&
        path[2] == Char('?') && path[3] == Char('\\')) {
      verbatim = true;
      const view rest = path.substr(4);
      if (is_unc_keyword(rest)) {
        // The server starts at 8, past the verbatim marker and UNC with its backslash. For
        // \\?\UNC\srv\share\x the server ends at 11 and the share at 17, the text is srv\share,
        // and the backslash at 17 becomes the root.
        const std::size_t server_end = piece_end(path, 8, true);
        std::size_t share_end = server_end;
        if (server_end < path.size()) share_end = piece_end(path, server_end + 1, true);
        end = share_end;
        std::basic_string<Char> value(path.substr(8, server_end - 8));
        value += Char('\\');
        if (server_end < path.size()) value += path.substr(server_end + 1, share_end - server_end - 1);
        return make_prefix<Char>(PrefixKind::verbatim_unc, value);
      }
      // The letter counts only when the colon ends the text or a backslash follows; the prefix
      // spans six characters and keeps just the letter.
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == Char(':') &&
          (rest.size() == 2 || rest[2] == Char('\\'))) {
        end = 6;
        return make_prefix<Char>(PrefixKind::verbatim_disk, rest.substr(0, 1));
      }
      end = piece_end(path, 4, true);
      return make_prefix<Char>(PrefixKind::verbatim, path.substr(4, end - 4));
    }
    // A dot or question mark in third place, followed by a separator or the end, makes a device
    // prefix: \\.\pipe\x names pipe. \\?/x lands here too, since the verbatim test needs a
    // backslash in fourth place.
    if (path.size() >= 3 && (path[2] == Char('.') || path[2] == Char('?')) &&
        (path.size() == 3 || is_separator(path[3]))) {
      const std::size_t from = path.size() == 3 ? 3 : 4;
      end = piece_end(path, from, false);
      return make_prefix<Char>(PrefixKind::device, path.substr(from, end - from));
    }
    const std::size_t server_end = piece_end(path, 2, false);
    std::size_t share_end = server_end;
    if (server_end < path.size()) share_end = piece_end(path, server_end + 1, false);
    end = share_end;
    std::basic_string<Char> value(path.substr(2, server_end - 2));
    value += Char('\\');
    if (server_end < path.size()) value += path.substr(server_end + 1, share_end - server_end - 1);
    return make_prefix<Char>(PrefixKind::unc, value);
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == Char(':')) {
    end = 2;
    return make_prefix<Char>(PrefixKind::disk, path.substr(0, 1));
  }
  return std::nullopt;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code points of a name. UTF-8 is decoded (a byte that starts no valid sequence stands for
// itself); UTF-16 units are taken one by one, as every character compared below is in the BMP.
std::u32string code_points(std::basic_string_view<char> text) {
  // The lead byte's high bits give the length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three,
  // 11110xxx four, else one. A sequence past the end or with a byte not of the 10xxxxxx form falls
  // back to the lone lead byte. Example: C2 B9 gives (0x02 << 6) | 0x39 = U+00B9.
  std::u32string out;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                         : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + length > text.size()) length = 1;
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F)
                                                                                : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) {
        length = 1;
        c = lead;
        break;
      }
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    out += c;
    i += length;
  }
  return out;
}

std::u32string code_points(std::basic_string_view<wchar_t> text) {
  return std::u32string(text.begin(), text.end());
}

}  // namespace

template <class Char>
bool is_reserved_device_name(std::basic_string_view<Char> component) {
  // Decoding first makes a superscript digit one code point, so LPT¹ has length four like LPT1.
  std::u32string stem = code_points(component);
  // With neither point nor colon, find_first_of gives npos and the whole name is kept.
  stem.resize(std::min(stem.find_first_of(U".:"), stem.size()));
  // Windows drops trailing blanks (and points) before it looks the name up; white space beyond
  // the ASCII blank is refused as well, as a name that reads like a device is never needed.
  while (!stem.empty() && (stem.back() == U'.' || is_unicode_white_space(stem.back()))) {
    stem.pop_back();
  }
  // Only ASCII letters are folded. Example: Con .txt cuts to Con and a blank, trims to Con, folds
  // to CON and matches.
  for (char32_t& c : stem) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  }
  if (stem == U"CON" || stem == U"PRN" || stem == U"AUX" || stem == U"NUL" ||
      stem == U"CONIN$" || stem == U"CONOUT$") {
    return true;
  }
  // COM and LPT need exactly one character after them, so COM10, five long, is ordinary.
  if (stem.size() != 4 || !(stem.starts_with(U"COM") || stem.starts_with(U"LPT"))) return false;
  const char32_t digit = stem[3];
  return (digit >= U'0' && digit <= U'9') || digit == U'\u00B9' || digit == U'\u00B2' ||
         digit == U'\u00B3';
}

template <class Char>
PathComponents<Char> path_components(std::basic_string_view<Char> path) {
  PathComponents<Char> out;
  std::size_t i = 0;
  bool verbatim = false;
  const auto prefix = read_prefix(path, i, verbatim);
  if (prefix) out.push_back(*prefix);

  bool rooted = false;
  // Only one separator right after the prefix, or at the start, is the root; later separators just
  // make empty pieces.
  if (i < path.size() && (verbatim ? path[i] == Char('\\') : is_separator(path[i]))) {
    out.push_back(PathComponent<Char>{ComponentKind::root, PrefixKind::disk, {}});
    rooted = true;
    ++i;
  }

  bool first = true;
  // Looping while i equals the size reads the final, possibly empty, piece; then i is size plus
  // one and the loop ends. Example: rules//./geo.dat gives rules, an empty and a dot piece that
  // are dropped, then geo.dat.
  while (i <= path.size()) {
    const std::size_t end = piece_end(path, i, verbatim);
    const std::basic_string_view<Char> piece = path.substr(i, end - i);
    const bool is_first = first;
    first = false;
    i = end + 1;
    if (piece.empty()) continue;
    if (piece.size() == 1 && piece[0] == Char('.')) {
      // A dot is kept inside a verbatim path and as the first piece with neither prefix nor root,
      // so .\x stays relative; elsewhere it is dropped.
      if (verbatim || (is_first && !prefix && !rooted)) {
        out.push_back(PathComponent<Char>{ComponentKind::current, PrefixKind::disk, {}});
      }
      continue;
    }
    if (piece.size() == 2 && piece[0] == Char('.') && piece[1] == Char('.')) {
      out.push_back(PathComponent<Char>{ComponentKind::parent, PrefixKind::disk, {}});
      continue;
    }
    out.push_back(PathComponent<Char>{ComponentKind::normal, PrefixKind::disk,
                                      std::basic_string<Char>(piece)});
  }
  return out;
}

template <class Char>
bool is_absolute(const PathComponents<Char>& components) {
  // Example: C:\x is absolute, C:x is not, \\srv\share is absolute without a root, and \x is not,
  // having no prefix.
  if (components.empty() || components[0].kind != ComponentKind::prefix) return false;
  const bool rooted = components.size() > 1 && components[1].kind == ComponentKind::root;
  return rooted || components[0].prefix != PrefixKind::disk;
}

template <class Char>
bool starts_with(const PathComponents<Char>& whole, const PathComponents<Char>& leading) {
  // Kinds, prefix kinds and text must match exactly, so letter case matters; an empty leading list
  // matches any path.
  if (leading.size() > whole.size()) return false;
  for (std::size_t i = 0; i < leading.size(); ++i) {
    if (!(whole[i] == leading[i])) return false;
  }
  return true;
}

// Explicit instantiations for char and wchar_t, which the header declares extern for other
// translation units.
template PathComponents<char> path_components(std::basic_string_view<char>);
template PathComponents<wchar_t> path_components(std::basic_string_view<wchar_t>);
template bool is_absolute(const PathComponents<char>&);
template bool is_absolute(const PathComponents<wchar_t>&);
template bool starts_with(const PathComponents<char>&, const PathComponents<char>&);
template bool starts_with(const PathComponents<wchar_t>&, const PathComponents<wchar_t>&);
template bool is_reserved_device_name(std::basic_string_view<char>);
template bool is_reserved_device_name(std::basic_string_view<wchar_t>);

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
