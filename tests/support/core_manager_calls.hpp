// start_core as a request or the run sequence calls it, under its own CORE_MANAGER() guard (the
// stop is stop_core_now of support/supervised_core.hpp); and what a test reads of the manager,
// under the guard as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/manager.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::test_support {

inline boost::asio::awaitable<result<void>> locked_start_core(
    core::TolmConfig config, std::optional<std::string> owner_sid) {
  auto manager = co_await core::CORE_MANAGER()->lock();
  co_return co_await manager->start_core(std::move(config), std::move(owner_sid));
}

// What a start leaves in the manager besides the atomic cells.
struct ManagerSlots {
  bool tracked_core = false;
  bool execution_lease = false;
  bool watchdog_task = false;
  bool watchdog_shutdown = false;
  std::optional<core::TolmConfig> running_config;
};

inline boost::asio::awaitable<ManagerSlots> manager_slots() {
  auto manager = co_await core::CORE_MANAGER()->lock();
  ManagerSlots slots;
  {
    auto tracked = co_await manager->tracked_core->lock();
    slots.tracked_core = tracked->has_value();
  }
  {
    auto lease = co_await manager->execution_lease.lock();
    slots.execution_lease = lease->has_value();
  }
  {
    auto task = co_await manager->watchdog_task.lock();
    slots.watchdog_task = task->has_value();
  }
  {
    auto shutdown = co_await manager->watchdog_shutdown.lock();
    slots.watchdog_shutdown = shutdown->has_value();
  }
  {
    auto config = co_await manager->running_config.lock();
    slots.running_config = *config;
  }
  co_return slots;
}

}  // namespace tolm_quarn_service_ipc::test_support
