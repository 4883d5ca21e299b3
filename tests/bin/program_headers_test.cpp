// The image headers of the shipped programs, read from the built files.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/processes.hpp"

namespace tolm_quarn_service_ipc {
namespace {

// DllCharacteristics of the optional header of a PE32+ image; none when the file is no such image.
std::optional<WORD> dll_characteristics(const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  IMAGE_DOS_HEADER dos{};
  if (bytes.size() < sizeof(dos)) return std::nullopt;
  std::memcpy(&dos, bytes.data(), sizeof(dos));
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) return std::nullopt;
  IMAGE_NT_HEADERS64 nt{};
  if (bytes.size() < static_cast<std::size_t>(dos.e_lfanew) + sizeof(nt)) return std::nullopt;
  std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof(nt));
  if (nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return std::nullopt;
  }
  return nt.OptionalHeader.DllCharacteristics;
}

// On a Remote Desktop Session Host a program that is not Terminal Server aware gets a per-user
// Windows directory, and the programs would disagree about the files they share under it.
TEST(program_headers, every_program_is_terminal_server_aware) {
  const auto directory = test_support::test_program_directory();
  for (const wchar_t* name : {L"orvi-service.exe", L"orvi-service-install.exe",
                              L"orvi-service-uninstall.exe"}) {
    const auto characteristics = dll_characteristics(directory / name);
    ASSERT_TRUE(characteristics.has_value()) << (directory / name).string();
    EXPECT_NE(*characteristics & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE, 0)
        << (directory / name).string() << std::hex << " 0x" << *characteristics;
    // The defaults of the toolchain stay: high-entropy ASLR, relocatable, no execution of data.
    EXPECT_EQ(*characteristics & 0x0160, 0x0160) << (directory / name).string();
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc
