#include "transport/nvc_url.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct url_case {
  const char *url;
  bool valid;
  bool https;
  const char *user;
  const char *password;
  const char *host;
  uint16_t port;
  const char *path;
};

std::string show(const char *text) { return text ? "\"" + std::string(text) + "\"" : "NULL"; }

TEST(ParseUrl, SplitsEveryPartAndJudgesValidity) {
  const url_case cases[] = {
      {"https://alice:s3cret@example.com:8443/api/v1", true, true, "alice", "s3cret",
       "example.com", 8443, "api/v1"},
      {"https://example.com:8443/api/v1", true, true, nullptr, nullptr, "example.com", 8443,
       "api/v1"},
      {"HTTP://Example.com", true, false, nullptr, nullptr, "Example.com", 0, nullptr},
      {"HtTpS://h/", true, true, nullptr, nullptr, "h", 0, nullptr},
      {"http://h//x", true, false, nullptr, nullptr, "h", 0, "/x"},
      {"http://h/a?b=c@d:e", true, false, nullptr, nullptr, "h", 0, "a?b=c@d:e"},
      // Ports: C integer literals up to 65535.
      {"http://h:65535", true, false, nullptr, nullptr, "h", 65535, nullptr},
      {"http://h:0x1F90/", true, false, nullptr, nullptr, "h", 8080, nullptr},
      {"http://h:010", true, false, nullptr, nullptr, "h", 8, nullptr},
      {"http://h:0", true, false, nullptr, nullptr, "h", 0, nullptr},
      {"http://h:65536", false, false, nullptr, nullptr, "h", 0, nullptr},
      {"http://h:99999999999999999999999", false, false, nullptr, nullptr, "h", 0, nullptr},
      {"http://h:80x", false, false, nullptr, nullptr, "h", 0, nullptr},
      {"http://h:", false, false, nullptr, nullptr, "h", 0, nullptr},
      {"http://h:-1", false, false, nullptr, nullptr, "h", 0, nullptr},
      {"http://h: 80", false, false, nullptr, nullptr, "h", 0, nullptr},
      {"http://h:09", false, false, nullptr, nullptr, "h", 0, nullptr},
      // User information.
      {"http://bob@h", true, false, "bob", nullptr, "h", 0, nullptr},
      {"http://bob:@h", true, false, "bob", nullptr, "h", 0, nullptr},
      {"http://bob:a:b@h", true, false, "bob", "a:b", "h", 0, nullptr},
      {"http://bob:p@ss@h", true, false, "bob", "p@ss", "h", 0, nullptr},
      {"http://@h", true, false, nullptr, nullptr, "h", 0, nullptr},
      {"http://:pw@h", false, false, nullptr, "pw", "h", 0, nullptr},
      // A host is always split at its last colon, brackets or not.
      {"http://[::1]:8080/x", true, false, nullptr, nullptr, "[::1]", 8080, "x"},
      {"http://[::1]/x", false, false, nullptr, nullptr, "[:", 0, "x"},
      {"http://fe80::1", true, false, nullptr, nullptr, "fe80:", 1, nullptr},
      // Schemes.
      {"ftp://h:21/f", false, false, nullptr, nullptr, "h", 21, "f"},
      {"://h/p", false, false, nullptr, nullptr, "h", 0, "p"},
      {"https//h", false, false, nullptr, nullptr, "https", 0, "/h"},
      {"h:8080/p", false, false, nullptr, nullptr, "h", 8080, "p"},
      {"a/b://c", false, false, nullptr, nullptr, "a", 0, "b://c"},
      {"u@x://h", false, false, "u", nullptr, "x", 0, "/h"},
      // Without a host.
      {"http://", false, false, nullptr, nullptr, nullptr, 0, nullptr},
      {"http:///path", false, false, nullptr, nullptr, nullptr, 0, "path"},
      {"https://user:pw@:443/", false, true, "user", "pw", nullptr, 443, nullptr},
      {"", false, false, nullptr, nullptr, nullptr, 0, nullptr},
  };
  for (const auto &c : cases) {
    std::vector<char> text(c.url, c.url + strlen(c.url) + 1);
    bool https = !c.https;
    char *user = text.data(), *password = text.data(), *host = text.data(), *path = text.data();
    uint16_t port = 12345;
    bool valid = nvc_http_parse_url(text.data(), &https, &user, &password, &host, &port, &path);
    SCOPED_TRACE(c.url);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(https, c.https);
    EXPECT_EQ(show(user), show(c.user));
    EXPECT_EQ(show(password), show(c.password));
    EXPECT_EQ(show(host), show(c.host));
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(show(path), show(c.path));
  }
}

TEST(ParseUrl, OutputsPointIntoTheGivenText) {
  char text[] = "https://u:p@host:1/path";
  char *user, *password, *host, *path;
  ASSERT_TRUE(nvc_http_parse_url(text, nullptr, &user, &password, &host, nullptr, &path));
  for (char *part : {user, password, host, path}) {
    EXPECT_GE(part, text);
    EXPECT_LT(part, text + sizeof(text));
  }
}

TEST(ParseUrl, NullTextIsRejected) {
  char *host = reinterpret_cast<char *>(1);
  EXPECT_FALSE(nvc_http_parse_url(nullptr, nullptr, nullptr, nullptr, &host, nullptr, nullptr));
  EXPECT_EQ(host, nullptr);
}

}  // namespace
