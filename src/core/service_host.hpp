// The service host's links to Windows around the run sequence: the control handler of service
// mode with its channel to the run, the console shutdown signal of standalone mode, and the
// status reports.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/signal.hpp"
#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core {

inline constexpr std::string_view service_log_target = "orvi_service";
inline constexpr wchar_t SERVICE_NAME[] = L"orvi_service";

// Whether the diagnostic log is coloured, given NO_COLOR of the wide environment (null when
// unset): only a non-empty value that is valid UTF-16 turns colours off.
bool log_colour_for(const wchar_t* no_color);

// service_control_channel: the control handler's one link to the run, which runs on another
// thread. One stop request is all it ever carries, so it is a signal: a Stop or Shutdown control
// sets it, and so does the release of the handler's sending end (a closed channel also reads as
// a stop request). The handler's context, alive for the whole process.
struct ServiceControlChannel {
  std::shared_ptr<async::OneShotSignal> stop = std::make_shared<async::OneShotSignal>();
  // The sending end's release: once true, no control touches `stop` again.
  std::atomic<bool> released{false};

  // Sends the stop request and releases the sending end in one step; later calls do nothing.
  void send_and_release() {
    if (!released.exchange(true)) stop->set();
  }
};

// The extended control handler (LPHANDLER_FUNCTION_EX); `context` is a ServiceControlChannel.
// Stop and Shutdown post the stop request and answer NO_ERROR; Interrogate answers NO_ERROR;
// everything else answers ERROR_CALL_NOT_IMPLEMENTED. Never waits.
DWORD WINAPI service_control_handler(DWORD control, DWORD event_type, void* event_data,
                                     void* context);

// Status reports to the service control manager. Running accepts Stop and Shutdown; no pending
// state is ever reported.
result<void> report_service_running(SERVICE_STATUS_HANDLE handle);
result<void> report_service_stopped(SERVICE_STATUS_HANDLE handle, DWORD win32_exit_code);

// The console events that stop standalone mode, in the order their listeners are installed.
enum class ConsoleEvent { CtrlC, CtrlBreak, Close, Logoff, Shutdown };

// The console shutdown signal of standalone mode. Its first wait installs the listeners; it
// completes at the first console event, logs it ("Received Ctrl+C", ...), and releases the
// listeners; every later wait completes at once. Waits may be cancelled and repeated. Only one
// signal at a time may listen; the process uses console_shutdown_signal().
class ConsoleShutdownSignal {
 public:
  ConsoleShutdownSignal() = default;
  ConsoleShutdownSignal(const ConsoleShutdownSignal&) = delete;
  ConsoleShutdownSignal& operator=(const ConsoleShutdownSignal&) = delete;
  ~ConsoleShutdownSignal();

  boost::asio::awaitable<void> wait();

  // Called on the console's thread by the listener of event `index`.
  void notice(std::size_t index);

 private:
  void release_listeners();

  std::array<std::atomic<bool>, 5> seen_{};
  async::OneShotSignal any_;  // set at the first event after the listeners are installed
  std::mutex mutex_;          // guards the two fields below
  bool installed_ = false;
  bool done_ = false;         // an event was taken and the listeners released
};

ConsoleShutdownSignal& console_shutdown_signal();

// The routine that the console calls for its events (PHANDLER_ROUTINE). Tests call it for the
// events that cannot be raised under Wine.
BOOL WINAPI console_event_routine(DWORD ctrl_type);

}  // namespace tolm_quarn_service_ipc::core
