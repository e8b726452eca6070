#include "http/prometheus_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kelpwarden {
namespace {

std::string escaped_label(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escaped_help(const std::string& help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string value_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  return fmt::format("{}", value);
}

}  // namespace

PrometheusText& PrometheusText::family(const std::string& name, const char* type,
                                       const std::string& help) {
  family_ = name;
  if (std::find(families_.begin(), families_.end(), name) != families_.end()) return *this;
  families_.push_back(name);
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escaped_help(help), name, type);
  return *this;
}

PrometheusText& PrometheusText::sample(double value, const Labels& labels) {
  text_ += family_;
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += fmt::format("{}=\"{}\"", labels[i].first, escaped_label(labels[i].second));
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += value_text(value);
  text_ += '\n';
  return *this;
}

}  // namespace kelpwarden
