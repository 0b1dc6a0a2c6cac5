/*
 * Classifies, parses and formats IP and MAC addresses, and fills the eight address lists (public
 * and local, IPv4 and IPv6, addresses and their networks) that the host and container collections
 * pass around. A text address goes through nvc_host_ip_aton into a sockaddr_storage.
 * nvc_host_classify_ip then picks its class by walking ordered prefix tables, and
 * nvc_host_add_sockaddr appends the lowercase numeric form, one per line, plus the network with
 * its prefix length when one is known. nvc_host_add_addresses finally turns each list into a
 * dictionary list under a fixed key and may reverse-resolve a public address into a host name,
 * accepted only under a top-level domain from the table.
 */
#include "lifecycle/nvc_host_addr.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "runtime/nvc_dict.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_sysinfo.h"

// Searched with bsearch and strcmp, so the entries must stay in strcmp order and in lower case; an
// entry out of order can make lookups of it and its neighbours fail.
const char *const nvc_host_tld_table[NVC_HOST_TLD_COUNT] = {
    "ac", "ad", "ae", "aero", "af", "ag", "ai", "al",
    "am", "an", "ao", "aq", "ar", "arpa", "as", "asia",
    "at", "au", "aw", "ax", "az", "ba", "bb", "bd",
    "be", "bf", "bg", "bh", "bi", "biz", "bj", "bm",
    "bn", "bo", "br", "bs", "bt", "bv", "bw", "by",
    "bz", "ca", "cat", "cc", "cd", "cf", "cg", "ch",
    "ci", "ck", "cl", "cm", "cn", "co", "com", "coop",
    "cr", "cu", "cv", "cw", "cx", "cy", "cz", "de",
    "dj", "dk", "dm", "do", "dz", "ec", "edu", "ee",
    "eg", "er", "es", "et", "eu", "fi", "fj", "fk",
    "fm", "fo", "fr", "ga", "gb", "gd", "ge", "gf",
    "gg", "gh", "gi", "gl", "gm", "gn", "gov", "gp",
    "gq", "gr", "gs", "gt", "gu", "gw", "gy", "hk",
    "hm", "hn", "hr", "ht", "hu", "id", "ie", "il",
    "im", "in", "info", "int", "io", "iq", "ir", "is",
    "it", "je", "jm", "jo", "jobs", "jp", "ke", "kg",
    "kh", "ki", "km", "kn", "kp", "kr", "kw", "ky",
    "kz", "la", "lb", "lc", "li", "lk", "lr", "ls",
    "lt", "lu", "lv", "ly", "ma", "mc", "md", "me",
    "mg", "mh", "mil", "mk", "ml", "mm", "mn", "mo",
    "mobi", "mp", "mq", "mr", "ms", "mt", "mu", "museum",
    "mv", "mw", "mx", "my", "mz", "na", "name", "nc",
    "ne", "net", "nf", "ng", "ni", "nl", "no", "np",
    "nr", "nu", "nz", "om", "org", "pa", "pe", "pf",
    "pg", "ph", "pk", "pl", "pm", "pn", "post", "pr",
    "pro", "ps", "pt", "pw", "py", "qa", "re", "ro",
    "rs", "ru", "rw", "sa", "sb", "sc", "sd", "se",
    "sg", "sh", "si", "sj", "sk", "sl", "sm", "sn",
    "so", "sr", "st", "su", "sv", "sx", "sy", "sz",
    "tc", "td", "tel", "tf", "tg", "th", "tj", "tk",
    "tl", "tm", "tn", "to", "tp", "tr", "travel", "tt",
    "tv", "tw", "tz", "ua", "ug", "uk", "us", "uy",
    "uz", "va", "vc", "ve", "vg", "vi", "vn", "vu",
    "wf", "ws", "xn--0zwm56d", "xn--11b5bs3a9aj6g", "xn--3e0b707e", "xn--45brj9c", "xn--80akhbyknj4f", "xn--80ao21a",
    "xn--90a3ac", "xn--9t4b11yi5a", "xn--clchc0ea0b2g2a9gcd", "xn--deba0ad", "xn--fiqs8s", "xn--fiqz9s", "xn--fpcrj9c3d", "xn--fzc2c9e2c",
    "xn--g6w251d", "xn--gecrj9c", "xn--h2brj9c", "xn--hgbk6aj7f53bba", "xn--hlcj6aya9esc7a", "xn--j1amh", "xn--j6w193g", "xn--jxalpdlp",
    "xn--kgbechtv", "xn--kprw13d", "xn--kpry57d", "xn--l1acc", "xn--lgbbat1ad8j", "xn--mgb9awbf", "xn--mgbaam7a8h", "xn--mgbayh7gpa",
    "xn--mgbbh1a71e", "xn--mgbc0a9azcg", "xn--mgberp4a5d4ar", "xn--mgbx4cd0ab", "xn--o3cw4h", "xn--ogbpf8fl", "xn--p1ai", "xn--pgbs0dh",
    "xn--s9brj9c", "xn--wgbh1c", "xn--wgbl6a", "xn--xkc2al3hye2a", "xn--xkc2dl3a5ee0h", "xn--yfro4i67o", "xn--ygbi2ammx", "xn--zckzah",
    "xxx", "ye", "yt", "za", "zm", "zw",
};

// Comparator for bsearch: the key is the C string being looked up, while entry points at a table
// slot holding a char pointer, hence the extra dereference.
int nvc_host_compare_tld(const void *key, const void *entry) {
  return strcmp(static_cast<const char *>(key), *static_cast<const char *const *>(entry));
}

namespace {

// Socket-address sizes inside the 128-byte storage.
size_t family_size(int family) {
  if (family == AF_INET) return sizeof(sockaddr_in);
  if (family == AF_INET6) return sizeof(sockaddr_in6);
  // Zero marks any other family; ip_aton, ip_ntoa and resolve_ip use it to skip or reject an
  // address.
  return 0;
}

void lower_in_place(char *text) {
  // The cast keeps bytes above 127 out of tolower's undefined negative range; lowercasing keeps
  // hex digits and names comparable with the lowercase table.
  for (; *text; ++text) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

// A prefix in host byte order: network holds the address with its host bits zero, bits its length,
// which must lie in 1..32.
struct v4_range {
  uint32_t network;
  uint32_t bits;
  nvc_host_ip_class klass;
};

// Order matters: 192.0.0.0/29 is private inside the reserved 192.0.0.0/24.
const v4_range k_v4_ranges[] = {
    {0xE0000000u, 4, NVC_HOST_IP_INVALID},    {0x7F000000u, 8, NVC_HOST_IP_LOOPBACK},
    {0x0A000000u, 8, NVC_HOST_IP_PRIVATE},    {0x64400000u, 10, NVC_HOST_IP_PRIVATE},
    {0xAC100000u, 12, NVC_HOST_IP_PRIVATE},   {0xC0000000u, 29, NVC_HOST_IP_PRIVATE},
    {0xC0A80000u, 16, NVC_HOST_IP_PRIVATE},   {0xC6120000u, 15, NVC_HOST_IP_PRIVATE},
    {0x00000000u, 8, NVC_HOST_IP_RESERVED},   {0xA9FE0000u, 16, NVC_HOST_IP_RESERVED},
    {0xC0000000u, 24, NVC_HOST_IP_RESERVED},  {0xC0000200u, 24, NVC_HOST_IP_RESERVED},
    {0xC6336400u, 24, NVC_HOST_IP_RESERVED},  {0xCB007100u, 24, NVC_HOST_IP_RESERVED},
};

nvc_host_ip_class classify_v4(uint32_t address) {
  // All-zero and all-ones are rejected before the table; the caller has already converted the
  // address to host byte order.
  if (address == 0 || address == 0xFFFFFFFFu) return NVC_HOST_IP_INVALID;
  for (const v4_range &range : k_v4_ranges) {
    // For bits 12 the mask is 0xFFFFFFFF << 20 = 0xFFF00000, so only the top 12 bits are compared;
    // the first matching range wins, and bits 0 would shift by 32, which is undefined.
    uint32_t mask = 0xFFFFFFFFu << (32 - range.bits);
    if ((address & mask) == range.network) return range.klass;
  }
  // An address that matches no range counts as public.
  return NVC_HOST_IP_PUBLIC;
}

struct v6_range {
  // Bytes past those given in the initialiser are zero, so only the leading prefix bytes need to
  // be written.
  uint8_t network[16];
  uint32_t bits;
  nvc_host_ip_class klass;
};

// Order matters: 2001:2::/48 and 2001::/32 sit inside the reserved 2001::/23.
const v6_range k_v6_ranges[] = {
    {{0xff}, 8, NVC_HOST_IP_INVALID},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, NVC_HOST_IP_LOOPBACK},
    {{0x01, 0x00}, 64, NVC_HOST_IP_PRIVATE},
    {{0x20, 0x01, 0x00, 0x02}, 48, NVC_HOST_IP_PRIVATE},
    {{0xfc}, 7, NVC_HOST_IP_PRIVATE},
    {{0x20, 0x01, 0x00, 0x00}, 32, NVC_HOST_IP_PUBLIC},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, NVC_HOST_IP_RESERVED},
    {{0x20, 0x01, 0x00, 0x00}, 23, NVC_HOST_IP_RESERVED},
    {{0x20, 0x01, 0x0d, 0xb8}, 32, NVC_HOST_IP_RESERVED},
    {{0xfe, 0x80}, 10, NVC_HOST_IP_RESERVED},
};

bool prefix_matches(const uint8_t *address, const uint8_t *network, uint32_t bits) {
  // For bits 10: whole is 1, so the first byte is compared with memcmp, rest is 2, and the second
  // byte is compared under mask 0xC0. For bits 128, rest is 0 and no byte past the sixteenth is
  // read.
  uint32_t whole = bits / 8;
  if (memcmp(address, network, whole) != 0) return false;
  uint32_t rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (address[whole] & mask) == (network[whole] & mask);
}

nvc_host_ip_class classify_v6(const uint8_t *address) {
  static const uint8_t any[16] = {};
  // The unspecified all-zero address is invalid before any table entry is tried.
  if (memcmp(address, any, sizeof(any)) == 0) return NVC_HOST_IP_INVALID;
  for (const v6_range &range : k_v6_ranges) {
    if (prefix_matches(address, range.network, range.bits)) return range.klass;
  }
  return NVC_HOST_IP_PUBLIC;
}

// Numeric-only resolution, repeated while the resolver asks to try again.
int resolve_numeric(const char *text, addrinfo **result) {
  // AI_NUMERICHOST means no DNS query is made: text that is not a literal address fails. The
  // stream and TCP hints give one entry per address rather than one per socket type. The caller
  // owns *result.
  addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  int rc;
  do {
    rc = getaddrinfo(text, nullptr, &hints, result);
  } while (rc == EAI_AGAIN);
  return rc;
}

// Frees the result list on every return path of the functions that resolve.
struct addrinfo_owner {
  addrinfo *list = nullptr;
  ~addrinfo_owner() {
    if (list) freeaddrinfo(list);
  }
};

void append_text(nvc_buffer *list, const char *text) {
  // No terminator is appended; the lists are newline-separated text.
  nvc_buffer_append(list, text, strlen(text));
}

// Clears the bits after prefix: whole bytes from the end, then the partial byte.
void clear_host_bits(uint8_t *bytes, uint32_t total_bits, uint32_t prefix) {
  // A prefix that covers the whole address leaves every bit in place.
  if (prefix >= total_bits) return;
  uint32_t host_bits = total_bits - prefix;
  uint32_t index = total_bits / 8;
  while (host_bits >= 8) {
    bytes[--index] = 0;
    host_bits -= 8;
  }
  // index - 1 is the byte just before the cleared ones; shifting 0xFF left by host_bits keeps only
  // its network bits.
  if (host_bits > 0) bytes[index - 1] &= static_cast<uint8_t>(0xFF << host_bits);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool only_space_left(const char *text) {
  while (*text && isspace(static_cast<unsigned char>(*text))) ++text;
  // Trailing whitespace such as a newline is accepted after the last group.
  return *text == '\0';
}

// Six groups of one or two hex digits joined by separator.
bool parse_mac_separated(const char *text, char separator, uint8_t out[6]) {
  // Accepts for instance "0:1b:2:3c:4:5d"; a group of three digits fails because the third digit
  // is not the separator.
  for (int group = 0; group < 6; ++group) {
    if (group > 0) {
      if (*text != separator) return false;
      ++text;
    }
    int high = hex_value(text[0]);
    if (high < 0) return false;
    int low = hex_value(text[1]);
    // A one-digit group; when text[0] is the terminator, high already failed, so text[1] is never
    // read past the end.
    if (low < 0) {
      out[group] = static_cast<uint8_t>(high);
      text += 1;
    } else {
      out[group] = static_cast<uint8_t>(high * 16 + low);
      text += 2;
    }
  }
  return only_space_left(text);
}

bool parse_mac_plain(const char *text, uint8_t out[6]) {
  // Exactly twelve hex digits without separators; a thirteenth digit fails only_space_left.
  for (int group = 0; group < 6; ++group) {
    int high = hex_value(text[0]);
    // text[1] is read only when text[0] is a hex digit, so the read never passes the terminator.
    int low = high < 0 ? -1 : hex_value(text[1]);
    if (low < 0) return false;
    out[group] = static_cast<uint8_t>(high * 16 + low);
    text += 2;
  }
  return only_space_left(text);
}

// Uppercase letters and underscore pass this set; resolve_ip lowercases the name before the check.
const char k_name_chars[] = "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

// A reverse name counts only when it looks like a real DNS name under a known
// top-level domain; resolvers happily return bare labels from local files.
bool plausible_name(const char *name) {
  size_t length = strlen(name);
  if (length == 0 || strspn(name, k_name_chars) != length) return false;
  // Leading, trailing or doubled dots mean an empty label.
  if (name[0] == '.' || name[length - 1] == '.' || strstr(name, "..")) return false;
  const char *dot = strrchr(name, '.');
  if (!dot) return false;
  // Only the last label is looked up: "host.example.com" is checked as "com".
  return bsearch(dot + 1, nvc_host_tld_table, NVC_HOST_TLD_COUNT, sizeof(nvc_host_tld_table[0]),
                 nvc_host_compare_tld) != nullptr;
}

}  // namespace

nvc_host_ip_class nvc_host_classify_ip(const sockaddr_storage *address) {
  if (address->ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
    return classify_v4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
    return classify_v6(v6->sin6_addr.s6_addr);
  }
  // Such an address is dropped by nvc_host_add_sockaddr.
  return NVC_HOST_IP_OTHER_FAMILY;
}

bool nvc_host_ip_aton(const char *text, sockaddr_storage *out) {
  static const char routine[] = "nvc_host_ip_aton";
  if (!out) {
    nvc_log_write(routine, nvc_log_level::error, "NVC00722", 0, 0,
                  "Could not parse IP %s: No buffer space", text ? text : "");
    return false;
  }
  // Cleared first, so on every later failure the caller finds family 0.
  out->ss_family = 0;
  // Null, empty and the local machine names are rejected before the resolver is asked.
  if (!text || !*text || strcasecmp(text, "localhost") == 0 ||
      strcasecmp(text, "..localmachine") == 0) {
    nvc_log_write(routine, nvc_log_level::debug, "NVC00723", 0, 0,
                  "Could not parse IP %s: Empty or invalid input", text ? text : "");
    return false;
  }
  addrinfo_owner found;
  int rc = resolve_numeric(text, &found.list);
  if (rc != 0) {
    nvc_log_write(routine, nvc_log_level::debug, "NVC00713", 0, 0, "Could not parse IP %s: (%d) %s",
                  text, rc, gai_strerror(rc));
    return false;
  }
  // The first IPv4 or IPv6 entry wins; the copy is trimmed to that family's size.
  for (const addrinfo *entry = found.list; entry; entry = entry->ai_next) {
    size_t size = family_size(entry->ai_family);
    if (size == 0 || !entry->ai_addr) continue;
    // Zeroes the family's size so fields the resolver's address lacks read as zero.
    memset(out, 0, size);
    memcpy(out, entry->ai_addr, entry->ai_addrlen < size ? entry->ai_addrlen : size);
    return true;
  }
  nvc_log_write(routine, nvc_log_level::debug, "NVC00714", 0, 0, "Could not parse IP %s", text);
  return false;
}

bool nvc_host_ip_ntoa(const sockaddr_storage *address, char *text, size_t size) {
  static const char routine[] = "nvc_host_ip_ntoa";
  if (!text || size == 0) {
    nvc_log_write(routine, nvc_log_level::error, "NVC00717", 0, 0,
                  "Could not format IP address: No buffer space");
    return false;
  }
  // The text is left empty on every failure after this point.
  text[0] = '\0';
  size_t length = family_size(address->ss_family);
  if (length == 0) {
    nvc_log_write(routine, nvc_log_level::error, "NVC00718", 0, 0,
                  "Could not format IP address: Unsupported family %d", address->ss_family);
    return false;
  }
  sockaddr_storage copy;
  // Only the family's size is copied; the rest of copy is never read.
  memcpy(&copy, address, length);
  // A zero scope id keeps a zone suffix out of the text, so the same address always formats the
  // same way.
  if (copy.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(&copy)->sin6_scope_id = 0;
  int rc = getnameinfo(reinterpret_cast<const sockaddr *>(&copy), static_cast<socklen_t>(length),
                       text, static_cast<socklen_t>(size), nullptr, 0,
                       NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) {
    text[0] = '\0';
    nvc_log_write(routine, nvc_log_level::warning, "NVC00715", 0, 0,
                  "Could not format IP address: (%d) %s", rc, gai_strerror(rc));
    return false;
  }
  lower_in_place(text);
  return true;
}

bool nvc_host_is_ipv6(const char *text) {
  sockaddr_storage address;
  // False for anything that is not a numeric address, whether IPv4 or unparseable.
  return nvc_host_ip_aton(text, &address) && address.ss_family == AF_INET6;
}

void nvc_host_add_sockaddr(const sockaddr_storage *address, uint32_t prefix, nvc_buffer *public_v4,
                           nvc_buffer *local_v4, nvc_buffer *public_v6, nvc_buffer *local_v6,
                           nvc_buffer *public_v4_net, nvc_buffer *local_v4_net,
                           nvc_buffer *public_v6_net, nvc_buffer *local_v6_net) {
  // Loopback, invalid and other-family addresses are dropped; private and reserved ones both go to
  // the local lists.
  nvc_host_ip_class klass = nvc_host_classify_ip(address);
  if (klass != NVC_HOST_IP_PUBLIC && klass != NVC_HOST_IP_PRIVATE &&
      klass != NVC_HOST_IP_RESERVED) {
    return;
  }
  bool v4 = address->ss_family == AF_INET;
  bool is_public = klass == NVC_HOST_IP_PUBLIC;
  nvc_buffer *list = v4 ? (is_public ? public_v4 : local_v4) : (is_public ? public_v6 : local_v6);
  nvc_buffer *networks =
      v4 ? (is_public ? public_v4_net : local_v4_net) : (is_public ? public_v6_net : local_v6_net);

  char text[256];
  // A null list skips both the address and its network.
  if (!list || !nvc_host_ip_ntoa(address, text, sizeof(text))) return;
  append_text(list, text);
  append_text(list, "\n");

  if (prefix == 0 || !networks) return;
  sockaddr_storage network;
  memcpy(&network, address, family_size(address->ss_family));
  if (v4) {
    clear_host_bits(reinterpret_cast<uint8_t *>(&reinterpret_cast<sockaddr_in *>(&network)->sin_addr),
                    32, prefix);
  } else {
    clear_host_bits(reinterpret_cast<sockaddr_in6 *>(&network)->sin6_addr.s6_addr, 128, prefix);
  }
  if (!nvc_host_ip_ntoa(&network, text, sizeof(text))) return;
  append_text(networks, text);
  char suffix[16];
  // The longest suffix, "/128\n", fits the buffer.
  snprintf(suffix, sizeof(suffix), "/%u\n", prefix);
  append_text(networks, suffix);
}

void nvc_host_add_metadata_text_addr(const char *text, const char *prefix_text,
                                     nvc_buffer *public_v4, nvc_buffer *local_v4,
                                     nvc_buffer *public_v6, nvc_buffer *local_v6,
                                     nvc_buffer *public_v4_net, nvc_buffer *local_v4_net,
                                     nvc_buffer *public_v6_net, nvc_buffer *local_v6_net) {
  if (!text || !*text) return;
  sockaddr_storage address;
  if (!nvc_host_ip_aton(text, &address)) return;
  uint32_t prefix = 0;
  // An invalid prefix is logged and the address is still added, only without its network; "0"
  // likewise adds no network.
  if (prefix_text && *prefix_text) {
    char *end = nullptr;
    errno = 0;
    unsigned long value = strtoul(prefix_text, &end, 10);
    // The upper bound depends on the family: 32 for IPv4, 128 for IPv6.
    unsigned long limit = address.ss_family == AF_INET ? 32 : 128;
    if (end == prefix_text || *end != '\0' || errno != 0 || value > limit) {
      nvc_log_write("nvc_host_add_metadata_text_addr", nvc_log_level::warning, "NVC00741", 0, 0,
                    "Invalid network prefix length '%s' for IP address '%s'", prefix_text, text);
    } else {
      prefix = static_cast<uint32_t>(value);
    }
  }
  nvc_host_add_sockaddr(&address, prefix, public_v4, local_v4, public_v6, local_v6, public_v4_net,
                        local_v4_net, public_v6_net, local_v6_net);
}

bool nvc_host_append_mac(const char *text, nvc_buffer *list) {
  if (!text || !list) return false;
  uint8_t mac[6];
  // The colon form is tried first, then the dash form, then twelve plain digits.
  if (!parse_mac_separated(text, ':', mac) && !parse_mac_separated(text, '-', mac) &&
      !parse_mac_plain(text, mac)) {
    return false;
  }
  char line[19];
  snprintf(line, sizeof(line), "%02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  // Seventeen characters plus the newline; no terminator enters the list.
  nvc_buffer_append(list, line, 18);
  return true;
}

int nvc_host_add_local_addresses(nvc_buffer *public_v4, nvc_buffer *local_v4,
                                 nvc_buffer *public_v6, nvc_buffer *local_v6,
                                 nvc_buffer *public_v4_net, nvc_buffer *local_v4_net,
                                 nvc_buffer *public_v6_net, nvc_buffer *local_v6_net) {
  uint64_t count = 0;
  nvc_system_local_addr *addrs = nullptr;
  // Whatever addresses were returned are added even when rc reports an error; the array is freed
  // with free and rc is passed on.
  int rc = nvc_system_get_local_addrs(&count, &addrs);
  for (uint64_t i = 0; i < count; ++i) {
    nvc_host_add_sockaddr(&addrs[i].address, addrs[i].prefix_len, public_v4, local_v4, public_v6,
                          local_v6, public_v4_net, local_v4_net, public_v6_net, local_v6_net);
  }
  free(addrs);
  return rc;
}

void nvc_host_add_addresses(nvc_dict::dict *dict, nvc_buffer *public_v4, nvc_buffer *local_v4,
                            nvc_buffer *public_v6, nvc_buffer *local_v6,
                            nvc_buffer *public_v4_net, nvc_buffer *local_v4_net,
                            nvc_buffer *public_v6_net, nvc_buffer *local_v6_net,
                            bool resolve_public_name, bool add_local_hostname) {
  struct keyed_list {
    const char *key;
    nvc_buffer *list;
    bool resolvable;
  };
  // The public lists come first, so the public name comes from the first IPv4 line that resolves,
  // and IPv6 lines are tried only when none does.
  const keyed_list lists[] = {
      {"public_ipv4", public_v4, true},          {"public_ipv6", public_v6, true},
      {"local_ipv4", local_v4, false},           {"local_ipv6", local_v6, false},
      {"public_ipv4_net", public_v4_net, false}, {"public_ipv6_net", public_v6_net, false},
      {"local_ipv4_net", local_v4_net, false},   {"local_ipv6_net", local_v6_net, false},
  };
  char public_name[NVC_HOST_NAME_SIZE] = "";
  for (const keyed_list &entry : lists) {
    if (!entry.list) continue;
    nvc_dict_line_set lines;
    nvc_dict_split_lines(entry.list, &lines);
    // An empty list adds no key.
    if (lines.empty()) continue;
    nvc_dict::list *values = nvc_dict_add_list(dict, entry.key);
    for (const char *line : lines) {
      nvc_dict_list_append_str(values, line);
      // Every public line is tried in turn until one yields a name; each try may query DNS.
      if (entry.resolvable && resolve_public_name && !public_name[0]) {
        nvc_host_resolve_ip(line, public_name);
      }
    }
  }
  if (resolve_public_name && public_name[0]) nvc_dict_add_str(dict, "public_hostname", public_name);
  if (add_local_hostname) {
    char local_name[256];
    int rc = nvc_system_get_hostname(local_name, sizeof(local_name));
    if (rc != 0) {
      nvc_log_write("nvc_host_add_addresses", nvc_log_level::warning, "NVC00706", 1, rc,
                    "Could not retrieve local hostname");
    } else {
      nvc_dict_add_str(dict, "local_hostname", local_name);
    }
  }
}

bool nvc_host_resolve_ip(const char *text, char *name) {
  static const char routine[] = "nvc_host_resolve_ip";
  // name must hold NVC_HOST_NAME_SIZE bytes and is left empty on any failure.
  name[0] = '\0';
  addrinfo_owner found;
  int rc = resolve_numeric(text, &found.list);
  if (rc != 0) {
    nvc_log_write(routine, nvc_log_level::trace, "NVC00707", 0, 0, "Could not resolve IP %s: (%d) %s",
                  text, rc, gai_strerror(rc));
    return false;
  }
  for (const addrinfo *entry = found.list; entry; entry = entry->ai_next) {
    if (family_size(entry->ai_family) == 0) continue;
    // NI_NAMEREQD turns a missing name into an error instead of returning the numeric form.
    rc = getnameinfo(entry->ai_addr, entry->ai_addrlen, name, NVC_HOST_NAME_SIZE, nullptr, 0,
                     NI_NAMEREQD);
    if (rc != 0) {
      nvc_log_write(routine, nvc_log_level::trace, "NVC00708", 0, 0,
                    "Could not resolve IP %s: (%d) %s", text, rc, gai_strerror(rc));
      name[0] = '\0';
      continue;
    }
    lower_in_place(name);
    // Lowercased before the check because the table comparison is case-sensitive; a name that
    // fails the check is dropped and the next entry is tried.
    if (plausible_name(name)) return true;
    name[0] = '\0';
  }
  return false;
}
