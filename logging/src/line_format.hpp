// The text of one log line: timestamp, level, spans, target, message and fields, with or
// without styling.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/logging.hpp"

namespace logging::detail {

// "2026-12-21T20:29:54.123456Z"
std::string format_timestamp(std::chrono::system_clock::time_point t);

// Appends a message with BEL, BS, FF, ESC, DEL and the C1 controls escaped.
void append_escaped_message(std::string& out, std::string_view message);

// "name" or "name{fields}", then ":"; the fields are already formatted.
std::string format_span(bool styling, std::string_view name, std::string_view fields);

// Appends a field's name and "=" (the value follows).
void append_field_name(std::string& out, bool styling, std::string_view name);

// The whole line, line feed included. `spans` are formatted segments, outermost first.
std::string format_line(bool styling, std::chrono::system_clock::time_point t, Level level,
                        std::span<const std::string> spans, std::string_view target,
                        std::string_view message, std::string_view fields);

}  // namespace logging::detail
