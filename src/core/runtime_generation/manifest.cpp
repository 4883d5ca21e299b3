/*
 * Turns a RuntimeManifest into JSON text and back through its shared record description, so both
 * directions agree on field names and defaults.
 */
#include "core/runtime_generation/manifest.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

std::string serialize_runtime_manifest(const RuntimeManifest& manifest) {
  return json::write_document(manifest, json::record<RuntimeManifest>, json::Style::compact);
}

result<RuntimeManifest> parse_runtime_manifest(std::string_view bytes) {
  return json::read_document<RuntimeManifest>(bytes, json::record<RuntimeManifest>);
}

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
