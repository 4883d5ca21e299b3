// The inbound Windows Firewall rule of each installed core, made through the system's netsh.exe.
// A clean-up record (an empty file named after the core in `core-firewall-rules` beside it) is
// left before the rule is touched, so that the uninstaller finds every rule the installer may
// have created, even when the core itself is gone. No firewall problem fails an installation.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::management {

inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Orvi Tools Service";
inline constexpr std::wstring_view FIREWALL_RECORDS_DIRECTORY_NAME = L"core-firewall-rules";

// "Orvi Tools Service core (<file name>)": the rule's identity; characters of the file name that
// are no valid text become U+FFFD.
std::string firewall_rule_name(const std::filesystem::path& file_name);

// Leaves the clean-up record of the core at `core_path` (an existing one stays as it is) and gives
// the rule name. The uninstaller's clean-up calls it as well.
result<std::string> record_firewall_rule(const std::filesystem::path& core_path);

// Records, then deletes and adds the core's rule. Never fails: a problem is one warning line on
// standard error.
void allow_core_through_firewall(const std::filesystem::path& core_path);

// Runs "netsh advfirewall firewall <arguments>" without a console window and requires exit code 0;
// a failure names the arguments, the exit status and netsh's own trimmed output.
result<void> run_netsh_firewall(std::span<const std::wstring> arguments);

}  // namespace tolm_quarn_service_ipc::management
