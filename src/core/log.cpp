/*
 * Formats and delivers log events: emit builds an Event and, under one global mutex, hands it to
 * the installed sink, or with none installed writes a formatted line to standard output. The sink
 * is one replaceable function; discard_events installs a no-op, and each Capture swaps in a
 * collector and restores the previous sink when it ends. Lines start with a UTC timestamp to the
 * microsecond, made by a civil-date conversion, and colour follows set_colour or else NO_COLOR.
 */
#include "core/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tolm_quarn_service_ipc::log {

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

// Guarded by sink_mutex(). Empty: write lines to standard output.
std::function<void(const Event&)>& sink() {
  static std::function<void(const Event&)> s;
  return s;
}

// -1 until set_colour: then the narrow environment decides.
std::atomic<int> colour_choice{-1};

// An explicit set_colour choice is checked on every call and wins; otherwise NO_COLOR is read once
// and cached, so later changes to the environment have no effect.
bool use_colour() {
  const int chosen = colour_choice.load();
  if (chosen >= 0) return chosen == 1;
  static const bool colour = [] {
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || *value == '\0';
  }();
  return colour;
}

// Each label is padded to five characters so the message column lines up: INFO and WARN get a
// leading space.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

std::string utc_timestamp(long long micros) {
  long long secs = micros / 1'000'000;
  long long frac = micros % 1'000'000;
  // Floors toward minus infinity for times before 1970: micros -1 becomes secs -1 and frac 999999,
  // then days -1 and rem 86399, which gives 1969-12-31T23:59:59.999999Z.
  if (frac < 0) frac += 1'000'000, secs -= 1;
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) rem += 86400, days -= 1;
  int y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y, mo, d, rem / 3600,
                     (rem / 60) % 60, rem % 60, frac);
}

}  // namespace

std::string format_line(const Event& event, long long utc_micros, bool colour) {
  const std::string ts = utc_timestamp(utc_micros);
  std::string line;
  if (colour) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", ts,
                       level_colour(event.level), level_text(event.level), event.target,
                       event.message);
    for (const auto& f : event.fields) {
      line += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, f.value);
    }
  } else {
    line = fmt::format("{} {} {}: {}", ts, level_text(event.level), event.target, event.message);
    for (const auto& f : event.fields) line += fmt::format(" {}={}", f.name, f.value);
  }
  return line;
}

void set_colour(bool colour) { colour_choice.store(colour ? 1 : 0); }

void discard_events() {
  std::lock_guard lock(sink_mutex());
  sink() = [](const Event&) {};
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  Event event{level, std::string(target), std::move(message), std::move(fields)};
  std::lock_guard lock(sink_mutex());
  // The sink runs under sink_mutex, so a Capture cannot swap it out mid-call. Sinks receive TRACE
  // events; only the standard output path drops them.
  if (sink()) {
    sink()(event);
    return;
  }
  if (level == Level::Trace) return;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string line = format_line(event, now, use_colour());
  line += '\n';
  // One write per line, so that lines from several threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Event> events;
};

// Installs a sink that shares state_ and keeps the sink it replaced. The destructor puts that sink
// back, so nesting holds only while captures end in reverse order of creation.
Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(sink_mutex());
  previous_ = std::move(sink());
  sink() = [state = state_](const Event& e) {
    std::lock_guard l(state->mutex);
    state->events.push_back(e);
  };
}

Capture::~Capture() {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(previous_);
}

std::vector<Event> Capture::events() const {
  std::lock_guard l(state_->mutex);
  return state_->events;
}

std::vector<Event> Capture::find(Level level, std::string_view message,
                                 std::string_view target) const {
  std::vector<Event> out;
  std::lock_guard l(state_->mutex);
  for (const auto& e : state_->events) {
    if (e.level == level && e.message == message && (target.empty() || e.target == target)) {
      out.push_back(e);
    }
  }
  return out;
}

void Capture::clear() {
  std::lock_guard l(state_->mutex);
  state_->events.clear();
}

}  // namespace tolm_quarn_service_ipc::log
