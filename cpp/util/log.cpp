/*
 * Passes log events to one sink shared by the whole process. An atomic flag lets events without a
 * sink return before locking or building a record.
 */
#include "util/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace qn::util {
namespace {

struct SinkSlot {
  std::shared_mutex mutex;
  std::shared_ptr<LogSink> sink;
  std::atomic<bool> present{false};
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  auto& s = slot();
  std::unique_lock lock(s.mutex);
  std::shared_ptr<LogSink> previous = std::move(s.sink);
  if (sink) s.sink = std::make_shared<LogSink>(std::move(sink));
  s.present.store(static_cast<bool>(s.sink), std::memory_order_release);
  // A copy, since another thread may still be calling the old sink.
  return previous ? *previous : LogSink{};
}

bool log_enabled() { return slot().present.load(std::memory_order_acquire); }

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  auto& s = slot();
  if (!s.present.load(std::memory_order_acquire)) return;
  std::shared_ptr<LogSink> sink;
  {
    // The copied pointer keeps the sink alive while it runs unlocked, so it may itself log or
    // replace the sink without deadlock.
    std::shared_lock lock(s.mutex);
    sink = s.sink;
  }
  if (!sink) return;
  LogRecord record{level, std::string(target), std::string(message), {}};
  record.fields.reserve(fields.size());
  for (const auto& [name, value] : fields) record.fields.emplace_back(std::string(name), value);
  (*sink)(record);
}

}  // namespace qn::util
