/*
 * Implements the health-cell accessors, the manager's read-only queries and the process-wide
 * manager instance. Every health byte passes through service_state_from_byte, so an out-of-range
 * byte reads as Starting.
 */
#include "core/manager.hpp"

namespace tolm_quarn_service_ipc::core {

namespace asio = boost::asio;

// Relies on ServiceState being numbered 0 to 4 without gaps: byte 2 casts to RecoveringCore, while
// byte 9 falls back to Starting.
ServiceState service_state_from_byte(std::uint8_t byte) {
  return byte <= static_cast<std::uint8_t>(ServiceState::Fatal) ? static_cast<ServiceState>(byte)
                                                                : ServiceState::Starting;
}

ServiceState core_health() { return service_state_from_byte(CORE_HEALTH.load()); }

void set_core_health(ServiceState state) { CORE_HEALTH.store(static_cast<std::uint8_t>(state)); }

ServiceState ipc_health() { return service_state_from_byte(IPC_HEALTH.load()); }

void set_ipc_health(ServiceState state) { IPC_HEALTH.store(static_cast<std::uint8_t>(state)); }

asio::awaitable<std::pair<std::uint32_t, std::optional<TolmConfig>>>
CoreManager::running_core_config() {
  auto config = co_await running_config.lock();
  const std::uint32_t pid = core_pid->load();
  std::optional<TolmConfig> copy;
  // The pid is read while running_config is locked. A copy is made only when a pid is recorded and
  // a configuration is stored, so pid 0 yields no configuration.
  if (pid != 0 && config->has_value()) copy = **config;
  co_return std::pair{pid, std::move(copy)};
}

asio::awaitable<CoreStatusSnapshot> CoreManager::core_status_snapshot() {
  // Maps 0 to nullopt. It is generic so that it serves both the 32-bit pid and the 64-bit second
  // counts.
  const auto none_if_zero = [](auto value) {
    return value == 0 ? std::nullopt : std::optional(value);
  };
  CoreStatusSnapshot snapshot;
  snapshot.core_pid = none_if_zero(core_pid->load());
  snapshot.core_started_at = none_if_zero(core_started_at->load());
  {
    auto reason = co_await last_core_exit_reason->lock();
    snapshot.last_core_exit_reason = *reason;
  }
  snapshot.restart_count = restart_count->load();
  snapshot.last_recovery_at = none_if_zero(last_recovery_at->load());
  co_return snapshot;
}

std::shared_ptr<CoreManagerCell> init_core_manager() { return std::make_shared<CoreManagerCell>(); }

const std::shared_ptr<CoreManagerCell>& CORE_MANAGER() {
  static const std::shared_ptr<CoreManagerCell> manager = init_core_manager();
  return manager;
}

}  // namespace tolm_quarn_service_ipc::core
