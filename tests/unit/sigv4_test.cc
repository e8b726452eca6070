#include "core/sigv4.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/url.h"

namespace kelpwarden {
namespace {

constexpr std::time_t kSigningTime = 1440938160;  // 2015-08-30T12:36:00Z

const AwsSigningKeys kExampleKeys{"", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};

// The first case is the worked example of AWS's SigV4 documentation (IAM ListUsers); the others
// were signed with botocore's SigV4Auth, which the Timestream stand-in also checks against.
TEST(SigV4Test, SignaturesMatchAwsReferences) {
  struct Case {
    const char* name;
    std::string method, url, provider, body;
    std::vector<std::string> headers;
    std::string signed_headers, signature;
  };
  const Case cases[] = {
      {"documented example",
       "GET",
       "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
       "aws:amz:us-east-1:iam",
       "",
       {"Content-Type: application/x-www-form-urlencoded; charset=utf-8"},
       "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"query with a session token",
       "POST",
       "https://query-cell2.timestream.eu-west-1.amazonaws.com/",
       "aws:amz:eu-west-1:timestream",
       R"({"QueryString":"SELECT 1"})",
       {"Content-Type: application/x-amz-json-1.0", "X-Amz-Target: Timestream_20181101.Query",
        "X-Amz-Security-Token: tok/en+="},
       "content-type;host;x-amz-date;x-amz-security-token;x-amz-target",
       "e84798259fe9bd8288a84786e1b9210f99aa2f4de2642daf5e386df8e8a98d37"},
      {"port, encoded path, unsorted query, spaces in a value",
       "POST",
       "http://127.0.0.1:8443/a%20b/c~d?z=1&a=2&a=1",
       "aws:amz:us-west-2:timestream",
       "body",
       {"X-Custom:   two   spaces  inside ", "Content-Type: text/plain"},
       "content-type;host;x-amz-date;x-custom",
       "92458dda8734b2bfdad953d5a56fd6b9ceb521daa81594e45664ebf8ff7638f3"},
      // Both values of a header given twice are signed, joined by a comma.
      {"a header given twice",
       "POST",
       "http://127.0.0.1:8443/",
       "aws:amz:us-west-2:timestream",
       "body",
       {"Content-Type: text/plain", "X-Dup: one", "X-Dup: two"},
       "content-type;host;x-amz-date;x-dup",
       "19731acdecec4b9c00c4b3b4cab975bc5c42df1ac657d05db3335fb5a5a3a12a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = c.headers;
    AwsSigningKeys keys = kExampleKeys;
    keys.provider = c.provider;
    sign_sigv4(c.method, parse_url(c.url), headers, c.body, keys, kSigningTime);
    ASSERT_EQ(headers.size(), c.headers.size() + 2);
    EXPECT_EQ(headers[headers.size() - 2], "X-Amz-Date: 20150830T123600Z");
    const std::string scope = c.provider.substr(c.provider.find(':', 4) + 1);
    const std::string region = scope.substr(0, scope.find(':'));
    const std::string service = scope.substr(scope.find(':') + 1);
    EXPECT_EQ(headers.back(), "Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/" +
                                  region + "/" + service + "/aws4_request, SignedHeaders=" +
                                  c.signed_headers + ", Signature=" + c.signature);
  }
}

TEST(SigV4Test, AScopeWithoutRegionOrServiceIsRefused) {
  for (const char* provider : {"aws:amz:eu-west-1", "aws:amz::timestream", "aws"}) {
    SCOPED_TRACE(provider);
    std::vector<std::string> headers;
    AwsSigningKeys keys = kExampleKeys;
    keys.provider = provider;
    EXPECT_THROW(sign_sigv4("GET", parse_url("https://a/"), headers, "", keys, kSigningTime),
                 std::invalid_argument);
  }
}

TEST(UrlTest, PartsOfAcceptedUrls) {
  struct Case {
    std::string text, scheme, host;
    int port;
    std::string authority, target;
  };
  const Case cases[] = {
      {"https://query.timestream.eu-west-1.amazonaws.com", "https",
       "query.timestream.eu-west-1.amazonaws.com", 443, "query.timestream.eu-west-1.amazonaws.com",
       "/"},
      {"http://127.0.0.1:8086/write?db=k&precision=u", "http", "127.0.0.1", 8086, "127.0.0.1:8086",
       "/write?db=k&precision=u"},
      {"HTTP://host:80/x#fragment", "http", "host", 80, "host", "/x"},
      {"https://host:443", "https", "host", 443, "host", "/"},
      {"http://[fd00:ec2::23]/latest/api/token", "http", "fd00:ec2::23", 80, "[fd00:ec2::23]",
       "/latest/api/token"},
      {"http://[::1]:8080?q", "http", "::1", 8080, "[::1]:8080", "/?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Url url = parse_url(c.text);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.authority, c.authority);
    EXPECT_EQ(url.target(), c.target);
  }
}

TEST(UrlTest, RefusedUrls) {
  for (const char* text :
       {"ftp://host/", "host:80/x", "http:///x", "http://host:0/", "http://host:65536/",
        "http://host:8o/", "http://[::1/", "http://user:secret@host/", "http://[::1]x/"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_url(text), std::invalid_argument);
  }
}

}  // namespace
}  // namespace kelpwarden
