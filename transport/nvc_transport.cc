/*
 * Posts data of a named type to the endpoints of the stored transport configuration, trying them
 * in order from the one that last accepted data. A single never-destroyed state record holds the
 * parsed configuration and the SHA-1 of its stored bytes, the header lines built from it, the kept
 * HTTP session, the compressor with its output buffer, and the back-off asked for by the last
 * failed response. Operations that read the configuration go through update_transport_config,
 * which reparses only when the stored bytes change, so pointers handed out stay valid until a
 * reload. A send walks the endpoints under the global guard, sleeping out any back-off that fits
 * its budget, and stops at the first 2xx answer.
 */
#include "transport/nvc_transport.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proto/transport_config.pb.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_compress.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_time.h"
#include "transport/nvc_config.h"
#include "transport/nvc_config_entry.h"
#include "transport/nvc_http.h"
#include "transport/nvc_socket_request.h"

namespace {

// After a send, an output buffer grown beyond this (8 MiB) is freed; a smaller one is kept for the
// next send.
const uint64_t release_size = 8388608;
// At most this many bytes of a failed response's body are read into the status details.
const size_t details_max = 1000;

struct nvc_transport_state {
  nvc_control_proto::transport_config_input config;
  // Nonzero while config and digest hold a parsed entry; unload_transport_config clears it.
  uint8_t loaded = 0;
  // Back-off asked for by the last failed response, and when it came.
  int32_t backoff_ms = 0;
  // Seconds from time(), not milliseconds like backoff_ms.
  int64_t last_failure_time = 0;
  // Where the next send begins: the endpoint that last accepted data.
  uint32_t last_good_endpoint = 0;
  // Session of the last good endpoint, kept for the next send.
  nvc_socket_session *session = nullptr;
  // Refilled for each endpoint but for the header lines, which hold the
  // configuration's request headers.
  nvc_http_conn conn{};
  // header_lines points into these strings, so the lines must be rebuilt whenever the texts
  // change.
  std::vector<std::string> header_texts;
  std::vector<const char *> header_lines;
  // SHA-1 of the stored bytes last parsed; equal bytes skip reparsing.
  uint8_t digest[20] = {};
  // Reset at each send with that call's compression level; it also supplies the Content-Encoding
  // header.
  nvc_compress_state *compressor = nullptr;
  // Compressed body of the current send, reused between sends.
  nvc_buffer output{};
};

nvc_transport_state &state() {
  // Never destroyed: a send may still run in another thread while the
  // process exits.
  static nvc_transport_state *instance = new nvc_transport_state();
  return *instance;
}

struct static_init {
  static_init() { nvc_transport_static_init(); }
} static_init_instance;

const char *text_or_empty(const char *text) { return text ? text : ""; }

std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Text longer than 1023 characters is cut off at the buffer's end.
std::string format(const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// Only an endpoint with both host and schema is contacted directly; any other takes its host from
// the controller's connection settings.
bool is_direct(const transport::uri &endpoint) {
  return endpoint.has_host() && endpoint.has_schema();
}

// Must run again after header_lines changes, since its data() may move.
void set_headers(nvc_transport_state &s) {
  s.conn.header_count = static_cast<int32_t>(s.header_lines.size());
  s.conn.headers = s.header_lines.empty() ? nullptr : s.header_lines.data();
}

void unload_transport_config() {
  nvc_transport_state &s = state();
  if (s.session) {
    nvc_http_close(s.session);
    s.session = nullptr;
  }
  s.backoff_ms = 0;
  s.last_failure_time = 0;
  s.last_good_endpoint = 0;
  s.header_lines.clear();
  s.header_texts.clear();
  set_headers(s);
  // Logged before Clear, which empties config_version.
  if (s.config.has_config_version())
    nvc_log_write("unload_transport_config", nvc_log_level::trace, "NVC01600", 0, 0,
                  "Unloaded transport config (%s)", s.config.config_version().c_str());
  memset(s.digest, 0, sizeof(s.digest));
  s.config.Clear();
  s.loaded = 0;
}

// Makes the loaded configuration match the stored entry; true when one is
// loaded and current.
bool update_transport_config() {
  const char *r = "update_transport_config";
  nvc_system_global_guard lock;
  nvc_transport_state &s = state();
  const uint8_t *data = nullptr;
  int32_t length = nvc_config_load_binary_entry(NVC_TRANSPORT_ENTRY, &data);
  // No readable entry: false, and any configuration already loaded stays in place.
  if (length < 0) return false;
  uint8_t digest[20];
  nvc_system_sha1(data, static_cast<size_t>(length), digest);
  // Unchanged bytes keep the parsed message, the header pointers and the session as they are.
  if (s.loaded && memcmp(digest, s.digest, sizeof(digest)) == 0) {
    nvc_log_write(r, nvc_log_level::trace, "NVC01602", 0, 0, "Transport config is up to date (%s)",
                  s.config.config_version().c_str());
    return true;
  }
  nvc_control_proto::transport_config_input fresh;
  // A parse failure or missing required fields leave the previous configuration loaded.
  if (!fresh.ParsePartialFromArray(data, length) || !fresh.IsInitialized()) {
    nvc_log_write(r, nvc_log_level::error, "NVC01604", 0, 0, "Could not parse transport config");
    return false;
  }
  // Unloading first closes the old session and drops the old back-off and start endpoint, so
  // nothing carries over to the new endpoints.
  unload_transport_config();
  s.config.Swap(&fresh);
  memcpy(s.digest, digest, sizeof(digest));
  s.loaded = 1;
  const transport_config::config &config = s.config.config();
  if (config.has_request_headers()) {
    for (const nvc_dict::elem &elem : config.request_headers().elem())
      s.header_texts.push_back(elem.key() + ": " + text_or_empty(nvc_dict_elem_get_str(&elem)));
  }
  // Pointers are taken only after every text is pushed, so no later reallocation of header_texts
  // can move them.
  for (const std::string &text : s.header_texts) s.header_lines.push_back(text.c_str());
  set_headers(s);
  nvc_log_write(r, nvc_log_level::trace, "NVC01603", 0, 0, "Loaded new transport config (%s)",
                s.config.config_version().c_str());
  return true;
}

// The first reason to refuse the configuration, or null.
const char *refusal(const transport_config::config &config) {
  // Checks run in this order and the first failure is reported, e.g. an empty account ID wins over
  // a bad endpoint.
  if (config.account_id().empty()) return "No valid account ID in transport config";
  if (config.endpoints_size() == 0) return "No endpoints in transport config";
  for (const transport::uri &endpoint : config.endpoints()) {
    if (endpoint.has_schema() && endpoint.schema() != transport::http &&
        endpoint.schema() != transport::https)
      return "Unsupported protocol for transport endpoint";
    // An endpoint without a host is allowed; it goes through the controller's host.
    if (endpoint.has_host() && endpoint.host().empty())
      return "Invalid host for transport endpoint";
    // Refused here because the port is later cast to uint16_t.
    if (endpoint.port() > 65535) return "Invalid port for transport endpoint";
  }
  if (config.has_request_headers()) {
    for (const nvc_dict::elem &elem : config.request_headers().elem()) {
      if (elem.key().empty()) return "Invalid header key in transport config";
      // Header texts are built with nvc_dict_elem_get_str, so only string values are accepted.
      if (!elem.has_value() ||
          nvc_dict_value_get_kind(&elem.value()) != nvc_dict_value_kind_str)
        return "Invalid header value in transport config";
    }
  }
  return nullptr;
}

// Connection settings for endpoint index; false (status set) when direct
// transport is switched off for it.
bool fill_endpoint_conn(nvc_transport_state &s, const transport::uri &endpoint, int32_t index,
                        int32_t connect_timeout_ms, uint32_t budget_ms, int32_t max_retries,
                        transport::status *status) {
  // Cleared for each endpoint; the configuration's header lines are then pointed at again.
  s.conn = nvc_http_conn{};
  nvc_config_init_http_conn(&s.conn);
  set_headers(s);
  s.conn.ignore_errors = 1;
  s.conn.path = nullptr;
  // max_retries 0 switches off both redirects and retries.
  s.conn.follow_redirects = max_retries != 0 ? 1 : 0;
  s.conn.retry = max_retries != 0 ? 1 : 0;
  s.conn.max_retries = max_retries;
  s.conn.connect_timeout_ms = connect_timeout_ms;
  // Clamped to the int32_t range: a budget of 4294967295 ms becomes 2147483647.
  s.conn.transfer_timeout_ms = static_cast<int32_t>(std::min<uint32_t>(budget_ms, 2147483647U));
  if (is_direct(endpoint)) {
    s.conn.https = endpoint.schema() == transport::https ? 1 : 0;
    // Points into the loaded configuration; a reload unloads first, which closes the session that
    // uses it.
    s.conn.host = endpoint.host().c_str();
    s.conn.port = static_cast<uint16_t>(endpoint.port());
    // Cleared so the controller's URL host does not stand in for the endpoint's own host.
    s.conn.url_host = nullptr;
    // Checked after filling, so the message can name scheme, host and port.
    if (!nvc_config_get_use_direct_transport()) {
      std::string text = format("Transport endpoint (%d) %s://%s:%hu is disabled by local config",
                                index, s.conn.https ? "https" : "http", s.conn.host, s.conn.port);
      status->set_response_code(0);
      status->set_request_error(NVC_TRANSPORT_EPERM);
      status->set_details(text);
      nvc_log_write("nvc_transport_send_ex", nvc_log_level::trace, "NVC01613", 0, 0, "%s",
                    text.c_str());
      return false;
    }
  } else if (endpoint.port() != 0) {
    s.conn.port = static_cast<uint16_t>(endpoint.port());
  }
  return true;
}

void set_status(transport::status *status, int32_t code, int32_t error, const std::string &text) {
  status->set_response_code(code);
  status->set_request_error(error);
  status->set_details(text);
}

}  // namespace

void nvc_transport_static_init() { state(); }

bool nvc_transport_config_set(const nvc_control_proto::transport_config_input &input,
                              nvc_control_proto::transport_config_error *error) {
  error->clear_reason();
  // A refused input leaves both the stored entry and the loaded configuration untouched.
  if (const char *reason = refusal(input.config())) {
    error->set_reason(reason);
    return false;
  }
  {
    nvc_system_shared_guard lock;
    // Owner-only from the first byte: the headers may carry credentials.
    if (!nvc_config_store_structured_entry(NVC_TRANSPORT_ENTRY, input,
                                           ZRT_CONFIG_MODE_OWNER_ONLY)) {
      error->set_reason("Failed to save transport config");
      return false;
    }
  }
  nvc_log_write("nvc_transport_config_set", nvc_log_level::trace, "NVC01601", 0, 0,
                "Saved new transport config (%s)", input.config_version().c_str());
  return true;
}

void nvc_transport_remove_config() {
  nvc_system_shared_guard lock;
  // Unloading right away drops the configuration and session without waiting for the next
  // operation.
  nvc_config_remove_entry(NVC_TRANSPORT_ENTRY);
  unload_transport_config();
}

const char *nvc_transport_get_config_version() {
  nvc_system_global_guard lock;
  // Points into the loaded message; valid until the next reload.
  if (!update_transport_config()) return nullptr;
  return state().config.config_version().c_str();
}

bool nvc_transport_enabled(const char *data_type) {
  const char *r = "nvc_transport_enabled";
  nvc_system_global_guard lock;
  const char *type = text_or_empty(data_type);
  if (!update_transport_config()) {
    nvc_log_write(r, nvc_log_level::trace, "NVC01606", 0, 0,
                  "Transport for data type %s is disabled (no config)", type);
    return false;
  }
  const auto &types = state().config.config().enabled_types();
  // Exact, case-sensitive match; a null data type is matched as "".
  bool enabled = std::find(types.begin(), types.end(), type) != types.end();
  nvc_log_write(r, nvc_log_level::trace, "NVC01605", 0, 0, "Transport for data type %s is %s in config",
                type, enabled ? "enabled" : "disabled");
  return enabled;
}

bool nvc_transport_send_ex(const void *data, int32_t size, const char *data_type, bool check_type,
                           const char *content_type, const char *const *header_lines,
                           int32_t header_count, const char *query, int32_t compression_level,
                           int32_t connect_timeout_ms, uint32_t budget_ms, int32_t max_retries,
                           uint32_t backoff_cap_ms, transport::status *status) {
  const char *r = "nvc_transport_send_ex";
  // Whole seconds; each endpoint's remaining budget is measured from here.
  int64_t start = static_cast<int64_t>(time(nullptr));
  // Only a change from this value ends the send, so a send begun during shutdown is not dropped at
  // once.
  const uint8_t shutdown_at_start = nvc_system_is_shutdown();
  transport::status ignored;
  if (!status) status = &ignored;
  status->Clear();
  status->set_response_code(0);
  // Preset so that every early return reports EINVAL unless a later step overwrites it.
  status->set_request_error(NVC_TRANSPORT_EINVAL);
  const char *type = text_or_empty(data_type);

  nvc_system_global_guard lock;
  nvc_transport_state &s = state();
  // Without check_type any loaded configuration suffices; the type then only names the path.
  bool ready = check_type ? nvc_transport_enabled(type) : update_transport_config();
  if (!ready) {
    status->set_details(format("No transport config or data type %s is not enabled", type));
    nvc_log_write(r, nvc_log_level::trace, "NVC01607", 0, 0, "%s", status->details().c_str());
    return false;
  }

  nvc_buffer_clear(&s.output);
  // A level of 0 leaves compression off and the raw data is sent.
  nvc_compress_reset(&s.compressor, compression_level);
  const uint8_t *body = static_cast<const uint8_t *>(data);
  int32_t body_size = size;
  if (nvc_compress_get_level(s.compressor) != 0) {
    nvc_compress_data(s.compressor, data, size, NVC_COMPRESS_FINISH, &s.output);
    body = s.output.data;
    // Clamped to the int32_t range the request takes.
    body_size = static_cast<int32_t>(std::min<uint64_t>(s.output.len, 2147483647U));
  }

  std::vector<std::string> texts;
  // Content-Type comes first, then Content-Encoding when compressing, then the caller's lines; the
  // configuration's headers travel in conn.
  texts.push_back(format("Content-Type: %s", text_or_empty(content_type)));
  if (const char *encoding = nvc_compress_encoding(s.compressor))
    texts.push_back(format("Content-Encoding: %s", encoding));
  for (int32_t i = 0; header_lines && i < header_count; ++i)
    texts.push_back(text_or_empty(header_lines[i]));
  std::vector<const char *> lines;
  // Built after all texts are pushed so the c_str pointers stay put.
  for (const std::string &text : texts) lines.push_back(text.c_str());

  const transport_config::config &config = s.config.config();
  const uint32_t count = static_cast<uint32_t>(config.endpoints_size());
  // With three endpoints and a last good one of 2, a failure there restarts at 0, giving the order
  // 2, 0, 1, 2.
  uint32_t i = s.last_good_endpoint;
  bool tried = false;
  bool sent = false;
  // Ends the send before the next endpoint; the status keeps the outcome
  // of an endpoint tried in this call.
  auto give_up = [&](const char *code, int32_t level, const char *text) {
    if (!tried) set_status(status, 0, NVC_TRANSPORT_EAGAIN, text);
    nvc_log_write(r, level, code, 0, 0, "%s", text);
  };
  while (i < count) {
    const transport::uri &endpoint = config.endpoints(static_cast<int>(i));
    const int32_t index = static_cast<int32_t>(i);
    // Shrinks with the seconds elapsed since start.
    uint32_t remaining = nvc_time_remaining_ms(start, budget_ms);
    uint32_t backoff_left = nvc_time_remaining_ms(s.last_failure_time,
                                                  static_cast<uint32_t>(s.backoff_ms));
    nvc_log_write(r, nvc_log_level::trace, "NVC01612", 0, 0,
                  "Remaining times for request: %u ms timeout, %u ms back-off", remaining,
                  backoff_left);
    // A back-off equal to the remaining time also ends the send, e.g. 5000 ms left and 5000 ms of
    // back-off.
    if (remaining == 0 || backoff_left >= remaining) {
      give_up("NVC01614", nvc_log_level::error,
              "Transfer timeout has expired or back-off period exceeds remaining timeout");
      break;
    }
    if (backoff_left != 0) {
      nvc_log_write(r, nvc_log_level::trace, "NVC01615", 0, 0, "Retry-After: sleeping for %u ms",
                    backoff_left);
      // Ends early at a shutdown request, which the check below sees.
      nvc_socket_sleep(backoff_left / 1000, shutdown_at_start);
      remaining -= backoff_left;
    }
    // A shutdown requested since the send began (during the sleep, or the
    // request to the endpoint before): the program is going away, and an
    // endpoint tried now would get the whole rest of the budget.
    if (nvc_system_is_shutdown() != shutdown_at_start) {
      give_up("NVC01617", nvc_log_level::trace, "Transfer ended by shutdown request");
      break;
    }
    // Consumed here; only a new non-2xx response sets it again.
    s.backoff_ms = 0;
    // From here on the status keeps this call's endpoint outcome and give_up leaves it alone.
    tried = true;

    bool reuse = false;
    if (s.session) {
      // The kept session belongs to last_good_endpoint, where the walk starts; only the connect
      // time-out and the retries are compared.
      if (s.conn.connect_timeout_ms == connect_timeout_ms && s.conn.max_retries == max_retries) {
        reuse = true;
      } else {
        nvc_log_write(r, nvc_log_level::trace, "NVC01616", 0, 0,
                      "Connection settings have changed, resetting existing connection handle");
        nvc_http_close(s.session);
        s.session = nullptr;
      }
    }
    if (!reuse) {
      // A refused endpoint leaves no session and an EPERM status, and the walk moves on.
      if (fill_endpoint_conn(s, endpoint, index, connect_timeout_ms, budget_ms, max_retries,
                             status)) {
        s.session = nvc_http_open(&s.conn);
        if (!s.session) {
          std::string text = format("Cound not set up transport endpoint (%d) %s://%s:%hu", index,
                                    s.conn.https ? "https" : "http", text_or_empty(s.conn.host),
                                    s.conn.port);
          set_status(status, 0, NVC_TRANSPORT_ENXIO, text);
          nvc_log_write(r, nvc_log_level::error, "NVC01608", 0, 0, "%s", text.c_str());
        }
      }
    }
    if (s.session) {
      // E.g. uri_ref "/v1", account "acc" and type "logs" give "/v1/acc/data/logs", plus "?a=b"
      // for query "a=b".
      std::string path = format("%s/%s/data/%s", endpoint.uri_ref().c_str(),
                                config.account_id().c_str(), type);
      if (query && query[0]) path += std::string("?") + query;
      const char *scheme = s.conn.https ? "https" : "http";
      const char *host = text_or_empty(s.conn.host);
      // The remaining budget bounds this request.
      int32_t result = nvc_http_request(s.session, path.c_str(), lines.data(),
                                        static_cast<int32_t>(lines.size()), body, body_size,
                                        nullptr, 0, remaining, NVC_HTTP_POST, false);
      // No response: the status says EIO and no back-off is set.
      if (result < 0) {
        std::string text = format("Could not transport data to endpoint (%d) %s://%s:%hu%s", index,
                                  scheme, host, s.conn.port, path.c_str());
        set_status(status, 0, NVC_TRANSPORT_EIO, text);
        nvc_log_write(r, nvc_log_level::error, "NVC01609", 0, 0, "%s", text.c_str());
      } else {
        int32_t code = static_cast<int32_t>(nvc_http_get_response_code(s.session));
        set_status(status, code, NVC_TRANSPORT_OK, "");
        status->clear_details();
        // On success the session stays open for the next send, which starts at this endpoint.
        if (code >= 200 && code <= 299) {
          nvc_log_write(r, nvc_log_level::trace, "NVC01610", 0, 0,
                        "Successfully sent data to (%d) %s://%s:%hu%s", index, scheme, host,
                        s.conn.port, path.c_str());
          s.last_good_endpoint = i;
          sent = true;
          break;
        }
        // The back-off is the smallest of Retry-After, the cap and INT32_MAX: a Retry-After of
        // 1200000 ms with a cap of 900000 gives 900000.
        s.last_failure_time = static_cast<int64_t>(time(nullptr));
        s.backoff_ms = static_cast<int32_t>(
            std::min<uint32_t>(nvc_http_get_retry_after(s.session),
                               std::min<uint32_t>(backoff_cap_ms, 2147483647U)));
        // Details keep at most 1000 bytes of the body, and only when that many were read;
        // otherwise they stay as cleared above.
        int32_t unread = nvc_http_get_remaining(s.session);
        if (unread > 0) {
          int32_t wanted = std::min<int32_t>(unread, static_cast<int32_t>(details_max));
          std::string start_of_body(static_cast<size_t>(wanted), '\0');
          int32_t got = nvc_http_recv(s.session, reinterpret_cast<uint8_t *>(&start_of_body[0]),
                                      wanted);
          if (got >= wanted) status->set_details(start_of_body);
        }
        nvc_log_write(r, nvc_log_level::error, "NVC01611", 0, 0,
                      "Received %d response transporting to endpoint (%d) %s://%s:%hu%s: %s", code,
                      index, scheme, host, s.conn.port, path.c_str(), status->details().c_str());
      }
    }
    // Any failure closes the session, so the next endpoint gets one of its own.
    if (s.session) {
      nvc_http_close(s.session);
      s.session = nullptr;
    }
    // The walk restarts at 0 once after leaving a nonzero start endpoint.
    if (s.last_good_endpoint != 0) {
      s.last_good_endpoint = 0;
      i = 0;
    } else {
      ++i;
    }
  }
  // Keeps a moderate buffer for reuse while giving back memory after a large body.
  if (s.output.len > release_size) nvc_buffer_free(&s.output);
  return sent;
}

bool nvc_transport_send_within(const void *data, int32_t size, const char *data_type,
                               const char *content_type, uint32_t budget_ms,
                               transport::status *status) {
  // 30 s to connect, 10 retries and a back-off capped at 900 s, with the type checked.
  return nvc_transport_send_ex(data, size, data_type, true, content_type, nullptr, 0, nullptr,
                               nvc_config_get_compression_level(), 30000, budget_ms, 10, 900000,
                               status);
}

bool nvc_transport_send(const void *data, int32_t size, const char *data_type,
                        const char *content_type, transport::status *status) {
  // 120 s budget.
  return nvc_transport_send_within(data, size, data_type, content_type, 120000, status);
}

bool nvc_transport_get_control_params(const char **account_id, int32_t *header_count,
                                      const char *const **header_lines) {
  nvc_system_global_guard lock;
  // False when no configuration can be loaded; the outputs are then left unset.
  if (!update_transport_config()) return false;
  nvc_transport_state &s = state();
  *account_id = s.config.config().account_id().c_str();
  *header_count = static_cast<int32_t>(s.header_lines.size());
  *header_lines = s.header_lines.empty() ? nullptr : s.header_lines.data();
  return true;
}

void nvc_transport_print_config() {
  nvc_system_global_guard lock;
  if (!update_transport_config()) return;
  nvc_transport_state &s = state();
  const transport_config::config &config = s.config.config();
  printf("\n*** transport config ***\n\n");
  printf("account_id = %s\n", config.account_id().c_str());
  if (config.has_request_headers()) {
    int n = 0;
    for (const nvc_dict::elem &elem : config.request_headers().elem())
      printf("headers_%d = %s: %s\n", n++, elem.key().c_str(),
             text_or_empty(nvc_dict_elem_get_str(&elem)));
  }
  // Endpoints without their own host are shown with the controller's connection settings.
  nvc_http_conn controller{};
  nvc_config_init_http_conn(&controller);
  int n = 0;
  for (const transport::uri &endpoint : config.endpoints()) {
    const char *scheme;
    const char *host;
    uint32_t port;
    if (is_direct(endpoint)) {
      scheme = endpoint.schema() == transport::https ? "https" : "http";
      host = endpoint.host().c_str();
      port = endpoint.port();
    } else {
      scheme = controller.https ? "https" : "http";
      // The controller's URL host is preferred over its host.
      host = text_or_empty(controller.url_host ? controller.url_host : controller.host);
      port = endpoint.port() != 0 ? endpoint.port() : controller.port;
    }
    // The port is left out when it is 0.
    char port_text[16] = "";
    if (port != 0)
      snprintf(port_text, sizeof(port_text), ":%hu", static_cast<unsigned short>(port));
    printf("endpoints_%d = %s://%s%s%s\n", n++, scheme, host, port_text,
           endpoint.uri_ref().c_str());
  }
  printf("enabled_types = ");
  for (int i = 0; i < config.enabled_types_size(); ++i)
    printf("%s%s", i ? "," : "", config.enabled_types(i).c_str());
  printf("\n");
  printf("version = %s\n", s.config.config_version().c_str());
  fflush(stdout);
}
