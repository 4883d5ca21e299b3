// Stand-in for netsh.exe, for "advfirewall firewall add rule name=..." and "advfirewall firewall
// delete rule name=...": keeps the rules in a table file and answers as the real program does.
// An add appends a rule (the real one allows several rules of one name) and prints "Ok."; a delete
// removes every rule of the name and prints "Ok.", or "No rules match the specified criteria."
// with exit code 1 when there is none. Anything else: "The following command was not found" and
// exit code 1.
//
//   STANDIN_NETSH_RULES  the table file: one rule a line, "<name>\t<program>" (UTF-8)
//   STANDIN_NETSH_MODE   "fail-add": an add prints an error on both streams and exits 1;
//                        "crash-add": an add exits 0xC0000005;
//                        "flood": before acting, writes 1 MiB to standard error and then to
//                        standard output (a reader that drains one pipe at a time never ends)
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "standin.hpp"

namespace {

std::string utf8(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::vector<std::string> read_rules(const std::wstring& path) {
  std::vector<std::string> rules;
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return rules;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got != 0) text.append(buffer, got);
  ::CloseHandle(file);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    rules.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rules;
}

void write_rules(const std::wstring& path, const std::vector<std::string>& rules) {
  std::string text;
  for (const auto& rule : rules) text += rule + "\n";
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}

std::wstring value_of(int argc, wchar_t** argv, const std::wstring& key) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument.rfind(key, 0) == 0) return argument.substr(key.size());
  }
  return {};
}

void flood(FILE* stream) {
  const std::string block(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) std::fwrite(block.data(), 1, block.size(), stream);
  std::fflush(stream);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  standin::record_command_line(L"NETSH");
  const std::wstring mode = standin::mode(L"NETSH");
  if (mode == L"flood") {
    flood(stderr);
    flood(stdout);
  }
  const bool firewall = argc >= 5 && _wcsicmp(argv[1], L"advfirewall") == 0 &&
                        _wcsicmp(argv[2], L"firewall") == 0 && _wcsicmp(argv[4], L"rule") == 0;
  const std::wstring name = value_of(argc, argv, L"name=");
  if (!firewall || name.empty()) {
    std::printf("The following command was not found: %s.\n", utf8(::GetCommandLineW()).c_str());
    return 1;
  }
  const std::wstring table = standin::environment(L"STANDIN_NETSH_RULES");
  auto rules = read_rules(table);
  const std::string key = utf8(name) + "\t";

  if (_wcsicmp(argv[3], L"add") == 0) {
    if (mode == L"fail-add") {
      std::printf("The requested operation requires elevation (Run as administrator).\n\n");
      std::fprintf(stderr, "  access denied  \n");
      return 1;
    }
    if (mode == L"crash-add") return static_cast<int>(0xC0000005u);
    rules.push_back(key + utf8(value_of(argc, argv, L"program=")));
    write_rules(table, rules);
    std::printf("Ok.\n\n");
    return 0;
  }
  if (_wcsicmp(argv[3], L"delete") == 0) {
    std::vector<std::string> kept;
    std::size_t deleted = 0;
    for (auto& rule : rules) {
      if (rule.rfind(key, 0) == 0) {
        ++deleted;
      } else {
        kept.push_back(rule);
      }
    }
    if (deleted == 0) {
      std::printf("\nNo rules match the specified criteria.\n\n");
      return 1;
    }
    write_rules(table, kept);
    std::printf("\nDeleted %zu rule(s).\nOk.\n\n", deleted);
    return 0;
  }
  std::printf("The following command was not found: %s.\n", utf8(::GetCommandLineW()).c_str());
  return 1;
}
