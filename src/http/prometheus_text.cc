/*
 * Appends metric families and their samples to one growing text. family() writes the HELP and TYPE
 * lines and keeps the name, which sample() puts before each value, so family() has to come first.
 * Names and types are written as given; help texts and label values are escaped.
 */
#include "http/prometheus_text.h"

#include <fmt/format.h>

#include <cmath>

namespace kelpwarden {
namespace {

// Backslashes and line ends escaped, and double quotes too in label values (not in HELP text).
std::string escaped(const std::string& text, bool quotes) {
  // One pass over the input, so the backslashes added here are not escaped again.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string value_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers print without a fraction, 5.0 as "5"; the bound keeps the cast well within long
  // long.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  // fmt gives the shortest text that reads back as the same double, such as "0.1".
  return fmt::format("{}", value);
}

}  // namespace

PrometheusText& PrometheusText::family(const std::string& name, const char* type,
                                       const std::string& help) {
  family_ = name;
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escaped(help, false), name, type);
  return *this;
}

// For family "up", value 1 and label host with value a"b the line is up{host="a\"b"} 1; without
// labels the braces are left out.
PrometheusText& PrometheusText::sample(double value, const Labels& labels) {
  text_ += family_;
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += fmt::format("{}=\"{}\"", labels[i].first, escaped(labels[i].second, true));
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += value_text(value);
  text_ += '\n';
  return *this;
}

}  // namespace kelpwarden
