// A one-shot channel carrying no data: the receiving end completes when the signal is sent or
// when the sending end is dropped (a server task that is gone counts as done). Both ends are
// move-only and may live on different tasks and threads.
//
//   auto [tx, rx] = make_oneshot();
//   co_await rx.wait();          // tx.send(), or tx destroyed
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/signal.hpp"

namespace tolm_quarn_service_ipc::core::async {

class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotSignal> s) : signal_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      send();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  ~OneShotSender() { send(); }

  // Sends the signal; later calls and the drop do nothing more.
  void send() {
    if (signal_) std::exchange(signal_, nullptr)->set();
  }

 private:
  std::shared_ptr<OneShotSignal> signal_;
};

class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<OneShotSignal> s) : signal_(std::move(s)) {}

  // Completes once the signal is sent or its sender dropped. A cancelled wait throws
  // boost::system::system_error with operation_aborted.
  asio::awaitable<void> wait() const { return wait_on(signal_); }
  bool is_done() const { return signal_ && signal_->is_set(); }

 private:
  static asio::awaitable<void> wait_on(std::shared_ptr<OneShotSignal> s) { co_await s->wait(); }
  std::shared_ptr<OneShotSignal> signal_;
};

inline std::pair<OneShotSender, OneShotReceiver> make_oneshot() {
  auto s = std::make_shared<OneShotSignal>();
  return {OneShotSender(s), OneShotReceiver(s)};
}

}  // namespace tolm_quarn_service_ipc::core::async
