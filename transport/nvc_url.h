// Splitting URLs into their parts, for redirect targets and service addresses.
#pragma once

#include <stdint.h>

// Cuts url in place with NUL bytes; the outputs point into it (NULL when a
// part is absent). The result is true only for a complete http or https URL
// with a host and a valid port, but the outputs are filled as far as the text
// allows in every case. The port is 0 when none is given; a host is split at
// its last ':'. Any output pointer may be null.
bool nvc_http_parse_url(char *url, bool *https, char **user, char **password, char **host,
                        uint16_t *port, char **path);
