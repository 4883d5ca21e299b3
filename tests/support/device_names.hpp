// Names that Windows maps to a device in every directory, in spellings that still reach the
// device (extensions, trailing points and blanks, other letter cases), and names that only look
// like one. UTF-8.
#pragma once

#include <string>
#include <vector>

namespace tolm_quarn_service_ipc::test_support {

inline std::vector<std::string> reserved_device_names() {
  std::vector<std::string> stems = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* family : {"COM", "LPT"}) {
    for (char digit = '0'; digit <= '9'; ++digit) stems.push_back(std::string(family) + digit);
    for (const char* superscript : {"\u00B9", "\u00B2", "\u00B3"}) {
      stems.push_back(std::string(family) + superscript);
    }
  }
  std::vector<std::string> names;
  for (const std::string& stem : stems) {
    std::string lower = stem;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string mixed = lower;
    mixed[0] = stem[0];
    names.push_back(stem);
    names.push_back(lower + ".exe");
    names.push_back(mixed + ".tar.gz");
    names.push_back(stem + ".");
    names.push_back(lower + " ");
    names.push_back(mixed + " . ");
    names.push_back(stem + " .txt");
  }
  return names;
}

// Ordinary names: a device stem followed by more than a point, colon, blank or point.
inline const std::vector<std::string> DEVICE_LOOKALIKE_NAMES = {"COM10", "con_x", " con", "LPT",
                                                                "nul-1", "xaux", "COM\u00B4"};

}  // namespace tolm_quarn_service_ipc::test_support
