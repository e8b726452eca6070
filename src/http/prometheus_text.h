#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelpwarden {

// Builds a page in the Prometheus text exposition format (version 0.0.4): each family with its HELP
// and TYPE lines, then its samples; label values escaped as the format asks. The caller starts each
// family once and gives its samples together.
class PrometheusText {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;

  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // Starts a family: `type` is "counter" or "gauge".
  PrometheusText& family(const std::string& name, const char* type, const std::string& help);
  // A sample of the family started last.
  PrometheusText& sample(double value, const Labels& labels = {});

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string family_;
};

}  // namespace kelpwarden
