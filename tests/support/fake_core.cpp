// A stand-in for a core, as the service sees one: it takes the core's arguments
//   orvi-fake-core -d DIR -f FILE -ext-ctl-pipe PIPE
// creates its control pipe PIPE with the descriptor in LISTEN_NAMEDPIPE_SDDL and keeps a listening
// instance while it serves a connection, writes lines to its standard output and error, and exits when a client
// writes "exit" to its pipe, after a chosen delay, or after a minute at the latest (so that a
// failed test leaves nothing running for long).
//
// What it does is read from FILE (a missing file means the defaults), one "key: value" per line;
// other lines are ignored:
//   stdout: TEXT            a line for standard output (repeatable, written in order)
//   stderr: TEXT            a line for standard error (repeatable)
//   print_environment: NAME writes "NAME=<value>" to standard output
//   spawn_descendant_ms: N  first starts a copy of itself that holds the inherited output open for
//                           N ms, and writes "descendant <pid>" to standard output
//   descendant_line_every_ms: M  the descendant writes "descendant line <k>" (k = 1, 2, ...) to
//                           the inherited standard output every M ms while it lingers
//   exit_before_pipe: CODE  exits with CODE right after writing its lines
//   pipe_delay_ms: N        waits N ms before creating the pipe
//   no_pipe: true           never creates the pipe
//   pipe_sddl: SDDL         creates the pipe with this descriptor instead of the environment's
//   exit_after_ms: N        exits N ms after the pipe was created (or would have been)
//   exit_code: CODE         the exit code of a requested or delayed exit (default 0)
//   burst_before_exit: N    writes N numbered lines to standard output right before a delayed
//                           exit, the last "burst line N end" (more than an output pipe holds)
// Exit code 90 means the fake core itself failed (bad arguments, no pipe).
#include <windows.h>
#include <sddl.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD lifetime_ms = 60'000;
constexpr int own_failure = 90;

struct Script {
  std::vector<std::string> out_lines;
  std::vector<std::string> err_lines;
  std::vector<std::string> print_environment;
  std::optional<DWORD> spawn_descendant_ms;
  DWORD descendant_line_every_ms = 0;
  std::optional<unsigned long> exit_before_pipe;
  DWORD pipe_delay_ms = 0;
  bool no_pipe = false;
  std::optional<std::string> pipe_sddl;
  std::optional<DWORD> exit_after_ms;
  unsigned long exit_code = 0;
  unsigned long burst_before_exit = 0;
};

std::string narrow(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
  std::wstring out(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

Script read_script(const std::wstring& file) {
  Script script;
  std::ifstream in{std::filesystem::path(file)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const std::string value = line.substr(colon + 2);
    const auto number = [&] { return std::strtoul(value.c_str(), nullptr, 0); };
    if (key == "stdout") script.out_lines.push_back(value);
    else if (key == "stderr") script.err_lines.push_back(value);
    else if (key == "print_environment") script.print_environment.push_back(value);
    else if (key == "spawn_descendant_ms") script.spawn_descendant_ms = number();
    else if (key == "descendant_line_every_ms") script.descendant_line_every_ms = number();
    else if (key == "exit_before_pipe") script.exit_before_pipe = number();
    else if (key == "pipe_delay_ms") script.pipe_delay_ms = number();
    else if (key == "no_pipe") script.no_pipe = value == "true";
    else if (key == "pipe_sddl") script.pipe_sddl = value;
    else if (key == "exit_after_ms") script.exit_after_ms = number();
    else if (key == "exit_code") script.exit_code = number();
    else if (key == "burst_before_exit") script.burst_before_exit = number();
  }
  return script;
}

void write_line(DWORD which, const std::string& line) {
  const std::string bytes = line + "\r\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
              nullptr);
}

// A copy of this program that inherits our standard handles and holds them for `ms`.
std::optional<DWORD> spawn_descendant(DWORD ms, DWORD line_every_ms) {
  wchar_t self[MAX_PATH];
  if (!::GetModuleFileNameW(nullptr, self, MAX_PATH)) return std::nullopt;
  std::wstring command_line = L"\"" + std::wstring(self) + L"\" --linger " + std::to_wstring(ms) +
                             L" " + std::to_wstring(line_every_ms);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return std::nullopt;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

struct PipeServer {
  std::wstring name;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  unsigned long exit_code = 0;

  HANDLE create_instance() {
    return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
  }

  // Serves one connection: "exit" ends the process; anything else, or the client leaving, ends
  // the connection (the service's probe connects and leaves without a word).
  void serve(HANDLE connection) const {
    std::string received;
    char buffer[256];
    DWORD n = 0;
    while (::ReadFile(connection, buffer, sizeof(buffer), &n, nullptr) && n > 0) {
      received.append(buffer, n);
      if (received.find("exit") != std::string::npos) {
        ::FlushFileBuffers(::GetStdHandle(STD_OUTPUT_HANDLE));
        ::ExitProcess(exit_code);
      }
    }
    ::DisconnectNamedPipe(connection);
    ::CloseHandle(connection);
  }

  // Listens for ever with spare instances. A client takes any free instance, not the one waited
  // on, so a few stay free while the oldest is waited on, and each one taken is replaced.
  void run(std::deque<HANDLE> instances) {
    for (;;) {
      const HANDLE oldest = instances.front();
      instances.pop_front();
      const bool connected =
          ::ConnectNamedPipe(oldest, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
      const HANDLE replacement = create_instance();
      if (replacement == INVALID_HANDLE_VALUE) {
        write_line(STD_ERROR_HANDLE, "failed to create another pipe instance");
        ::ExitProcess(own_failure);
      }
      instances.push_back(replacement);
      if (connected) {
        std::thread([this, oldest] { serve(oldest); }).detach();
      } else {
        ::CloseHandle(oldest);  // its client came and went before it was waited on
      }
    }
  }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"--linger") {
    const DWORD ms = std::wcstoul(argv[2], nullptr, 10);
    const DWORD every = std::wcstoul(argv[3], nullptr, 10);
    if (every == 0) {
      ::Sleep(ms);
      return 0;
    }
    const ULONGLONG end = ::GetTickCount64() + ms;
    for (unsigned long k = 1; ::GetTickCount64() < end; ++k) {
      ::Sleep(every);
      write_line(STD_OUTPUT_HANDLE, "descendant line " + std::to_string(k));
    }
    return 0;
  }
  std::wstring file;
  std::wstring pipe_name;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::wstring flag = argv[i];
    if (flag == L"-f") file = argv[i + 1];
    else if (flag == L"-ext-ctl-pipe") pipe_name = argv[i + 1];
    else if (flag != L"-d") return own_failure;
  }
  if (file.empty() || pipe_name.empty()) return own_failure;
  const Script script = read_script(file);

  if (script.spawn_descendant_ms) {
    const auto pid = spawn_descendant(*script.spawn_descendant_ms, script.descendant_line_every_ms);
    if (!pid) return own_failure;
    write_line(STD_OUTPUT_HANDLE, "descendant " + std::to_string(*pid));
  }
  for (const auto& name : script.print_environment) {
    wchar_t value[4096];
    const DWORD n = ::GetEnvironmentVariableW(widen(name).c_str(), value, 4096);
    write_line(STD_OUTPUT_HANDLE, name + "=" + narrow(std::wstring(value, n < 4096 ? n : 0)));
  }
  for (const auto& line : script.out_lines) write_line(STD_OUTPUT_HANDLE, line);
  for (const auto& line : script.err_lines) write_line(STD_ERROR_HANDLE, line);
  if (script.exit_before_pipe) return static_cast<int>(*script.exit_before_pipe);

  ::Sleep(script.pipe_delay_ms);
  if (!script.no_pipe) {
    PipeServer server;
    server.name = pipe_name;
    server.exit_code = script.exit_code;
    std::wstring sddl;
    if (script.pipe_sddl) {
      sddl = widen(*script.pipe_sddl);
    } else {
      wchar_t value[4096];
      const DWORD n = ::GetEnvironmentVariableW(L"LISTEN_NAMEDPIPE_SDDL", value, 4096);
      if (n > 0 && n < 4096) sddl.assign(value, n);
    }
    if (!sddl.empty() && !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                             sddl.c_str(), SDDL_REVISION_1, &server.attributes.lpSecurityDescriptor,
                             nullptr)) {
      write_line(STD_ERROR_HANDLE, "invalid pipe descriptor");
      return own_failure;
    }
    std::deque<HANDLE> instances;
    for (int i = 0; i < 4; ++i) {
      const HANDLE instance = server.create_instance();
      if (instance == INVALID_HANDLE_VALUE) {
        write_line(STD_ERROR_HANDLE, "failed to create the control pipe: error " +
                                         std::to_string(::GetLastError()));
        return own_failure;
      }
      instances.push_back(instance);
    }
    // The server lives until the process ends.
    std::thread([server = new PipeServer(server), instances = std::move(instances)]() mutable {
      server->run(std::move(instances));
    }).detach();
  }
  ::Sleep(script.exit_after_ms ? *script.exit_after_ms : lifetime_ms);
  for (unsigned long i = 1; i <= script.burst_before_exit; ++i) {
    write_line(STD_OUTPUT_HANDLE,
               "burst line " + std::to_string(i) +
                   (i == script.burst_before_exit ? " end" : " of a burst that fills the pipe"));
  }
  ::ExitProcess(script.exit_code);
}
