#include "transport/nvc_url.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

constexpr unsigned long kMaxPort = 65535;

// The scheme separator counts only when nothing that belongs to an
// authority or path comes before it.
char *find_scheme_end(char *url) {
  char *first = url + strcspn(url, ":/@");
  return strncmp(first, "://", 3) == 0 ? first : nullptr;
}

// A C integer literal: decimal, hexadecimal after "0x", octal after a leading 0.
bool parse_port(const char *text, uint16_t *port) {
  if (!isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long value = strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || value > kMaxPort) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool nvc_http_parse_url(char *url, bool *https, char **user, char **password, char **host,
                        uint16_t *port, char **path) {
  bool https_local;
  char *user_local;
  char *password_local;
  char *host_local;
  uint16_t port_local;
  char *path_local;
  if (!https) https = &https_local;
  if (!user) user = &user_local;
  if (!password) password = &password_local;
  if (!host) host = &host_local;
  if (!port) port = &port_local;
  if (!path) path = &path_local;
  *https = false;
  *user = nullptr;
  *password = nullptr;
  *host = nullptr;
  *port = 0;
  *path = nullptr;
  if (!url) return false;

  bool valid = true;
  char *authority = url;
  if (char *scheme_end = find_scheme_end(url)) {
    *scheme_end = '\0';
    *https = strcasecmp(url, "https") == 0;
    valid = *https || strcasecmp(url, "http") == 0;
    authority = scheme_end + 3;
  } else {
    valid = false;
  }

  if (char *slash = strchr(authority, '/')) {
    *slash = '\0';
    if (slash[1] != '\0') *path = slash + 1;
  }

  // The last '@' ends the user information: a password may hold a raw '@',
  // a host never does.
  char *host_start = authority;
  if (char *at = strrchr(authority, '@')) {
    *at = '\0';
    host_start = at + 1;
    char *user_text = authority;
    if (char *colon = strchr(user_text, ':')) {
      *colon = '\0';
      if (colon[1] != '\0') *password = colon + 1;
    }
    if (user_text[0] != '\0') {
      *user = user_text;
    } else if (*password) {
      valid = false;
    }
  }

  if (char *colon = strrchr(host_start, ':')) {
    *colon = '\0';
    if (!parse_port(colon + 1, port)) valid = false;
  }

  if (host_start[0] == '\0') return false;
  *host = host_start;
  return valid;
}
