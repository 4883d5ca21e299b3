// The service's event loop on a thread of its own, for tests in which the test thread plays the
// client of what runs on the loop; and the SID of the user running the tests.
#pragma once

#include <windows.h>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/loop.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/security.hpp"

namespace tolm_quarn_service_ipc::test_support {

struct ServiceLoop {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~ServiceLoop() {
    work.reset();
    ctx.stop();
    thread.join();
  }

  // Runs `operation` on the loop and waits for its value (which need not be
  // default-constructible, as use_future would need).
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    // The loop's side owns the promise: the caller returns, and its future goes, as soon as the
    // value is set, while setting it may still be touching the shared state.
    auto done = std::make_shared<std::promise<T>>();
    auto value = done->get_future();
    core::async::start_root(
        ctx,
        [](std::shared_ptr<std::promise<T>> done,
           boost::asio::awaitable<T> operation) -> boost::asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(operation);
              done->set_value();
            } else {
              done->set_value(co_await std::move(operation));
            }
          } catch (...) {
            done->set_exception(std::current_exception());
          }
        }(done, std::move(operation)),
        [](std::exception_ptr) {});
    return value.get();
  }
};

// Runs `operation` to its end on a fresh event loop on the calling thread and gives its value.
template <class T>
T run_to_completion(boost::asio::awaitable<T> operation) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr escaped;
  // Named: the coroutine reads its captures through the lambda, which must outlive the run.
  auto body = [&]() -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(operation));
  };
  core::async::start_root(ctx, body(), [&escaped](std::exception_ptr e) { escaped = e; });
  ctx.run();
  if (escaped) std::rethrow_exception(escaped);
  return std::move(*out);
}

inline std::string current_user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  core::platform::unique_handle owned(token);
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) return {};
  return core::platform::sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid).value_or("");
}

}  // namespace tolm_quarn_service_ipc::test_support
