/*
 * Waits for a child process's end on the Asio event loop. A helper wraps object_handle::async_wait
 * so that the awaiting task's cancellation slot cancels the handle's wait. AsyncChild::wait uses
 * that helper and then reads the exit code. run_program_async starts a program with the current
 * standard handles and awaits it through an AsyncChild that lives only in its frame.
 */
#include "core/platform/async_child.hpp"

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/child_process.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::core::platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// object_handle::async_wait ignores per-operation cancellation; this one connects the waiter's
// cancellation slot to cancel(), and clears the slot again before the waiter resumes, so that no
// later cancellation reaches a handle that may be gone by then.
template <class Token>
auto async_wait_cancellable(asio::windows::object_handle& handle, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&handle](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&handle](asio::cancellation_type type) {
            // A signal of type none carries no request, so the wait is left running.
            if (type == asio::cancellation_type::none) return;
            error_code ignored;
            handle.cancel(ignored);
          });
        }
        // The completion runs on the handler's own executor when it has one, otherwise on the
        // handle's.
        auto executor = asio::get_associated_executor(handler, handle.get_executor());
        handle.async_wait(asio::bind_executor(
            executor, [handler = std::move(handler), slot](error_code ec) mutable {
              if (slot.is_connected()) slot.clear();
              std::move(handler)(ec);
            }));
      },
      token);
}

}  // namespace

AsyncChild::AsyncChild(const asio::any_io_executor& executor, unique_handle process,
                       std::uint32_t pid)
    : process_(executor, process.release()), pid_(pid) {}

asio::awaitable<result<std::uint32_t>> AsyncChild::wait() {
  auto [ec] = co_await async_wait_cancellable(process_, asio::as_tuple(asio::use_awaitable));
  // A cancelled or failed wait keeps pid_, since the process may still be running.
  if (ec) co_return Error::os(static_cast<std::uint32_t>(ec.value()));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_.native_handle(), &code)) co_return last_os_error();
  pid_.reset();
  co_return std::uint32_t{code};
}

asio::awaitable<result<std::uint32_t>> run_program_async(std::wstring program,
                                                        std::vector<std::wstring> arguments) {
  ORVI_CO_TRY(auto stdio, ChildStdio::from_current_process());
  ORVI_CO_TRY(auto process, start_program(program, arguments, stdio));
  // GetProcessId gives 0 when it fails, and the child then keeps 0 as its id.
  const DWORD pid = ::GetProcessId(process.get());
  AsyncChild child(co_await asio::this_coro::executor, std::move(process), pid);
  // The handle closes when this frame ends, whether the wait finished or was cancelled.
  co_return co_await child.wait();
}

}  // namespace tolm_quarn_service_ipc::core::platform
