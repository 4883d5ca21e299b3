// The file-security emulation that test builds link in place of file_security_win32.cpp. See
// file_security_emulation.hpp for what it reports. Nothing here is linked into a shipped program.
//
// Store layout: <store>\objects.txt holds one record per line, tab-separated, UTF-8:
//   object  <serial>-<index>  <descriptor hex or ->  <reparse tag>  <read error>
//           <oplock breaks left>  <access that meets them, 0: any>
//   default <descriptor hex>  <location>
//   service <descriptor hex>  <name>
// Every access reads the whole file and writes a changed store as a new file that replaces it,
// under a byte-range lock on <store>\store.lock (and a process-wide mutex, since the lock belongs
// to the handle).
#include "support/file_security_emulation.hpp"

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/platform/client_path_waits.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc {
namespace {

using namespace core::platform;
using bytes = std::vector<BYTE>;

struct object_entry {
  bytes descriptor;  // empty: nothing recorded
  DWORD reparse_tag = 0;
  DWORD read_error = 0;
  std::uint32_t oplock_breaks = 0;  // opens left that report a pending break
  DWORD oplock_break_access = 0;    // only opens asking for some of this access; 0: every open
};

struct store {
  std::map<std::string, object_entry> objects;
  std::vector<std::pair<std::wstring, bytes>> defaults;  // normalised location
  std::map<std::wstring, bytes> services;               // lower-case name
};

std::string to_hex(const bytes& data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (BYTE b : data) out += fmt::format("{:02x}", b);
  return out;
}

bytes from_hex(std::string_view text) {
  bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<BYTE>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Lower case, `\\?\` and trailing separators dropped: locations compare this way.
std::wstring normalise_location(std::wstring path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  for (auto& c : path) c = static_cast<wchar_t>(std::towlower(c));
  return path;
}

bool within(const std::wstring& path, const std::wstring& location) {
  if (path.size() < location.size() || path.compare(0, location.size(), location) != 0) {
    return false;
  }
  return path.size() == location.size() || path[location.size()] == L'\\';
}

result<std::wstring> store_directory() {
  std::wstring value(1024, L'\0');
  const DWORD length = GetEnvironmentVariableW(test_support::FILE_SECURITY_STORE_VARIABLE, value.data(),
                                               static_cast<DWORD>(value.size()));
  if (length == 0 || length >= value.size()) {
    return Error::msg(
        "file security emulation: ORVI_FILE_SECURITY_STORE names no store (a test must create "
        "one with ScopedFileSecurityStore)");
  }
  value.resize(length);
  return value;
}

std::mutex PROCESS_STORE_MUTEX;

result<std::string> read_whole(const std::wstring& path) {
  unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::string();
    return last_os_error();
  }
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got != 0) {
    text.append(buffer, got);
  }
  return text;
}

// The sibling that a new store is written to before it replaces the old one.
constexpr wchar_t NEXT_STORE_SUFFIX[] = L".next";

// Written beside the store and moved over it: a process killed meanwhile (tests kill writers on
// purpose) leaves the old store or the new one, never a partial one that loses every record.
// Only the holder of the store lock writes, so one fixed sibling name serves.
result<void> write_whole(const std::wstring& path, const std::string& text) {
  const std::wstring next = path + NEXT_STORE_SUFFIX;
  {
    unique_hfile file(CreateFileW(next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return last_os_error();
    DWORD written = 0;
    if (!text.empty() &&
        (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
         written != text.size())) {
      return last_os_error();
    }
  }
  return move_replacing(next, path);
}

store parse(const std::string& text) {
  store s;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto f = split_tabs(line);
    if (f[0] == "object" && f.size() == 7) {
      object_entry e;
      if (f[2] != "-") e.descriptor = from_hex(f[2]);
      e.reparse_tag = static_cast<DWORD>(std::stoul(f[3]));
      e.read_error = static_cast<DWORD>(std::stoul(f[4]));
      e.oplock_breaks = static_cast<std::uint32_t>(std::stoul(f[5]));
      e.oplock_break_access = static_cast<DWORD>(std::stoul(f[6]));
      s.objects[f[1]] = std::move(e);
    } else if (f[0] == "default" && f.size() == 3) {
      s.defaults.emplace_back(widen(f[2]), from_hex(f[1]));
    } else if (f[0] == "service" && f.size() == 3) {
      s.services[widen(f[2])] = from_hex(f[1]);
    }
  }
  return s;
}

std::string serialise(const store& s) {
  std::string out;
  for (const auto& [key, e] : s.objects) {
    out += fmt::format("object\t{}\t{}\t{}\t{}\t{}\t{}\n", key,
                       e.descriptor.empty() ? "-" : to_hex(e.descriptor), e.reparse_tag,
                       e.read_error, e.oplock_breaks, e.oplock_break_access);
  }
  for (const auto& [location, d] : s.defaults) {
    out += fmt::format("default\t{}\t{}\n", to_hex(d), narrow(location));
  }
  for (const auto& [name, d] : s.services) {
    out += fmt::format("service\t{}\t{}\n", to_hex(d), narrow(name));
  }
  return out;
}

// Runs `f(store&, bool& modified)` under the store's locks and writes the store back when `f`
// set `modified`; gives what `f` gave.
template <class F>
auto with_store(F&& f) -> decltype(f(std::declval<store&>(), std::declval<bool&>())) {
  ORVI_TRY(const std::wstring directory, store_directory());
  std::lock_guard process_lock(PROCESS_STORE_MUTEX);
  const std::wstring lock_path = directory + L"\\store.lock";
  unique_hfile lock(CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!lock) return last_os_error().context("file security emulation: cannot open the store lock");
  OVERLAPPED whole{};
  if (!LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    return last_os_error().context("file security emulation: cannot lock the store");
  }
  struct unlock_on_exit {
    HANDLE h;
    ~unlock_on_exit() {
      OVERLAPPED whole{};
      UnlockFileEx(h, 0, 1, 0, &whole);
    }
  } unlock{lock.get()};

  const std::wstring objects_path = directory + L"\\objects.txt";
  ORVI_TRY(const std::string text, read_whole(objects_path));
  store s = parse(text);
  bool modified = false;
  auto outcome = f(s, modified);
  if (modified) {
    if (auto written = write_whole(objects_path, serialise(s)); !written) {
      return std::move(written).error().context("file security emulation: cannot write the store");
    }
  }
  return outcome;
}

// Wine reports the last-write time as the creation time, and a new object takes a freed file
// index at once, so neither tells a re-created object from one that was written to (or, for a
// directory, got a new entry). Every object the emulation records something for is marked with
// the system attribute instead, which Wine keeps with the object through writes and moves and
// which a new object never has; a record applies only to a marked object.
constexpr DWORD RECORDED_MARK = FILE_ATTRIBUTE_SYSTEM;

struct object_identity {
  std::string key;      // <serial>-<index>
  bool marked = false;  // carries RECORDED_MARK: a record under `key` is this object's
};

result<object_identity> identify(HANDLE object) {
  ORVI_TRY(const auto info, file_information(object));
  return object_identity{fmt::format("{:08x}-{:08x}{:08x}", info.dwVolumeSerialNumber,
                                     info.nFileIndexHigh, info.nFileIndexLow),
                         (info.dwFileAttributes & RECORDED_MARK) != 0};
}

// The record of the object, or null when there is none or it belonged to an earlier object with
// the same index (which is then dropped).
object_entry* live_entry(store& s, const object_identity& id, bool& modified) {
  auto it = s.objects.find(id.key);
  if (it == s.objects.end()) return nullptr;
  if (!id.marked) {
    s.objects.erase(it);
    modified = true;
    return nullptr;
  }
  return &it->second;
}

// The record of the object for a change: a stale one is dropped first.
object_entry& entry_for_change(store& s, const object_identity& id, bool& modified) {
  if (object_entry* entry = live_entry(s, id, modified)) return *entry;
  return s.objects[id.key];
}

result<void> mark_recorded(HANDLE object) {
  ORVI_TRY(const std::wstring path, final_path(object));
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_os_error();
  if ((attributes & RECORDED_MARK) != 0) return ok();
  if (!SetFileAttributesW(path.c_str(), attributes | RECORDED_MARK)) return last_os_error();
  return ok();
}

bytes self_relative_bytes(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  if ((control & SE_SELF_RELATIVE) != 0) {
    const DWORD length = GetSecurityDescriptorLength(descriptor);
    const auto* begin = static_cast<const BYTE*>(descriptor);
    return bytes(begin, begin + length);
  }
  DWORD length = 0;
  MakeSelfRelativeSD(descriptor, nullptr, &length);
  bytes out(length);
  if (!MakeSelfRelativeSD(descriptor, out.data(), &length)) return {};
  return out;
}

// A LocalAlloc'd copy, as GetSecurityInfo hands out.
result<unique_security_descriptor> local_copy(const bytes& data) {
  unique_security_descriptor copy(LocalAlloc(LMEM_FIXED, data.size()));
  if (!copy) return last_os_error();
  std::copy(data.begin(), data.end(), static_cast<BYTE*>(copy.get()));
  return copy;
}

result<bytes> real_security(HANDLE object) {
  unique_security_descriptor descriptor;
  const DWORD status = GetSecurityInfo(
      object, SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      nullptr, nullptr, nullptr, nullptr, descriptor.put());
  if (status != ERROR_SUCCESS) return os_error(status);
  return self_relative_bytes(descriptor.get());
}

// What the object reports now: recorded, else the location default, else Wine's.
result<bytes> effective_security(store& s, HANDLE object, const object_identity& id,
                                 bool& modified) {
  if (const object_entry* entry = live_entry(s, id, modified)) {
    if (entry->read_error != 0) return os_error(entry->read_error);
    if (!entry->descriptor.empty()) return entry->descriptor;
  }
  if (!s.defaults.empty()) {
    ORVI_TRY(const std::wstring path, final_path(object));
    const std::wstring normalised = normalise_location(path);
    const bytes* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& [location, descriptor] : s.defaults) {
      if (within(normalised, location) && (best == nullptr || location.size() >= best_length)) {
        best = &descriptor;
        best_length = location.size();
      }
    }
    if (best != nullptr) return *best;
  }
  return real_security(object);
}

// `base` with its owner or its DACL replaced; the DACL replacement is protected.
result<bytes> rebuild(const bytes& base, std::optional<PSID> owner, std::optional<PACL> dacl) {
  auto* old = const_cast<BYTE*>(base.data());
  SECURITY_DESCRIPTOR absolute{};
  if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION)) return last_os_error();
  PSID old_owner = descriptor_owner(old);
  PSID group = nullptr;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorGroup(old, &group, &defaulted);
  ORVI_TRY(const auto old_dacl, read_descriptor_dacl(old));
  ORVI_TRY(const SECURITY_DESCRIPTOR_CONTROL old_control, descriptor_control(old));

  SetSecurityDescriptorOwner(&absolute, owner ? *owner : old_owner, FALSE);
  SetSecurityDescriptorGroup(&absolute, group, FALSE);
  if (dacl) {
    SetSecurityDescriptorDacl(&absolute, TRUE, *dacl, FALSE);
    SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  } else {
    SetSecurityDescriptorDacl(&absolute, old_dacl.present, old_dacl.acl, FALSE);
    SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
                                 old_control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED));
  }
  bytes out = self_relative_bytes(&absolute);
  if (out.empty()) return last_os_error();
  return out;
}

// Only the parts that `what` asks for, as GetSecurityInfo hands them out; the DACL keeps its
// control bits.
result<bytes> restrict_to(const bytes& full, SECURITY_INFORMATION what) {
  auto* source = const_cast<BYTE*>(full.data());
  SECURITY_DESCRIPTOR absolute{};
  if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION)) return last_os_error();
  if ((what & OWNER_SECURITY_INFORMATION) != 0) {
    SetSecurityDescriptorOwner(&absolute, descriptor_owner(source), FALSE);
  }
  if ((what & GROUP_SECURITY_INFORMATION) != 0) {
    PSID group = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorGroup(source, &group, &defaulted);
    SetSecurityDescriptorGroup(&absolute, group, FALSE);
  }
  if ((what & DACL_SECURITY_INFORMATION) != 0) {
    ORVI_TRY(const auto dacl, read_descriptor_dacl(source));
    ORVI_TRY(const SECURITY_DESCRIPTOR_CONTROL control, descriptor_control(source));
    SetSecurityDescriptorDacl(&absolute, dacl.present, dacl.acl, FALSE);
    SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
                                 control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED));
  }
  bytes out = self_relative_bytes(&absolute);
  if (out.empty()) return last_os_error();
  return out;
}

result<void> record_descriptor(HANDLE object, const bytes& descriptor) {
  ORVI_TRY(const object_identity id, identify(object));
  ORVI_CHECK(with_store([&](store& s, bool& modified) -> result<void> {
    entry_for_change(s, id, modified).descriptor = descriptor;
    modified = true;
    return ok();
  }));
  return mark_recorded(object);
}

result<unique_hfile> open_for_seed(const std::filesystem::path& path) {
  return open_existing(path.native(), FILE_READ_ATTRIBUTES | READ_CONTROL, SHARE_ALL,
                       OPEN_DIRECTORY_AS_ITSELF)
      .with_context([&] { return fmt::format("cannot open {} to seed its security", path_text(path)); });
}

template <class F>
result<void> update_entry(const std::filesystem::path& path, F&& change) {
  ORVI_TRY(auto object, open_for_seed(path));
  ORVI_TRY(const object_identity id, identify(object.get()));
  ORVI_CHECK(with_store([&](store& s, bool& modified) -> result<void> {
    change(entry_for_change(s, id, modified));
    modified = true;
    return ok();
  }));
  return mark_recorded(object.get());
}

// Whether this open of the object (asking for `access`) reports a pending oplock break, using up
// one of the breaks seeded for it. Objects that nothing was recorded for (pipes among them) never
// do.
bool takes_pending_break(HANDLE object, DWORD access) {
  const auto id = identify(object);
  if (!id || !id->marked) return false;
  const auto taken = with_store([&](store& s, bool& modified) -> result<bool> {
    object_entry* entry = live_entry(s, *id, modified);
    if (entry == nullptr || entry->oplock_breaks == 0) return false;
    if (entry->oplock_break_access != 0 && (access & entry->oplock_break_access) == 0) return false;
    if (entry->oplock_breaks != test_support::OPLOCK_BREAK_NEVER_ENDS) {
      --entry->oplock_breaks;
      modified = true;
    }
    return true;
  });
  return taken && *taken;
}

std::atomic<unsigned> STORE_COUNTER{0};
std::atomic<std::uint64_t> CLIENT_PATH_OPENS{0};

}  // namespace

namespace core::platform::file_security {

result<void> create_directory(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  if (!CreateDirectoryW(path.c_str(), descriptor != nullptr ? &attributes : nullptr)) {
    return last_os_error();
  }
  if (descriptor == nullptr) return ok();
  ORVI_TRY(auto created, open_existing(path, FILE_READ_ATTRIBUTES, SHARE_ALL,
                                       OPEN_DIRECTORY_AS_ITSELF));
  return record_descriptor(created.get(), self_relative_bytes(descriptor));
}

result<unique_hfile> create_file(const std::wstring& path, DWORD access, DWORD share,
                                 DWORD disposition, DWORD flags,
                                 PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  unique_hfile file(CreateFileW(path.c_str(), access, share,
                                descriptor != nullptr ? &attributes : nullptr, disposition, flags,
                                nullptr));
  if (!file) return last_os_error();
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  const bool created = disposition == CREATE_NEW ||
                       ((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && !existed);
  if (created && descriptor != nullptr) {
    ORVI_CHECK(record_descriptor(file.get(), self_relative_bytes(descriptor)));
  }
  return file;
}

result<unique_security_descriptor> read_security(HANDLE object, SECURITY_INFORMATION what) {
  ORVI_TRY(const object_identity id, identify(object));
  ORVI_TRY(const bytes descriptor, with_store([&](store& s, bool& modified) {
             return effective_security(s, object, id, modified);
           }));
  ORVI_TRY(const bytes asked, restrict_to(descriptor, what));
  return local_copy(asked);
}

result<unique_security_descriptor> read_service_security(SC_HANDLE service, std::wstring_view name,
                                                         SECURITY_INFORMATION what) {
  std::wstring lowered(name);
  for (auto& c : lowered) c = static_cast<wchar_t>(std::towlower(c));
  ORVI_TRY(const std::optional<bytes> seeded,
           with_store([&](store& s, bool&) -> result<std::optional<bytes>> {
             if (auto it = s.services.find(lowered); it != s.services.end()) {
               return std::optional<bytes>(it->second);
             }
             return std::optional<bytes>();
           }));
  if (seeded) {
    ORVI_TRY(const bytes asked, restrict_to(*seeded, what));
    return local_copy(asked);
  }
  unique_security_descriptor descriptor;
  const DWORD status = GetSecurityInfo(service, SE_SERVICE, what, nullptr, nullptr, nullptr,
                                       nullptr, descriptor.put());
  if (status != ERROR_SUCCESS) return os_error(status);
  return descriptor;
}

result<void> set_owner(HANDLE object, PSID owner) {
  ORVI_TRY(const object_identity id, identify(object));
  ORVI_CHECK(with_store([&](store& s, bool& modified) -> result<void> {
    ORVI_TRY(const bytes current, effective_security(s, object, id, modified));
    ORVI_TRY(bytes changed, rebuild(current, owner, std::nullopt));
    entry_for_change(s, id, modified).descriptor = std::move(changed);
    modified = true;
    return ok();
  }));
  return mark_recorded(object);
}

result<void> set_protected_dacl(HANDLE object, PACL dacl) {
  ORVI_TRY(const object_identity id, identify(object));
  ORVI_CHECK(with_store([&](store& s, bool& modified) -> result<void> {
    ORVI_TRY(const bytes current, effective_security(s, object, id, modified));
    ORVI_TRY(bytes changed, rebuild(current, std::nullopt, dacl));
    entry_for_change(s, id, modified).descriptor = std::move(changed);
    modified = true;
    return ok();
  }));
  return mark_recorded(object);
}

// The shipped open and its retries, with the seeded breaks reported by otherwise good opens.
result<unique_hfile> open_client_path(const std::wstring& path, DWORD access, DWORD flags) {
  CLIENT_PATH_OPENS.fetch_add(1);
  const auto attempt = [&] {
    auto opened = client_path_waits::open_existing_once(path, access, flags | CLIENT_PATH_SQOS);
    if (opened.status == 0 && takes_pending_break(opened.handle.get(), access)) {
      opened.status = client_path_waits::OPLOCK_BREAK_IN_PROGRESS;
    }
    return opened;
  };
  return client_path_waits::open_without_oplock_wait(attempt, client_path_waits::sleep_for);
}

result<file_kind> query_file_kind(HANDLE object) {
  ORVI_TRY(const auto info, file_information(object));
  ORVI_TRY(const object_identity id, identify(object));
  ORVI_TRY(const DWORD tag, with_store([&](store& s, bool& modified) -> result<DWORD> {
             const object_entry* entry = live_entry(s, id, modified);
             return entry == nullptr ? DWORD{0} : entry->reparse_tag;
           }));
  // The mark is the emulation's own bookkeeping, not part of the object's kind.
  file_kind kind{info.dwFileAttributes & ~RECORDED_MARK, 0};
  if (tag != 0) {
    kind.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    kind.reparse_tag = tag;
  }
  return kind;
}

}  // namespace core::platform::file_security

namespace test_support {

result<void> seed_security(const std::filesystem::path& path, std::string_view sddl) {
  ORVI_TRY(auto descriptor, security_descriptor_from_sddl(widen(sddl)));
  return seed_security(path, descriptor.get());
}

result<void> seed_security(const std::filesystem::path& path, PSECURITY_DESCRIPTOR descriptor) {
  const bytes data = self_relative_bytes(descriptor);
  return update_entry(path, [&](object_entry& e) { e.descriptor = data; });
}

result<void> seed_reparse_point(const std::filesystem::path& path, DWORD tag) {
  return update_entry(path, [&](object_entry& e) { e.reparse_tag = tag; });
}

result<void> seed_security_read_error(const std::filesystem::path& path, DWORD status) {
  return update_entry(path, [&](object_entry& e) { e.read_error = status; });
}

result<void> seed_oplock_break(const std::filesystem::path& path, std::uint32_t opens,
                               DWORD only_with_access) {
  return update_entry(path, [&](object_entry& e) {
    e.oplock_breaks = opens;
    e.oplock_break_access = only_with_access;
  });
}

result<void> set_default_security(const std::filesystem::path& location, std::string_view sddl) {
  ORVI_TRY(auto descriptor, security_descriptor_from_sddl(widen(sddl)));
  const bytes data = self_relative_bytes(descriptor.get());
  const std::wstring normalised = normalise_location(location.native());
  return with_store([&](store& s, bool& modified) -> result<void> {
    std::erase_if(s.defaults, [&](const auto& d) { return d.first == normalised; });
    s.defaults.emplace_back(normalised, data);
    modified = true;
    return ok();
  });
}

result<void> seed_service_security(std::wstring_view name, std::string_view sddl) {
  ORVI_TRY(auto descriptor, security_descriptor_from_sddl(widen(sddl)));
  const bytes data = self_relative_bytes(descriptor.get());
  std::wstring lowered(name);
  for (auto& c : lowered) c = static_cast<wchar_t>(std::towlower(c));
  return with_store([&](store& s, bool& modified) -> result<void> {
    s.services[lowered] = data;
    modified = true;
    return ok();
  });
}

std::uint64_t client_path_opens() { return CLIENT_PATH_OPENS.load(); }

result<std::string> security_sddl(const std::filesystem::path& path) {
  ORVI_TRY(auto object, open_for_seed(path));
  ORVI_TRY(auto descriptor,
           core::platform::file_security::read_security(
               object.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
  return sddl_from_security_descriptor(descriptor.get(),
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
}

ScopedFileSecurityStore::ScopedFileSecurityStore() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  use(std::filesystem::path(std::wstring(temp, length)) /
      widen(fmt::format("orvi-security-store-{}-{}-{}", GetCurrentProcessId(),
                        STORE_COUNTER.fetch_add(1), GetTickCount64())));
}

ScopedFileSecurityStore::ScopedFileSecurityStore(std::filesystem::path directory) {
  // Emptied first: an earlier run may have left its store there.
  DeleteFileW((directory / L"objects.txt").c_str());
  DeleteFileW((directory / (std::wstring(L"objects.txt") + NEXT_STORE_SUFFIX)).c_str());
  DeleteFileW((directory / L"store.lock").c_str());
  use(std::move(directory));
}

void ScopedFileSecurityStore::use(std::filesystem::path directory) {
  directory_ = std::move(directory);
  CreateDirectoryW(directory_.c_str(), nullptr);

  std::wstring previous(1024, L'\0');
  const DWORD got = GetEnvironmentVariableW(FILE_SECURITY_STORE_VARIABLE, previous.data(),
                                            static_cast<DWORD>(previous.size()));
  had_previous_ = got != 0 && got < previous.size();
  if (had_previous_) previous_.assign(previous.data(), got);
  SetEnvironmentVariableW(FILE_SECURITY_STORE_VARIABLE, directory_.c_str());
}

ScopedFileSecurityStore::~ScopedFileSecurityStore() {
  SetEnvironmentVariableW(FILE_SECURITY_STORE_VARIABLE,
                          had_previous_ ? previous_.c_str() : nullptr);
  DeleteFileW((directory_ / L"objects.txt").c_str());
  DeleteFileW((directory_ / (std::wstring(L"objects.txt") + NEXT_STORE_SUFFIX)).c_str());
  DeleteFileW((directory_ / L"store.lock").c_str());
  RemoveDirectoryW(directory_.c_str());
}

}  // namespace test_support
}  // namespace tolm_quarn_service_ipc
