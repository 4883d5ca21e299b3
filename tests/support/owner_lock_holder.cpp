// A first instance of the service for the owner lock tests, until the service host exists: it
// takes the service owner lock with the service's own code and answers on its pipe the way the
// test asks.
//   owner_lock_holder MODE ROOT PIPE [DELAY_MS]
// MODE:
//   magic   GET /magic as the service answers it (200 with the handshake sentence, else 401)
//   refuse  401 to every request (a server that does not share the sentence)
//   late    like magic, but the pipe appears only DELAY_MS after the lock was taken
//   silent  no pipe at all
//   hang    accepts connections and reads requests, never answers
//   raw     only locks the lock file (LockFile, whole file) and writes "raw holder\n": no pid
//           line, no PID or identity file
//   idle    takes nothing; prints "ready" and sleeps until it is terminated
// Prints "locked <pid>" once it holds the lock ("busy" or "error <chain>" when it cannot). It ends,
// releasing the lock, when its standard input ends.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/owner.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"
#include "support/pipe_responder.hpp"

namespace {

using namespace tolm_quarn_service_ipc;
using core::platform::unique_hfile;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void wait_for_end_of_input() {
  char buffer[64];
  DWORD n = 0;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  while (::ReadFile(input, buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
}

int hold_raw(const core::paths::ServicePaths& paths) {
  unique_hfile file(::CreateFileW(paths.owner_lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    say(fmt::format("error open {}", ::GetLastError()));
    return 1;
  }
  if (!::LockFile(file.get(), 0, 0, 0xFFFF'FFFF, 0xFFFF'FFFF)) {
    say(::GetLastError() == ERROR_LOCK_VIOLATION ? "busy" : fmt::format("error lock {}", ::GetLastError()));
    return 1;
  }
  ::SetEndOfFile(file.get());
  const char text[] = "raw holder\n";
  DWORD written = 0;
  ::WriteFile(file.get(), text, sizeof text - 1, &written, nullptr);
  say(fmt::format("locked {}", ::GetCurrentProcessId()));
  wait_for_end_of_input();
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"idle") {
    say("ready");
    ::Sleep(INFINITE);
    return 0;
  }
  if (argc < 4) {
    say("usage: owner_lock_holder MODE ROOT PIPE [DELAY_MS]");
    return 2;
  }
  const DWORD delay_ms = argc > 4 ? static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)) : 0;
  core::paths::ServicePaths paths = core::paths::service_paths_for(argv[2]);
  paths.pipe_name = argv[3];
  ::CreateDirectoryW(paths.root.c_str(), nullptr);
  ::CreateDirectoryW(paths.runtime_dir.c_str(), nullptr);

  if (mode == L"raw") return hold_raw(paths);

  test_support::HttpHandler handler;
  if (mode == L"magic" || mode == L"late") {
    handler = test_support::answer_magic;
  } else if (mode == L"refuse") {
    handler = [](const test_support::HttpRequest&) {
      return std::optional<test_support::HttpReply>(test_support::HttpReply{401, {}, {}});
    };
  } else if (mode == L"hang") {
    handler = [](const test_support::HttpRequest&) {
      return std::optional<test_support::HttpReply>();
    };
  } else if (mode != L"silent") {
    say("usage: unknown mode");
    return 2;
  }

  auto attempt = core::try_lock_service_owner(paths);
  if (!attempt) {
    say("error " + attempt.error().chain());
    return 1;
  }
  if (std::holds_alternative<core::OwnerLockHeldByAnother>(*attempt)) {
    say("busy");
    return 1;
  }
  core::ServiceOwnerLock lock = std::get<core::ServiceOwnerLock>(std::move(*attempt));

  std::unique_ptr<test_support::PipeResponder> responder;
  std::thread late;
  if (handler && mode != L"late") {
    responder = std::make_unique<test_support::PipeResponder>(paths.pipe_name.native(), handler);
  }
  say(fmt::format("locked {}", ::GetCurrentProcessId()));
  if (mode == L"late") {
    late = std::thread([&] {
      ::Sleep(delay_ms);
      responder = std::make_unique<test_support::PipeResponder>(paths.pipe_name.native(), handler);
    });
  }
  wait_for_end_of_input();
  if (late.joinable()) late.join();
  return 0;
}
