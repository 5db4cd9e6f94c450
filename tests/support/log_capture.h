// Collects everything the server writes to its console log while in scope.
#pragma once

#include <string>

#include "core/log.h"

class LogCapture {
 public:
  LogCapture() : saved_(g_log_sink) {
    text_ = &buffer_;
    g_log_sink = [](const char* text, size_t len) { text_->append(text, len); };
  }
  ~LogCapture() {
    g_log_sink = saved_;
    text_ = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& text() const { return buffer_; }
  void clear() { buffer_.clear(); }

 private:
  static inline std::string* text_ = nullptr;
  LogSink saved_;
  std::string buffer_;
};
