// What the owner routes check before they act: the protocol header, the request envelope, the
// owner's credentials (authenticate_owner, no lock held) and then, under OWNER_AUTH_LOCK, the
// caller's standing against the active owner. Each step gives what the handler works with next
// or the ready reply that the handler returns unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/async/mutex.hpp"
#include "core/desired_records.hpp"
#include "core/error.hpp"
#include "core/owner_auth.hpp"
#include "core/records.hpp"
#include "core/server/envelope.hpp"
#include "core/server/http.hpp"
#include "core/server/protocol.hpp"

namespace tolm_quarn_service_ipc::core::server {

// The target of the event with which each route handler begins.
inline constexpr std::string_view server_log_target = "tolm_quarn_service_ipc::core::server";

inline constexpr std::string_view NOT_ACTIVE_MESSAGE = "owner is authenticated but is not active";
inline constexpr std::string_view STALE_SESSION_MESSAGE = "owner session is stale or invalid";

// A value to go on with, or the ready reply that ends the request.
template <class T>
using Checked = std::variant<T, HandlerResult>;

template <class T>
bool is_reply(const Checked<T>& checked) {
  return std::holds_alternative<HandlerResult>(checked);
}
template <class T>
HandlerResult take_reply(Checked<T>& checked) {
  return std::get<HandlerResult>(std::move(checked));
}
template <class T>
T take_value(Checked<T>& checked) {
  return std::get<T>(std::move(checked));
}

// The reply for an error: the envelope of its ServiceError; 503 with the chain when it has none.
HandlerResult error_reply(const Error& error);

// "<prefix>JSON serialization error: Failed to parse request JSON: <reader's text>": the message
// of a request body that cannot be read. `prefix` is "Invalid JSON: " for the owner envelopes.
std::string request_body_message(std::string_view prefix, const Error& reader_error);
inline constexpr std::string_view INVALID_JSON_PREFIX = "Invalid JSON: ";

// authenticate_owner on the blocking pool: it opens and checks files.
boost::asio::awaitable<result<AuthenticatedOwner>> authenticate_owner_off_loop(
    OwnerCredentials credentials);

// An owner request as read and authenticated: the envelope as sent and the proven owner.
template <class Envelope>
struct OwnerRequest {
  Envelope envelope;
  AuthenticatedOwner owner;
};

// The three steps that every owner route takes first, in this order and with no lock held: the
// protocol header (422/1007), the body read by `read` into the route's envelope (400/400), the
// credentials (401/1001). `read` takes the body text and gives result<Envelope>.
template <class Envelope, class Read>
boost::asio::awaitable<Checked<OwnerRequest<Envelope>>> read_owner_request(const Request& request,
                                                                          Read read) {
  using Out = Checked<OwnerRequest<Envelope>>;
  if (auto header = check_protocol_header(request.headers); !header) {
    co_return Out(std::in_place_index<1>, error_reply(header.error()));
  }
  result<Envelope> envelope = read(std::string_view(request.body));
  if (!envelope) {
    co_return Out(std::in_place_index<1>,
                  bad_request_response(request_body_message(INVALID_JSON_PREFIX, envelope.error())));
  }
  result<AuthenticatedOwner> owner = co_await authenticate_owner_off_loop(envelope->credentials);
  if (!owner) co_return Out(std::in_place_index<1>, error_reply(owner.error()));
  co_return Out(std::in_place_index<0>,
                OwnerRequest<Envelope>{std::move(*envelope), std::move(*owner)});
}

// The form for the envelope with a null payload (GET /status and the two log routes).
boost::asio::awaitable<Checked<OwnerRequest<AuthenticatedRequest<Unit>>>>
parse_authenticated_request(const Request& request);

// What authorize_owner demands of the caller.
struct Unchecked {};      // nothing beyond taking the lock
struct ActiveOwner {};    // the caller is the active owner
struct Session {          // the caller is the active owner and holds its current session
  OwnerSessionProof proof;
};
using OwnerCheck = std::variant<Unchecked, ActiveOwner, Session>;

// Held while a caller is compared with the active owner and, after a success, by the handler
// until its reply is ready; POST /installation takes it for its whole inspection. Fair: waiters
// are served in the order they came. A handler that also needs CORE_MANAGER takes it after this.
async::Mutex& OWNER_AUTH_LOCK();

// Waits for OWNER_AUTH_LOCK and checks the caller's standing; gives the held guard, or, with the
// lock released, 409/1002 (ActiveOwner) or 422/1008 (Session). An active-owner file that cannot
// be read counts as no active owner.
boost::asio::awaitable<Checked<async::MutexGuard>> authorize_owner(std::string owner_key,
                                                                   OwnerCheck check);

// The session check alone: the proof's token must hash (64 lower-case hexadecimal characters) to
// the stored hash, compared in full, and its generation and the owner key must match.
bool session_matches(const ActiveOwnerState& active, std::string_view owner_key,
                     const OwnerSessionProof& proof);

}  // namespace tolm_quarn_service_ipc::core::server
