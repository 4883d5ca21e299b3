/*
 * Builds the debug text of a ProcessIdentity, reads one from JSON through the json::Record field
 * list, and builds the argument list that starts the core from a CoreConfig.
 */
#include "core/process.hpp"

#include "core/debug_format.hpp"

namespace tolm_quarn_service_ipc::core {

std::string debug_process_identity(const ProcessIdentity& identity) {
  return DebugStruct("ProcessIdentity")
      .field("executable", debug_quote(identity.executable))
      .field("started_at", std::to_string(identity.started_at))
      .finish();
}

result<ProcessIdentity> deserialize_process_identity(json::Reader& reader) {
  ProcessIdentity identity;
  // On failure the error stays in the reader, and take_error moves it out as the result.
  if (!json::read_record(reader, identity)) return reader.take_error();
  return identity;
}

std::vector<std::string> core_arguments(const CoreConfig& config) {
  return {"-d", config.config_dir, "-f", config.config_path, "-ext-ctl-pipe", config.core_ipc_path};
}

}  // namespace tolm_quarn_service_ipc::core
