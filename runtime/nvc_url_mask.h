// Hiding the password of URLs in texts that are logged or printed.
#pragma once

#include <string>

// Replaces the password of every URL in text by "***", keeping scheme, user,
// host and port ("http://user:***@proxy:3128"). The password is everything
// from the first ':' after "://" (or after the start of a text without a
// scheme: "user:***@proxy:3128") up to the last '@' before the next URL, so a
// password holding '/', '@' or a blank is hidden whole; a path that looks
// like user information is masked as well rather than risk showing one.
// An empty password and a URL without one stay as they are.
void nvc_url_mask_password(std::string *text);

// A copy of text with its URL passwords masked, for a log line; "" for null.
std::string nvc_url_masked(const char *text);
