/*
 * Carries out the owner-route checks: mapping an error to a reply, building the message for an
 * unreadable body, authenticating on the blocking pool, and authorize_owner. authorize_owner takes
 * OWNER_AUTH_LOCK, reads the active-owner record and compares the caller against it. On success
 * the held guard passes to the handler. On refusal the lock is released before the error reply is
 * built.
 */
#include "core/server/owner_request.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/bytes_equal.hpp"
#include "core/desired.hpp"
#include "core/records_json.hpp"
#include "core/server/error.hpp"
#include "management/session_token.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

HandlerResult error_reply(const Error& error) {
  // A ServiceError found in the error sets the reply's envelope. Without one, the full chain
  // becomes the failure text.
  if (const ServiceError* service = error.find_service_error()) {
    return service_error_response(*service);
  }
  return internal_failure_response(error.chain());
}

std::string request_body_message(std::string_view prefix, const Error& reader_error) {
  // Nesting the text in a Json ServerError supplies the "JSON serialization error: " part.
  // Example: prefix "Invalid JSON: " gives "Invalid JSON: JSON serialization error: Failed to
  // parse request JSON: …".
  const ServerError nested(ServerErrorKind::Json,
                           fmt::format("Failed to parse request JSON: {}", reader_error.message()));
  return fmt::format("{}{}", prefix, nested.message());
}

asio::awaitable<result<AuthenticatedOwner>> authenticate_owner_off_loop(
    OwnerCredentials credentials) {
  // The credentials are moved into the closure, so it owns them on the pool thread.
  auto work = [credentials = std::move(credentials)] { return authenticate_owner(credentials); };
  co_return co_await async::run_blocking(std::move(work));
}

asio::awaitable<Checked<OwnerRequest<AuthenticatedRequest<Unit>>>> parse_authenticated_request(
    const Request& request) {
  return read_owner_request<AuthenticatedRequest<Unit>>(
      request, [](std::string_view body) { return deserialize_authenticated_request<Unit>(body); });
}

async::Mutex& OWNER_AUTH_LOCK() {
  static async::Mutex lock;
  return lock;
}

bool session_matches(const ActiveOwnerState& active, std::string_view owner_key,
                     const OwnerSessionProof& proof) {
  // A token that cannot be hashed simply fails the match; no error reaches the caller.
  const result<std::string> hash = management::hash_session_token(proof.token);
  if (!hash) return false;
  const bool same_owner = active.owner_key == owner_key;
  const bool same_generation = active.generation == proof.generation;
  // All three comparisons are evaluated before they are combined, and the hash is compared over
  // its whole length.
  const bool same_hash = bytes_equal_in_full(*hash, active.session_token_hash);
  return same_owner && same_generation && same_hash;
}

asio::awaitable<Checked<async::MutexGuard>> authorize_owner(std::string owner_key,
                                                            OwnerCheck check) {
  using Out = Checked<async::MutexGuard>;
  async::MutexGuard guard = co_await OWNER_AUTH_LOCK().lock();
  // Unchecked gives the guard at once, without reading the active-owner file.
  if (std::holds_alternative<Unchecked>(check)) co_return Out(std::in_place_index<0>, std::move(guard));

  // An unreadable or corrupt file counts as no active owner; the reason is not the caller's.
  std::optional<ActiveOwnerState> active;
  if (auto loaded = co_await desired::load_active_owner(); loaded) active = std::move(*loaded);

  if (std::holds_alternative<ActiveOwner>(check)) {
    if (active && active->owner_key == owner_key) {
      co_return Out(std::in_place_index<0>, std::move(guard));
    }
    // The lock is released before the refusal is built, so other waiters are not held up behind a
    // rejected caller.
    guard.unlock();
    co_return Out(std::in_place_index<1>,
                  service_error_response({ServiceErrorCode::NotActive, std::string(NOT_ACTIVE_MESSAGE)}));
  }

  // Session is the only alternative left here.
  const auto& session = std::get<Session>(check);
  if (active && session_matches(*active, owner_key, session.proof)) {
    co_return Out(std::in_place_index<0>, std::move(guard));
  }
  guard.unlock();
  co_return Out(std::in_place_index<1>,
                service_error_response(
                    {ServiceErrorCode::StaleOwnerSession, std::string(STALE_SESSION_MESSAGE)}));
}

}  // namespace tolm_quarn_service_ipc::core::server
