// The service's diagnostic log: one line per event on standard output, "<UTC time>Z LEVEL
// target: message field=value". TRACE events are filtered out; INFO, WARN and ERROR are written.
// ANSI colours are used unless NO_COLOR holds a non-empty value.
//
// Targets are module paths such as "tolm_quarn_service_ipc::core::manager"; each module keeps its
// own as a constant.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tolm_quarn_service_ipc::log {

enum class Level { Trace, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;  // already in the form it is shown in
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// Records an event. Safe from any thread.
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

// From now on events are dropped instead of written: for a program without a diagnostic log,
// whose standard output carries only its own lines. A Capture made later still collects them.
void discard_events();

// Whether lines carry colours from now on; a program that reads NO_COLOR itself says so here.
// Until then NO_COLOR of the narrow environment decides.
void set_colour(bool colour);

// The line written for an event (without the line end). `utc_micros` is microseconds since 1970.
std::string format_line(const Event& event, long long utc_micros, bool colour);

// Collects every event (TRACE included) while it lives, instead of writing lines; for tests.
// Captures nest: the innermost one receives the events.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events of one level whose message equals `message` (and whose target equals `target` when
  // it is not empty).
  std::vector<Event> find(Level level, std::string_view message, std::string_view target = {}) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::function<void(const Event&)> previous_;
};

}  // namespace tolm_quarn_service_ipc::log
