/*
 * Implements the installer's side of the service pipe. The client settings live in one cell behind
 * an asynchronous mutex: installer_pipe_client reads them through current_ipc_config for each new
 * client, and store_ipc_config replaces them. verify_pipe_server_identity_of asks the service
 * control manager whether the pipe's server process is the running service that is registered to
 * run as LocalSystem, and it is the server check handed to the clients.
 * query_installation_status_at chains these steps: it builds a client, sends GET /magic to see
 * that the service answers, then sends POST /installation with the protocol, magic and digest
 * headers, and read_reply decodes the JSON envelope that comes back.
 */
#include "management/service_client.hpp"

#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/handshake.hpp"
#include "core/log.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/wide.hpp"
#include "management/service_manager.hpp"

namespace tolm_quarn_service_ipc::management {

namespace asio = boost::asio;
using core::platform::narrow;

// A function-local static is built once on first use, even when first calls happen at the same
// time, so the order in which other statics are initialised does not matter. It starts empty,
// which means the defaults.
core::async::Mutexed<std::optional<IpcConfig>>& ipc_config() {
  static core::async::Mutexed<std::optional<IpcConfig>> cell;
  return cell;
}

asio::awaitable<IpcConfig> current_ipc_config() {
  auto guard = co_await ipc_config().lock();
  // value_or supplies DEFAULT_IPC_CONFIG when the cell is empty. While the readiness wait holds
  // its settings, the copy is 250 ms, 1 retry and 25 ms instead.
  const IpcConfig config = guard->value_or(DEFAULT_IPC_CONFIG);
  guard.unlock();
  co_return config;
}

asio::awaitable<void> store_ipc_config(std::optional<IpcConfig> config) {
  auto guard = co_await ipc_config().lock();
  *guard = config;
}

std::string debug_string(const IpcConfig& config) {
  return fmt::format("IpcConfig {{ default_timeout: {}ms, max_retries: {}, retry_delay: {}ms }}",
                     config.default_timeout.count(), config.max_retries,
                     config.retry_delay.count());
}

// The header is appended, not replaced: a request passed through twice carries it twice.
// query_installation_status_at applies it once, before the magic header.
client::PipeRequest add_protocol_header(client::PipeRequest request) {
  request.headers.emplace_back(PROTOCOL_HEADER, INSTALLER_PROTOCOL);
  return request;
}

client::PipeRequest add_magic_header(client::PipeRequest request) {
  request.headers.emplace_back(core::MAGIC_HEADER, core::HANDSHAKE_SENTENCE);
  return request;
}

namespace {

constexpr std::string_view IDENTITY_MISMATCH =
    "Windows named-pipe server does not match the registered LocalSystem service process";

// Only A to Z are lowered, so the comparison with the two account spellings ignores ASCII case: NT
// AUTHORITY\SYSTEM becomes nt authority\system. Simply truncating each unit would turn U+0153 into
// 'S' (its low byte is 0x53); mapping it to 0x7f prevents that.
std::string ascii_lower(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    // Anything outside ASCII can never match the two accepted names.
    out.push_back(c < 0x80 ? static_cast<char>(c) : '\x7f');
  }
  return out;
}

}  // namespace

result<void> verify_pipe_server_identity_of(std::wstring_view service_name,
                                            std::uint32_t server_pid) {
  // The handles close on every path with their owners.
  auto manager = connect_service_manager(SC_MANAGER_CONNECT);
  if (!manager) {
    return std::move(manager).error().context(
        "failed to connect to the Windows Service Control Manager");
  }
  // The name is quoted once and used in all three error contexts.
  const std::string quoted_name = debug_quote(narrow(std::wstring(service_name)));
  auto service =
      open_service(manager->get(), service_name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (!service) {
    return std::move(service).error().context(
        fmt::format("failed to query registered service {}", quoted_name));
  }
  auto status = query_service_status(service->get());
  if (!status) {
    return std::move(status).error().context(
        fmt::format("failed to query status for service {}", quoted_name));
  }
  auto config = query_service_config(service->get());
  if (!config) {
    return std::move(config).error().context(
        fmt::format("failed to query configuration for service {}", quoted_name));
  }
  const std::string account = ascii_lower(config->account);
  const bool local_system = account == "nt authority\\system" || account == "localsystem";
  // All four conditions must hold. A zero pid never passes, so an unknown server pid cannot match
  // a process-id field of 0. A service that is not Running is refused whatever its pid. The pid
  // must be the one reported for the pipe's server, and the account must be LocalSystem in either
  // spelling. A service running as LocalService fails even with a matching pid.
  if (server_pid != 0 && status->state == ServiceRunState::Running &&
      status->process_id == server_pid && local_system) {
    return ok();
  }
  // This message is returned only when every query succeeded but the answers do not fit; a failed
  // query returns the system error with its context instead.
  return Error::msg(std::string(IDENTITY_MISMATCH));
}

result<void> verify_pipe_server_identity(std::uint32_t server_pid) {
  return verify_pipe_server_identity_of(core::paths::SERVICE_NAME, server_pid);
}

asio::awaitable<result<client::PipeClient>> installer_pipe_client(
    std::wstring pipe_name, client::ServerCheck server_check) {
  // The settings are read once here, so a later store_ipc_config does not affect a client that is
  // already built.
  const IpcConfig config = co_await current_ipc_config();
  log::trace(ipc_client_log_target, "Connecting to IPC at {}", narrow(pipe_name));
  log::trace(ipc_client_log_target, "Using config: {}", debug_string(config));
  auto created = client::PipeClient::create(
      std::move(pipe_name),
      client::PipeClientSettings{config.default_timeout, config.max_retries, config.retry_delay},
      std::move(server_check));
  if (!created) {
    // Only the client's own message is kept, behind the prefix, so the caller sees why the pipe
    // name was refused.
    co_return Error::msg(fmt::format("Invalid IPC endpoint: {}", created.error().message()));
  }
  co_return std::move(*created);
}

namespace {

template <class T>
result<ServiceReply<T>> read_reply(std::string_view body) {
  // Decodes the envelope with the Record of ServiceReply<T>: code and message are required, and
  // data is optional and read with T's record. A parse failure is reworded with the JSON
  // serialization prefix. The code is not checked here; each caller checks it.
  auto reply = core::json::read_document<ServiceReply<T>>(body,
                                                          core::json::record<ServiceReply<T>>);
  if (!reply) {
    return Error::msg(fmt::format("JSON serialization error: {}", reply.error().message()));
  }
  return reply;
}

}  // namespace

result<ServiceReply<core::InstallationStatus>> read_installation_reply(std::string_view body) {
  return read_reply<core::InstallationStatus>(body);
}

result<ServiceReply<core::ProtocolInfo>> read_version_reply(std::string_view body) {
  return read_reply<core::ProtocolInfo>(body);
}

// For requirement a with digest d and requirement b with none, the body is
// [{"name":"a","sha256":"d"},{"name":"b","sha256":null}]. An empty list gives [].
std::string installation_request_body(const std::vector<core::CoreRequirement>& requirements) {
  core::json::Writer w(core::json::Style::compact);
  w.begin_array();
  for (const auto& requirement : requirements) {
    w.begin_object();
    w.key("name");
    w.string(requirement.name);
    w.key("sha256");
    if (requirement.sha256) {
      w.string(*requirement.sha256);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  return w.take();
}

asio::awaitable<result<core::InstallationStatus>> query_installation_status_at(
    std::wstring pipe_name, client::ServerCheck server_check,
    std::vector<core::CoreRequirement> requirements, bool include_service_digest) {
  ORVI_CO_TRY(auto client, co_await installer_pipe_client(std::move(pipe_name),
                                                          std::move(server_check)));

  client::PipeRequest magic;
  magic.target = "/magic";
  magic.retry_on_timeout = true;
  // Any reply, whatever its status, shows that the service answers.
  auto answered = co_await client.send(add_magic_header(std::move(magic)));
  // A failure here means the service did not answer at all, so it is logged as a warning and
  // returned with the connection wording.
  if (!answered) {
    const std::string text =
        fmt::format("Failed to connect to IPC server: {}", answered.error().message());
    log::warn(ipc_client_log_target, "{}", text);
    co_return Error::msg(text);
  }

  client::PipeRequest inspect;
  inspect.method = "POST";
  inspect.target = "/installation";
  // The protocol header goes on first, then the magic header; the digest flag travels as the
  // literal true or false.
  inspect = add_magic_header(add_protocol_header(std::move(inspect)));
  inspect.headers.emplace_back(SERVICE_DIGEST_HEADER, include_service_digest ? "true" : "false");
  inspect.headers.emplace_back("Content-Type", "application/json");
  inspect.body = installation_request_body(requirements);
  // Not repeated on its time-out: a hung service would keep the installer waiting for minutes.
  inspect.timeout = std::chrono::seconds(30);
  // A failure of this request, including its 30 s time-out, is returned as the client gave it,
  // without the connection wording used for /magic.
  ORVI_CO_TRY(auto response, co_await client.send(std::move(inspect)));

  ORVI_CO_TRY(auto reply, read_installation_reply(response.body));
  // The service's own message and code are both reported; for example, message m with code 4 reads
  // "installation inspection rejected: m (4)".
  if (reply.code != 0) {
    co_return Error::msg(
        fmt::format("installation inspection rejected: {} ({})", reply.message, reply.code));
  }
  if (!reply.data) co_return Error::msg("service omitted installation status");
  co_return std::move(*reply.data);
}

// The installer's form uses the fixed service pipe and checks the identity against the registered
// service name.
asio::awaitable<result<core::InstallationStatus>> query_installation_status(
    std::vector<core::CoreRequirement> requirements, bool include_service_digest) {
  return query_installation_status_at(std::wstring(core::paths::SERVICE_PIPE_NAME),
                                      verify_pipe_server_identity, std::move(requirements),
                                      include_service_digest);
}

}  // namespace tolm_quarn_service_ipc::management
