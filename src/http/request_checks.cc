/*
 * Walks the headers once, counting those that decide a request's framing and host, then returns
 * the first reason to refuse it or nothing.
 */
#include "http/request_checks.h"

#include <strings.h>

namespace kelpwarden {
namespace {

// Header names are case-insensitive in HTTP, so "content-length" counts as well.
bool is_named(const std::string& name, const char* wanted) {
  return ::strcasecmp(name.c_str(), wanted) == 0;
}

bool has_space(const std::string& name) {
  for (const char c : name) {
    if (c == ' ' || c == '\t') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> refused_request(const RequestHeaders& headers,
                                           const std::string& version) {
  int hosts = 0;
  int lengths = 0;
  int encodings = 0;
  bool body = false;
  for (const auto& [name, value] : headers) {
    // Comes before the name tests: "Content-Length " with a trailing space would match none of
    // them and go uncounted.
    if (has_space(name)) return "white space in a header name or before its colon";
    if (is_named(name, "Host")) {
      ++hosts;
    } else if (is_named(name, "Content-Length")) {
      ++lengths;
      // Compared as text: "0" alone means no body, while "00" or an empty value counts as one.
      if (value != "0") body = true;
    } else if (is_named(name, "Transfer-Encoding")) {
      ++encodings;
      body = true;
    }
  }
  // The framing conflicts also set `body`, so they are tested before it to give the more exact
  // reason.
  if (lengths > 0 && encodings > 0) return "both Content-Length and Transfer-Encoding";
  if (lengths > 1) return "more than one Content-Length";
  if (hosts > 1) return "more than one Host";
  if (hosts == 0 && version == "HTTP/1.1") return "no Host, which HTTP/1.1 requires";
  if (body) return "a request body; only GET and HEAD without a body are served here";
  return std::nullopt;
}

}  // namespace kelpwarden
