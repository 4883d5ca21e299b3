// Opening a client's path: the shipped open (NtCreateFile, never waiting on an oplock break)
// next to the CreateFileW call it replaced, 20,000 opens of one file each, three rounds; then
// how long an open whose break is never acknowledged takes to give up (the shipped pauses,
// with scripted attempts: Wine has no oplocks).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/platform/client_path_waits.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "support/temp_directory.hpp"

namespace core = tolm_quarn_service_ipc::core;
namespace waits = core::platform::client_path_waits;
using namespace std::chrono;

namespace {

constexpr int OPENS = 20000;
constexpr int ROUNDS = 3;

template <class Open>
double best_microseconds_per_open(Open open) {
  std::vector<double> rounds;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto started = steady_clock::now();
    for (int i = 0; i < OPENS; ++i) {
      if (!open()) return -1;
    }
    rounds.push_back(duration<double, std::micro>(steady_clock::now() - started).count() / OPENS);
  }
  return *std::min_element(rounds.begin(), rounds.end());
}

}  // namespace

int main() {
  tolm_quarn_service_ipc::test_support::TempDirectory sandbox;
  const std::wstring file = (sandbox / L"token.bin").native();
  if (!tolm_quarn_service_ipc::test_support::write_text_file(file, std::string(32, 'x'))) {
    fmt::print("cannot create the file\n");
    return 1;
  }
  const DWORD access = GENERIC_READ | READ_CONTROL;
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;

  const double created = best_microseconds_per_open([&] {
    return static_cast<bool>(core::platform::open_existing(
        file, access, core::platform::SHARE_ALL, flags | core::platform::file_security::CLIENT_PATH_SQOS));
  });
  const double shipped = best_microseconds_per_open([&] {
    return static_cast<bool>(core::platform::file_security::open_client_path(file, access, flags));
  });
  fmt::print("client path open, CreateFileW:            {:.1f} us per open (best of {} x {})\n",
             created, ROUNDS, OPENS);
  fmt::print("client path open, shipped (NtCreateFile): {:.1f} us per open\n", shipped);

  const auto always_breaking = [] {
    return waits::open_attempt{waits::OPLOCK_BREAK_IN_PROGRESS, core::platform::unique_hfile()};
  };
  const auto started = steady_clock::now();
  const auto refused = waits::open_without_oplock_wait(always_breaking, waits::sleep_for);
  const double gave_up = duration<double, std::milli>(steady_clock::now() - started).count();
  fmt::print("open with a break never acknowledged: gave up after {:.0f} ms (pauses sum to "
             "1575 ms), error {}\n",
             gave_up, refused ? 0u : refused.error().os_code().value_or(0));
  return 0;
}
