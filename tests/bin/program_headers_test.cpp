// The image headers, import tables and resources of the shipped programs, read from the built files.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/processes.hpp"

namespace tolm_quarn_service_ipc {
namespace {

constexpr const wchar_t* programs[] = {L"orvi-service.exe", L"orvi-service-install.exe",
                                       L"orvi-service-uninstall.exe"};

// A PE32+ image read whole; every read is bounds-checked, a malformed image reads as nothing.
class Image {
 public:
  static std::optional<Image> read(const std::filesystem::path& program) {
    std::ifstream in(program, std::ios::binary);
    Image image;
    image.bytes_.assign(std::istreambuf_iterator<char>(in), {});
    IMAGE_DOS_HEADER dos{};
    if (!image.copy(0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) {
      return std::nullopt;
    }
    if (!image.copy(static_cast<std::size_t>(dos.e_lfanew), image.nt_) ||
        image.nt_.Signature != IMAGE_NT_SIGNATURE ||
        image.nt_.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      return std::nullopt;
    }
    const std::size_t sections = static_cast<std::size_t>(dos.e_lfanew) +
                                 offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                                 image.nt_.FileHeader.SizeOfOptionalHeader;
    for (WORD i = 0; i < image.nt_.FileHeader.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER section{};
      if (!image.copy(sections + i * sizeof(section), section)) return std::nullopt;
      image.sections_.push_back(section);
    }
    return image;
  }

  WORD dll_characteristics() const { return nt_.OptionalHeader.DllCharacteristics; }

  IMAGE_DATA_DIRECTORY directory(int index) const {
    return nt_.OptionalHeader.DataDirectory[index];
  }

  // The file offset of a relative virtual address; nothing outside every section's raw data.
  std::optional<std::size_t> offset(DWORD rva) const {
    for (const auto& s : sections_) {
      if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.SizeOfRawData) {
        return static_cast<std::size_t>(s.PointerToRawData) + (rva - s.VirtualAddress);
      }
    }
    return std::nullopt;
  }

  template <class T>
  bool copy_at(DWORD rva, T& out) const {
    const auto at = offset(rva);
    return at && copy(*at, out);
  }

  std::optional<std::string> string_at(DWORD rva) const {
    const auto at = offset(rva);
    if (!at || *at >= bytes_.size()) return std::nullopt;
    const auto end = std::find(bytes_.begin() + *at, bytes_.end(), '\0');
    if (end == bytes_.end()) return std::nullopt;
    return std::string(bytes_.begin() + *at, end);
  }

  std::optional<std::string> bytes_at(DWORD rva, DWORD size) const {
    const auto at = offset(rva);
    if (!at || *at > bytes_.size() || bytes_.size() - *at < size) return std::nullopt;
    return std::string(bytes_.data() + *at, size);
  }

 private:
  template <class T>
  bool copy(std::size_t at, T& out) const {
    if (at > bytes_.size() || bytes_.size() - at < sizeof(T)) return false;
    std::memcpy(&out, bytes_.data() + at, sizeof(T));
    return true;
  }

  std::vector<char> bytes_;
  IMAGE_NT_HEADERS64 nt_{};
  std::vector<IMAGE_SECTION_HEADER> sections_;
};

Image read_program(const wchar_t* name) {
  const auto path = test_support::test_program_directory() / name;
  auto image = Image::read(path);
  if (!image) ADD_FAILURE() << path.string() << " is no PE32+ image";
  return image ? std::move(*image) : Image();
}

// The names of the import directory's DLLs, lowered; "<malformed>" where one cannot be read.
std::vector<std::string> imported_dlls(const Image& image) {
  std::vector<std::string> names;
  const auto directory = image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  for (DWORD at = directory.VirtualAddress; directory.Size != 0;
       at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR descriptor{};
    if (!image.copy_at(at, descriptor)) return {"<malformed>"};
    if (descriptor.Name == 0) break;
    auto name = image.string_at(descriptor.Name);
    if (!name) return {"<malformed>"};
    std::transform(name->begin(), name->end(), name->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.push_back(std::move(*name));
  }
  return names;
}

// The resource data at root type `type` (its first name, its first language), if any.
std::optional<std::string> resource(const Image& image, WORD type) {
  const DWORD base = image.directory(IMAGE_DIRECTORY_ENTRY_RESOURCE).VirtualAddress;
  if (base == 0) return std::nullopt;
  // Finds the entry with id `id` (any entry when 0) in the directory at `rva`.
  auto entry = [&](DWORD rva, WORD id) -> std::optional<IMAGE_RESOURCE_DIRECTORY_ENTRY> {
    IMAGE_RESOURCE_DIRECTORY dir{};
    if (!image.copy_at(rva, dir)) return std::nullopt;
    const DWORD count = dir.NumberOfNamedEntries + dir.NumberOfIdEntries;
    for (DWORD i = 0; i < count; ++i) {
      IMAGE_RESOURCE_DIRECTORY_ENTRY e{};
      if (!image.copy_at(rva + sizeof(dir) + i * sizeof(e), e)) return std::nullopt;
      if (id == 0 || (!e.NameIsString && e.Id == id)) return e;
    }
    return std::nullopt;
  };
  DWORD rva = base;
  for (const WORD id : {type, WORD{0}}) {  // the type's, then the name's directory
    const auto e = entry(rva, id);
    if (!e || !e->DataIsDirectory) return std::nullopt;
    rva = base + e->OffsetToDirectory;
  }
  const auto language = entry(rva, 0);
  if (!language || language->DataIsDirectory) return std::nullopt;
  IMAGE_RESOURCE_DATA_ENTRY data{};
  if (!image.copy_at(base + language->OffsetToData, data)) return std::nullopt;
  return image.bytes_at(data.OffsetToData, data.Size);
}

// On a Remote Desktop Session Host a program that is not Terminal Server aware gets a per-user
// Windows directory, and the programs would disagree about the files they share under it.
TEST(program_headers, every_program_is_terminal_server_aware) {
  for (const wchar_t* name : programs) {
    const auto characteristics = read_program(name).dll_characteristics();
    EXPECT_NE(characteristics & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE, 0)
        << name << std::hex << " 0x" << characteristics;
    // The defaults of the toolchain stay: high-entropy ASLR, relocatable, no execution of data.
    EXPECT_EQ(characteristics & 0x0160, 0x0160) << name;
  }
}

// A DLL that is not a KnownDLL is looked for first beside the program: a staged installer copy
// would load a planted one elevated. Only DLLs that Windows takes from the system directory alone
// may be imported, and nothing through delay-loading (which searches the same way, later).
TEST(program_headers, every_program_imports_only_dlls_that_windows_loads_from_system32) {
  const std::vector<std::string> known = {"advapi32.dll", "kernel32.dll", "msvcrt.dll",
                                          "ntdll.dll",    "ole32.dll",    "shell32.dll",
                                          "ws2_32.dll"};
  for (const wchar_t* name : programs) {
    const Image image = read_program(name);
    const auto dlls = imported_dlls(image);
    EXPECT_THAT(dlls, ::testing::Contains("kernel32.dll")) << name;
    EXPECT_THAT(dlls, ::testing::Each(::testing::AnyOfArray(known))) << name;
    EXPECT_EQ(image.directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u) << name;
  }
}

// An embedded manifest is the one Windows reads: none beside a staged copy, nor a ".local"
// directory, can change what the program loads.
TEST(program_headers, every_program_embeds_an_as_invoker_manifest) {
  for (const wchar_t* name : programs) {
    const auto manifest = resource(read_program(name), 24);  // RT_MANIFEST
    ASSERT_TRUE(manifest) << name;
    EXPECT_THAT(*manifest, ::testing::HasSubstr(R"(level="asInvoker")")) << name;
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc
