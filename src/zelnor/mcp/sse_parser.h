// Internal to the MCP HTTP client (and its fuzz target): the parser of text/event-stream bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/strings.h"

namespace zelnor::mcp::internal {

// A parser of text/event-stream bodies: fed chunks, it calls on_event(event, data) per event.
class SseParser {
 public:
  template <class F>
  void Feed(std::string_view chunk, F&& on_event) {
    buffer_.append(chunk);
    size_t start = 0;
    while (true) {
      size_t end = buffer_.find_first_of("\r\n", start);
      if (end == std::string::npos) break;
      // A lone \r at the end of the buffer may be the first half of \r\n: wait for more.
      if (buffer_[end] == '\r' && end + 1 == buffer_.size()) break;
      std::string_view line(buffer_.data() + start, end - start);
      size_t next = end + 1;
      if (buffer_[end] == '\r' && buffer_[end + 1] == '\n') next = end + 2;
      Line(line, on_event);
      start = next;
    }
    buffer_.erase(0, start);
  }

  template <class F>
  void Finish(F&& on_event) {
    if (!buffer_.empty()) {
      std::string rest = std::move(buffer_);
      buffer_.clear();
      Line(rest, on_event);
    }
    Line("", on_event);
  }

 private:
  template <class F>
  void Line(std::string_view line, F&& on_event) {
    if (line.empty()) {
      if (has_data_) on_event(event_, data_);
      event_.clear();
      data_.clear();
      has_data_ = false;
      return;
    }
    if (line[0] == ':') return;  // comment
    auto [field, value, found] = Cut(line, ":");
    if (found && !value.empty() && value[0] == ' ') value.remove_prefix(1);
    if (field == "data") {
      if (has_data_) data_.push_back('\n');
      data_.append(value);
      has_data_ = true;
    } else if (field == "event") {
      event_ = std::string(value);
    }
  }

  std::string buffer_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace zelnor::mcp::internal
