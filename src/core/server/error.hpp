// The pipe-server error: what the pipe server, its start and stop and the handlers' body readers
// fail with. Each kind has one message form; the detail fills its placeholder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core::server {

enum class ServerErrorKind {
  Io,                // "IO error: {}"
  Json,              // "JSON serialization error: {}" around the JSON reader's error
  JsonText,          // "JSON serialization error: {}" around a text
  HttpParse,         // "HTTP parsing error: {}"
  Http,              // "HTTP error: {}"
  InvalidStatus,     // "Invalid status code: {}"
  Utf8,              // "UTF-8 conversion error: {}"
  StringConversion,  // "String conversion error: {}"
  Connection,        // "Connection error: {}"
  Timeout,           // "Timeout error: operation timed out after {}ms"
  Protocol,          // "Protocol error: {}"
  Configuration,     // "Configuration error: {}"
  InvalidRequest,    // "Invalid request: {}"
  ServerStatus,      // "Server error: HTTP {}"
  ClientStatus,      // "Client error: HTTP {}"
  StreamClosed,      // "Stream closed unexpectedly"
  PoolExhausted,     // "Pool exhausted: no available connections"
  Custom,            // "Custom error: {}"
};

class ServerError {
 public:
  ServerError(ServerErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static ServerError io(std::string detail) { return {ServerErrorKind::Io, std::move(detail)}; }
  // The outermost message of an error chain, as "{}" shows it.
  static ServerError io(const Error& error) { return io(error.message()); }
  static ServerError configuration(std::string detail) {
    return {ServerErrorKind::Configuration, std::move(detail)};
  }
  static ServerError connection(std::string detail) {
    return {ServerErrorKind::Connection, std::move(detail)};
  }
  static ServerError json_text(std::string detail) {
    return {ServerErrorKind::JsonText, std::move(detail)};
  }
  static ServerError custom(std::string detail) {
    return {ServerErrorKind::Custom, std::move(detail)};
  }

  ServerErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The whole text in the kind's form, such as "IO error: access denied".
  std::string message() const;

 private:
  ServerErrorKind kind_;
  std::string detail_;
};

// A value or a ServerError; the same interface as result<T>, so ORVI_TRY and ORVI_CO_TRY work.
template <class T>
class [[nodiscard]] server_result {
 public:
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, ServerError> &&
                                     !std::is_same_v<std::decay_t<U>, server_result>>>
  server_result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  server_result(ServerError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const ServerError& error() const& { return std::get<1>(v_); }
  ServerError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ServerError> v_;
};

template <>
class [[nodiscard]] server_result<void> {
 public:
  server_result() = default;
  server_result(ServerError error) : error_(std::move(error)) {}
  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {}
  const ServerError& error() const& { return *error_; }
  ServerError&& error() && { return std::move(*error_); }

 private:
  std::optional<ServerError> error_;
};

}  // namespace tolm_quarn_service_ipc::core::server
