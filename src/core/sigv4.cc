/*
 * Signs an HTTP request by rebuilding it in the canonical form that the receiver also computes,
 * hashing that, and signing the hash with a key derived from the secret. The helpers normalise
 * header values, path and query; sign_sigv4 joins the results, so a change to any separator or
 * order changes the signature. The request sent must match what was signed: a signed header, the
 * body or the URL altered afterwards no longer fits.
 */
#include "core/sigv4.h"
#include "core/text_codec.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

namespace kelpwarden {

// The digest comes back as raw bytes, possibly with zeros among them, so that it can serve as the
// key of the next call; use as text needs hex_lower.
std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

namespace {

// Trimmed, with each run of spaces and tabs inside made one space.
std::string canonical_value(const std::string& value) {
  std::string out;
  bool space = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered, and written before the next other character, so leading and
      // trailing ones vanish.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The path with everything but unreserved characters and '/' percent-encoded (a '%' of the URL
// too: services other than S3 sign the encoded path encoded once more).
std::string canonical_path(const std::string& path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive for isalnum and for the index into kDigits. An
  // encoded %2F becomes %252F.
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

// The query's pairs sorted by name, then value, as they stand in the URL.
std::string canonical_query(const std::string& query) {
  if (query.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t from = 0;
  while (from <= query.size()) {
    const std::size_t end = std::min(query.find('&', from), query.size());
    const std::string pair = query.substr(from, end - from);
    const auto equals = pair.find('=');
    // A name without '=' gets an empty value and is written as `flag=`; only the first '=' splits,
    // so a=b=c has the value b=c.
    pairs.emplace_back(pair.substr(0, equals),
                       equals == std::string::npos ? "" : pair.substr(equals + 1));
    from = end + 1;
  }
  // Sorting pairs, not joined text, puts a=1 before a-b=2, though '-' comes before '=' in ASCII.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return hex_lower(digest, size);
}

}  // namespace

void sign_sigv4(const std::string& method, const Url& url, std::vector<std::string>& headers,
                const std::string& body, const AwsSigningKeys& keys, std::time_t now) {
  // "aws:amz:<region>:<service>"
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= keys.provider.size()) {
    const std::size_t end = std::min(keys.provider.find(':', from), keys.provider.size());
    parts.push_back(keys.provider.substr(from, end - from));
    from = end + 1;
  }
  // Checked before `headers` is touched, so the caller's list is unchanged when this throws.
  if (parts.size() != 4 || parts[2].empty() || parts[3].empty()) {
    throw std::invalid_argument("a signing scope needs a region and a service");
  }
  const std::string& region = parts[2];
  const std::string& service = parts[3];

  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[17];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string amz_date = stamp;
  const std::string date = amz_date.substr(0, 8);
  // Added before the canonical headers are built so that the date is signed too; Authorization can
  // only follow once the signature exists.
  headers.push_back("X-Amz-Date: " + amz_date);

  // The map keeps the lower-case names sorted, and both header strings below are built from it in
  // that same order.
  std::map<std::string, std::string> canonical{{"host", url.authority}};
  for (const std::string& header : headers) {
    const auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = ascii_lower(header.substr(0, colon));
    const std::string value = canonical_value(header.substr(colon + 1));
    auto [entry, added] = canonical.emplace(name, value);
    // Repeated headers share one entry, in the order given: X-A: 1 and X-A: 2 become x-a:1,2.
    if (!added) entry->second += "," + value;
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : canonical) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  const std::string canonical_request = method + "\n" + canonical_path(url.path) + "\n" +
                                        canonical_query(url.query) + "\n" + canonical_headers +
                                        "\n" + signed_headers + "\n" + sha256_hex(body);
  const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  const std::string string_to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical_request);
  // Each digest is the key of the next step, in the scope's order, so the final key holds for this
  // day, region and service alone.
  std::string key = hmac_sha256("AWS4" + keys.secret_access_key, date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  const std::string signature = hmac_sha256(key, string_to_sign);
  headers.push_back(
      "Authorization: AWS4-HMAC-SHA256 Credential=" + keys.access_key_id + "/" + scope +
      ", SignedHeaders=" + signed_headers + ", Signature=" +
      hex_lower(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()));
}

}  // namespace kelpwarden
