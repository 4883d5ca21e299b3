// Errors are values: a chain of context sentences, outermost first, optionally holding the one
// error that crosses the pipe with its own code (ServiceError) and the operating system's error
// number. Fallible steps return result<T>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tolm_quarn_service_ipc {

enum class ServiceErrorCode : std::uint16_t {
  UnauthorizedOwner = 1001,
  NotActive = 1002,
  InvalidInstallLocation = 1003,
  InvalidRuntimeAsset = 1004,
  LegacyCleanupFailed = 1005,
  OwnerSwitchFailed = 1006,
  ProtocolMismatch = 1007,
  StaleOwnerSession = 1008,
  InvalidProxyConfig = 1009,
  ProxyClearFailed = 1010,
  ProxyApplyFailed = 1011,
  AppDataRootNotOwned = 1012,
};

// The variant name, which is also the code's debug form.
std::string_view service_error_code_name(ServiceErrorCode code);

struct ServiceError {
  ServiceErrorCode code;
  std::string message;

  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// `ServiceError { code: InvalidRuntimeAsset, message: "x" }`
std::string debug_string(const ServiceError& error);

// One link of an error chain.
struct ErrorLink {
  std::string text;
  std::optional<ServiceError> service;  // set when this link is a ServiceError
  std::optional<std::uint32_t> os_code; // set when this link is an operating-system error
};

class Error {
 public:
  // A chain of one plain message.
  static Error msg(std::string message);
  // A chain of one ServiceError; its text form is the message alone.
  static Error service(ServiceErrorCode code, std::string message);
  // A chain of one operating-system error: "<system text> (os error N)".
  static Error os(std::uint32_t code);
  // An operating-system error whose text is already known (used where the system text is not
  // available, such as the host build).
  static Error os(std::uint32_t code, std::string system_text);

  // Adds an outer context sentence.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // The outermost link's text: the `{}` form.
  const std::string& message() const { return links_.front().text; }
  // Every link joined by ": ", outermost first: the `{:#}` form.
  std::string chain() const;
  // The report of a program that ends with this error: the message, then, when there are causes,
  // a blank line, "Caused by:" and the numbered causes.
  std::string report() const;

  const std::vector<ErrorLink>& links() const { return links_; }
  // The first ServiceError found walking the chain from the outside in.
  const ServiceError* find_service_error() const;
  // The first operating-system error number found walking the chain from the outside in.
  std::optional<std::uint32_t> os_code() const;

 private:
  explicit Error(ErrorLink link) { links_.push_back(std::move(link)); }
  std::vector<ErrorLink> links_;  // never empty; [0] is the outermost
};

template <class T>
class [[nodiscard]] result;

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<result<T>> : std::true_type {};
}  // namespace detail

// The outcome of a fallible step: a value or an Error.
template <class T>
class [[nodiscard]] result {
 public:
  using value_type = T;

  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, result>>>
  result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds a context sentence over a failure; a value passes through.
  result context(std::string message) && {
    if (!has_value()) return std::move(error()).context(std::move(message));
    return std::move(*this);
  }
  // Like context, but the sentence is built only on failure.
  template <class F>
  result with_context(F&& make_message) && {
    if (!has_value()) return std::move(error()).context(std::forward<F>(make_message)());
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] result<void> {
 public:
  using value_type = void;

  result() = default;
  result(Error error) : error_(std::move(error)) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {}

  Error& error() & { return *error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  result context(std::string message) && {
    if (error_) return std::move(*error_).context(std::move(message));
    return {};
  }
  template <class F>
  result with_context(F&& make_message) && {
    if (error_) return std::move(*error_).context(std::forward<F>(make_message)());
    return {};
  }

 private:
  std::optional<Error> error_;
};

inline result<void> ok() { return {}; }

}  // namespace tolm_quarn_service_ipc

#define ORVI_CONCAT_INNER(a, b) a##b
#define ORVI_CONCAT(a, b) ORVI_CONCAT_INNER(a, b)

// ORVI_TRY(decl, expr): evaluates the result expression; on failure returns its error from the
// enclosing function, otherwise declares `decl` from the value.
//   ORVI_TRY(auto handle, open_existing(path));
#define ORVI_TRY(decl, ...) ORVI_TRY_IMPL(ORVI_CONCAT(orvi_try_, __LINE__), decl, __VA_ARGS__)
#define ORVI_TRY_IMPL(tmp, decl, ...)              \
  auto tmp = (__VA_ARGS__);                        \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()

// ORVI_CHECK(expr): for result<void>; returns the error from the enclosing function on failure.
#define ORVI_CHECK(...)                                              \
  do {                                                               \
    auto orvi_check_result = (__VA_ARGS__);                          \
    if (!orvi_check_result.has_value()) return std::move(orvi_check_result).error(); \
  } while (false)

// ORVI_CO_TRY / ORVI_CO_CHECK: the same for coroutines.
#define ORVI_CO_TRY(decl, ...) ORVI_CO_TRY_IMPL(ORVI_CONCAT(orvi_try_, __LINE__), decl, __VA_ARGS__)
#define ORVI_CO_TRY_IMPL(tmp, decl, ...)              \
  auto tmp = (__VA_ARGS__);                           \
  if (!tmp.has_value()) co_return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define ORVI_CO_CHECK(...)                                              \
  do {                                                                  \
    auto orvi_check_result = (__VA_ARGS__);                             \
    if (!orvi_check_result.has_value()) co_return std::move(orvi_check_result).error(); \
  } while (false)

// `{}` writes the outermost message, `{:#}` the whole chain joined by ": ".
template <>
struct fmt::formatter<tolm_quarn_service_ipc::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for Error");
    return it;
  }
  template <class Ctx>
  auto format(const tolm_quarn_service_ipc::Error& e, Ctx& ctx) const {
    return alternate ? fmt::format_to(ctx.out(), "{}", e.chain())
                     : fmt::format_to(ctx.out(), "{}", e.message());
  }
};
