/*
 * Connects the run to Windows service and console events. The service control handler turns Stop
 * and Shutdown into a single stop request on a ServiceControlChannel, and status reports go to the
 * service control manager. ConsoleShutdownSignal installs five console listeners, one per event,
 * on its first wait. Each listener checks the process-wide listening_signal pointer and marks its
 * event through notice, which sets the shared any_ signal; the first wait to wake then logs one
 * seen event and uninstalls the listeners. installed_ and done_ are guarded by mutex_, while the
 * seen_ flags are atomics written on the console's thread.
 */
#include "core/service_host.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "core/log.hpp"

namespace tolm_quarn_service_ipc::core {

namespace asio = boost::asio;

// Walks the value as UTF-16 code units: a high surrogate must be followed by a low one, and the
// pair is skipped together, while any lone surrogate makes the value invalid and keeps colour on.
// A high surrogate at the very end meets the terminator in p[1], which is below 0xDC00, so the
// loop never reads past the string. For example L"1" gives false.
bool log_colour_for(const wchar_t* no_color) {
  if (no_color == nullptr || *no_color == L'\0') return true;
  for (const wchar_t* p = no_color; *p != L'\0'; ++p) {
    const auto unit = static_cast<char16_t>(*p);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const auto next = static_cast<char16_t>(p[1]);
      if (next < 0xDC00 || next > 0xDFFF) return true;  // unpaired high surrogate
      ++p;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return true;  // unpaired low surrogate
    }
  }
  return false;
}

// context is the ServiceControlChannel given at registration; because send_and_release acts only
// once, repeated Stop or Shutdown controls set the stop signal a single time.
DWORD WINAPI service_control_handler(DWORD control, DWORD, void*, void* context) {
  auto* channel = static_cast<ServiceControlChannel*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      channel->send_and_release();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_PRESHUTDOWN:
      // Never delivered (not accepted); were it, it would release the sending end as well.
      channel->send_and_release();
      return ERROR_CALL_NOT_IMPLEMENTED;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

namespace {

// Checkpoint and wait hint are left at zero, which only fits settled states; a failed
// SetServiceStatus becomes an OS error built from GetLastError.
result<void> report_status(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD accepted,
                           DWORD win32_exit_code) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = win32_exit_code;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = 0;
  status.dwWaitHint = 0;
  if (!::SetServiceStatus(handle, &status)) {
    return Error::os(::GetLastError()).context("IO error in winapi call");
  }
  return ok();
}

constexpr std::array<std::pair<DWORD, ConsoleEvent>, 5> console_events{{
    {CTRL_C_EVENT, ConsoleEvent::CtrlC},
    {CTRL_BREAK_EVENT, ConsoleEvent::CtrlBreak},
    {CTRL_CLOSE_EVENT, ConsoleEvent::Close},
    {CTRL_LOGOFF_EVENT, ConsoleEvent::Logoff},
    {CTRL_SHUTDOWN_EVENT, ConsoleEvent::Shutdown},
}};

constexpr std::array<const char*, 5> install_failures{
    "Failed to install Ctrl+C handler", "Failed to install Ctrl+Break handler",
    "Failed to install Ctrl+Close handler", "Failed to install Ctrl+Logoff handler",
    "Failed to install Ctrl+Shutdown handler"};

constexpr std::array<const char*, 5> received_lines{
    "Received Ctrl+C", "Received Ctrl+Break", "Received console close", "Received logoff",
    "Received system shutdown"};

// The signal whose listeners are installed; null while none listens.
std::atomic<ConsoleShutdownSignal*> listening_signal{nullptr};

}  // namespace

result<void> report_service_running(SERVICE_STATUS_HANDLE handle) {
  return report_status(handle, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN,
                       NO_ERROR);
}

result<void> report_service_stopped(SERVICE_STATUS_HANDLE handle, DWORD win32_exit_code) {
  return report_status(handle, SERVICE_STOPPED, 0, win32_exit_code);
}

namespace {

// One listener per event; an event that is not its own goes on to the next routine.
template <std::size_t I>
BOOL WINAPI console_listener(DWORD ctrl_type) {
  // Returning FALSE passes the event on to the next handler routine, so a listener claims only its
  // own event and only while some signal is listening.
  if (ctrl_type != console_events[I].first) return FALSE;
  ConsoleShutdownSignal* signal = listening_signal.load();
  if (signal == nullptr) return FALSE;
  signal->notice(I);
  return TRUE;
}

constexpr std::array<PHANDLER_ROUTINE, 5> console_listeners{
    console_listener<0>, console_listener<1>, console_listener<2>, console_listener<3>,
    console_listener<4>};

}  // namespace

// Offers the event to each listener in turn and reports whether one of them claimed it, as the
// console would.
BOOL WINAPI console_event_routine(DWORD ctrl_type) {
  for (PHANDLER_ROUTINE listener : console_listeners) {
    if (listener(ctrl_type)) return TRUE;
  }
  return FALSE;
}

// The flag is stored before any_ is set, so a wait woken by any_ always finds at least this event
// marked.
void ConsoleShutdownSignal::notice(std::size_t index) {
  seen_[index].store(true);
  any_.set();
}

// Removes all five listeners, then clears listening_signal only if it still points at this object,
// leaving any other signal that has since been published in place.
void ConsoleShutdownSignal::release_listeners() {
  for (PHANDLER_ROUTINE listener : console_listeners) ::SetConsoleCtrlHandler(listener, FALSE);
  ConsoleShutdownSignal* self = this;
  listening_signal.compare_exchange_strong(self, nullptr);
}

// Releases the listeners only when a wait installed them and no completed wait has released them
// already.
ConsoleShutdownSignal::~ConsoleShutdownSignal() {
  std::lock_guard lock(mutex_);
  if (installed_ && !done_) release_listeners();
}

// The first wait publishes this signal before installing the listeners, so an event that reaches a
// listener always finds a target. A failed install writes the cause to stderr and ends the process
// at once with exit code 1. Later waits skip installation.
asio::awaitable<void> ConsoleShutdownSignal::wait() {
  {
    std::lock_guard lock(mutex_);
    if (!installed_) {
      listening_signal.store(this);
      for (std::size_t i = 0; i < console_listeners.size(); ++i) {
        if (!::SetConsoleCtrlHandler(console_listeners[i], TRUE)) {
          const Error cause = Error::os(::GetLastError());
          std::fprintf(stderr, "%s: %s\n", install_failures[i], cause.chain().c_str());
          std::fflush(stderr);
          std::_Exit(1);
        }
      }
      installed_ = true;
    }
  }
  // Once any_ is set, this wait and every later one return here at once; done_ makes only the
  // first of them log and release.
  co_await any_.wait();
  std::lock_guard lock(mutex_);
  if (done_) co_return;
  // Events that came together: the one named is drawn from a random starting point.
  thread_local std::minstd_rand dice{std::random_device{}()};
  // Several events may be marked together. The search starts at a random index and wraps around:
  // with first = 3 and flags 0 and 4 set, index 3 is tried, then 4, and "Received system shutdown"
  // is logged.
  const std::size_t first = dice() % console_events.size();
  for (std::size_t k = 0; k < console_events.size(); ++k) {
    const std::size_t i = (first + k) % console_events.size();
    if (seen_[i].load()) {
      log::info(service_log_target, "{}", received_lines[i]);
      break;
    }
  }
  release_listeners();
  done_ = true;
}

// A function-local static, created at first use and shared by every caller, so the process has a
// single console signal.
ConsoleShutdownSignal& console_shutdown_signal() {
  static ConsoleShutdownSignal signal;
  return signal;
}

}  // namespace tolm_quarn_service_ipc::core
