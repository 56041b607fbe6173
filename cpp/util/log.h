// Structured logging facade: an event is a level, a target, a message and named
// fields. Nothing is written to a file; events go to the installed sink (none by
// default). Tests and the Python layer install sinks to observe warnings such as
// "unknown backend label, falling back to auto".
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::util {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs `sink` (empty to remove) and returns the previous one.
LogSink set_log_sink(LogSink sink);

// True when a sink is installed; lets callers skip building costly fields.
bool log_enabled();

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<std::pair<std::string_view, std::string>> fields = {});

}  // namespace qn::util
