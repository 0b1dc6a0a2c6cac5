#include "runtime/nvc_url_mask.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(MaskUrlPassword, HidesEverythingFromThePasswordToTheLastAt) {
  struct Case {
    const char *text;
    const char *shown;
  } cases[] = {
      {"http://user:password@host:3128", "http://user:***@host:3128"},
      // A password may hold '/', a blank or '@': hidden whole.
      {"http://u:pa/ss@h:1", "http://u:***@h:1"},
      {"http://u:pa ss@h:1", "http://u:***@h:1"},
      {"Using explicit proxy: https://u:p@x@proxy/", "Using explicit proxy: https://u:***@proxy/"},
      {"socks5h://u:a:b/c d@h:1080/", "socks5h://u:***@h:1080/"},
      // Without a scheme the text itself is the URL.
      {"user:secret@proxy:3128", "user:***@proxy:3128"},
      {"user:pa ss@proxy:3128", "user:***@proxy:3128"},
      // Each URL of a text on its own.
      {"to \"http://a:b@h/x\" and http://c:d@k:1", "to \"http://a:***@h/x\" and http://c:***@k:1"},
      {"'http://h:1/x' then 'https://u:p/w@k'", "'http://h:1/x' then 'https://u:***@k'"},
      // A path that might be user information is hidden too.
      {"http://host:3128/path?mail=a:b@c", "http://host:***@c"},
      // Nothing to hide.
      {"http://user@host:3128", "http://user@host:3128"},
      {"http://user:@host:3128", "http://user:@host:3128"},
      {"http://host:3128", "http://host:3128"},
      {"user@host", "user@host"},
      {"://", "://"},
      {"", ""},
  };
  for (const Case &c : cases) {
    std::string text = c.text;
    nvc_url_mask_password(&text);
    EXPECT_EQ(text, c.shown) << c.text;
  }
}

}  // namespace
