// The renderer of annotated source reports: a header line, the position, the source line
// holding the span, a marker under the span and the label texts hanging from it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "dirmodel/parse_failure.hpp"

namespace dirmodel::detail {

enum class Colour { red, yellow };

// Wraps `text` in the ANSI sequences of `colour` (always: colour is never switched off).
std::string paint(std::string_view text, Colour colour);

struct ReportLabel {
  std::string message;
  Colour colour;
};

// `span` holds byte offsets into `source`; columns are counted in characters, a tab as
// four. Every label hangs from the span, in order; the marker takes the first label's
// colour. Ends with a line feed.
std::string render_report(int code, std::string_view kind, std::string_view message, std::string_view source,
                          Span span, std::span<const ReportLabel> labels);

}  // namespace dirmodel::detail
