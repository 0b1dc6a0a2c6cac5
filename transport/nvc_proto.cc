#include "transport/nvc_proto.h"

#include <google/protobuf/stubs/logging.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "transport/nvc_config.h"
#include "transport/nvc_packet.h"
#include "transport/nvc_socket_request.h"
#include "transport/nvc_transport.h"

namespace {

const int32_t max_int32 = 2147483647;

nvc_proto_state &state() {
  // Never destroyed: request handlers of other modules may still hold
  // messages that point into it while the process exits.
  static nvc_proto_state *instance = new nvc_proto_state();
  return *instance;
}

// Serialisation area of messages up to NVC_PROTO_BUFFER_SIZE bytes.
uint8_t work_area[NVC_PROTO_BUFFER_SIZE];

struct free_deleter {
  void operator()(void *block) const { free(block); }
};

const char *text_or_empty(const char *text) { return text ? text : ""; }

// libprotobuf writes its own diagnostics to standard error unless told
// otherwise; they belong in the agent's log like everything else.
void protobuf_log_handler(google::protobuf::LogLevel level, const char *filename, int line,
                          const std::string &message) {
  int32_t agent_level = nvc_log_level::info;
  switch (level) {
    case google::protobuf::LOGLEVEL_WARNING:
      agent_level = nvc_log_level::warning;
      break;
    case google::protobuf::LOGLEVEL_ERROR:
      agent_level = nvc_log_level::error;
      break;
    case google::protobuf::LOGLEVEL_FATAL:
      agent_level = nvc_log_level::critical;
      break;
    default:
      break;
  }
  nvc_log_write("protobuf", agent_level, "NVC01227", 0, 0, "%s (%s:%d)", message.c_str(),
                text_or_empty(filename), line);
}

struct static_init {
  static_init() { nvc_proto_static_init(); }
} static_init_instance;

bool append_send_data(const void *bytes, int32_t size) {
  if (size < 0) {
    nvc_log_write("append_send_data", nvc_log_level::error, "NVC01210", 0, 0,
                  "Invalid data size (%d)", size);
    return false;
  }
  nvc_proto_state &s = state();
  // Wraps like the 32-bit count it is; it only feeds a log line.
  s.payload_bytes =
      static_cast<int32_t>(static_cast<uint32_t>(s.payload_bytes) + static_cast<uint32_t>(size));
  nvc_compress_data(s.compressor, bytes, size, NVC_COMPRESS_NO_FLUSH, &s.send_buffer);
  return true;
}

// size is the message's serialised size, computed by the caller just before
// (so the message's cached sizes are current).
bool append_message(const google::protobuf::MessageLite &message, size_t size) {
  if (size > static_cast<size_t>(max_int32)) {
    nvc_log_write("append_message", nvc_log_level::error, "NVC01211", 0, 0,
                  "Invalid message size (%d)", static_cast<int32_t>(size));
    return false;
  }
  if (size <= sizeof(work_area)) {
    message.SerializeWithCachedSizesToArray(work_area);
    return append_send_data(work_area, static_cast<int32_t>(size));
  }
  std::unique_ptr<uint8_t, free_deleter> area(static_cast<uint8_t *>(nvc_mem_alloc(size)));
  message.SerializeWithCachedSizesToArray(area.get());
  return append_send_data(area.get(), static_cast<int32_t>(size));
}

bool append_section_header(const char *name, int64_t size, bool has_size) {
  nvc_proto_state &s = state();
  s.section.Clear();
  s.section.set_name(text_or_empty(name));
  if (has_size) {
    if (size < 0 || size > max_int32) {
      nvc_log_write("append_section_header", nvc_log_level::error, "NVC01212", 0, 0,
                    "Invalid section data size (%d)", static_cast<int32_t>(size));
      return false;
    }
    s.section.set_size(static_cast<uint32_t>(size));
  }
  size_t length = s.section.ByteSizeLong();
  uint8_t prefix[4];
  nvc_packet_make_section_prefix(static_cast<uint32_t>(length), prefix);
  return append_send_data(prefix, sizeof(prefix)) && append_message(s.section, length);
}

const char *current_request_name() {
  const nvc_proto::header &incoming = state().incoming;
  return incoming.has_request() ? incoming.request().name().c_str() : "";
}

bool valid_protocol_error_code(int32_t code) {
  switch (code) {
    case nvc_proto::PROTOCOL_BAD_REQUEST:
    case nvc_proto::PROTOCOL_NOT_FOUND:
    case nvc_proto::PROTOCOL_LENGTH_REQUIRED:
    case nvc_proto::PROTOCOL_INTERNAL_ERROR:
    case nvc_proto::PROTOCOL_BAD_GATEWAY:
    case nvc_proto::PROTOCOL_SERVICE_UNAVAILABLE:
      return true;
    default:
      return false;
  }
}

bool send_data(nvc_socket_session *session, const char *path, const char *const *header_lines,
               int32_t count, uint32_t timeout_ms) {
  nvc_buffer &body = state().send_buffer;
  int result = nvc_socket_send_data(session, path, header_lines, count, body.data,
                                    static_cast<int32_t>(body.len), timeout_ms);
  // One large packet must not keep its memory for the life of the process.
  if (body.len > NVC_PROTO_RELEASE_SIZE) nvc_buffer_free(&body);
  if (result < 0) {
    nvc_log_write("send_data", nvc_log_level::error, "NVC01205", 0, 0,
                  "Could not send protocol packet data");
    return false;
  }
  return true;
}

}  // namespace

const nvc_proto_state *nvc_proto_get_state() { return &state(); }

void nvc_proto_static_init() {
  state();
  google::protobuf::SetLogHandler(protobuf_log_handler);
}

bool nvc_proto_init(const nvc_config_settings *settings) {
  if (!nvc_socket_init()) return false;
  nvc_proto_state &s = state();
  s.instance_id = text_or_empty(settings ? settings->instance_id : nullptr);
  nvc_buffer_free(&s.send_buffer);
  nvc_buffer_free(&s.receive_buffer);
  nvc_buffer_init(&s.send_buffer, NVC_PROTO_BUFFER_SIZE);
  nvc_buffer_init(&s.receive_buffer, NVC_PROTO_BUFFER_SIZE);
  return true;
}

void nvc_proto_cleanup() {
  nvc_proto_state &s = state();
  nvc_buffer_free(&s.send_buffer);
  nvc_buffer_free(&s.receive_buffer);
  nvc_compress_free(&s.compressor);
}

nvc_proto::response *nvc_proto_make_response_header(const char *request_name) {
  nvc_proto_state &s = state();
  // Copied first: the name may point into the incoming header.
  std::string name = request_name ? request_name : current_request_name();
  s.outgoing.Clear();
  nvc_proto::response *response = s.outgoing.mutable_response();
  response->set_request_name(name);
  if (!s.instance_id.empty()) response->set_instance_id(s.instance_id);
  return response;
}

bool nvc_proto_make_ok_response(const google::protobuf::MessageLite *payload,
                                const char *request_name) {
  nvc_proto::response *response = nvc_proto_make_response_header(request_name);
  response->set_status(nvc_proto::RESPONSE_OK);
  size_t size = payload ? payload->ByteSizeLong() : 0;
  response->set_size(static_cast<uint32_t>(size));
  return nvc_proto_start_packet(payload);
}

bool nvc_proto_make_empty_ok_response() { return nvc_proto_make_ok_response(nullptr, nullptr); }

bool nvc_proto_make_error_response(const google::protobuf::MessageLite &error) {
  nvc_proto::response *response = nvc_proto_make_response_header(nullptr);
  response->set_status(nvc_proto::RESPONSE_ERROR);
  response->set_size(static_cast<uint32_t>(error.ByteSizeLong()));
  return nvc_proto_start_packet(&error);
}

bool nvc_proto_make_protocol_error_response(int32_t code, const char *details) {
  if (!valid_protocol_error_code(code) || !details) {
    nvc_system_fatal(0, "nvc_proto_make_protocol_error_response: invalid protocol error %d (%s)",
                     code, details ? "with details" : "without details");
    abort();
  }
  nvc_proto::response *response = nvc_proto_make_response_header(nullptr);
  response->set_status(nvc_proto::RESPONSE_PROTOCOL_ERROR);
  response->set_protocol_error_code(static_cast<nvc_proto::protocol_error_code>(code));
  response->set_protocol_error_details(details);
  return nvc_proto_start_packet(nullptr);
}

bool nvc_proto_make_message(const char *name, const google::protobuf::MessageLite *payload) {
  nvc_proto_state &s = state();
  s.outgoing.Clear();
  nvc_proto::message *message = s.outgoing.mutable_message();
  message->set_name(text_or_empty(name));
  if (!s.instance_id.empty()) message->set_instance_id(s.instance_id);
  message->set_size(static_cast<uint32_t>(payload ? payload->ByteSizeLong() : 0));
  return nvc_proto_start_packet(payload);
}

bool nvc_proto_start_packet(const google::protobuf::MessageLite *payload) {
  nvc_proto_state &s = state();
  nvc_buffer_clear(&s.send_buffer);
  s.payload_bytes = 0;
  nvc_compress_reset(&s.compressor, nvc_config_get_compression_level());

  // Sized here rather than trusted from the caller, so a payload changed
  // after its size was taken cannot be written with stale cached sizes.
  size_t payload_size = payload ? payload->ByteSizeLong() : 0;
  size_t header_size = s.outgoing.ByteSizeLong();
  uint8_t preamble[NVC_PACKET_PREAMBLE_SIZE];
  nvc_packet_make_preamble(static_cast<uint32_t>(header_size), preamble);
  if (!append_send_data(preamble, sizeof(preamble))) return false;
  if (!append_message(s.outgoing, header_size)) return false;
  return !payload || append_message(*payload, payload_size);
}

bool nvc_proto_append_section(const char *name, const google::protobuf::MessageLite &message) {
  size_t size = message.ByteSizeLong();
  return append_section_header(name, static_cast<int64_t>(size), true) &&
         append_message(message, size);
}

bool nvc_proto_append_raw_section(const char *name, const void *bytes, int32_t size) {
  if (!append_section_header(name, size, bytes != nullptr)) return false;
  return !bytes || append_send_data(bytes, size);
}

bool nvc_proto_send_packet(nvc_socket_session *session, uint32_t timeout_ms) {
  const char *r = "nvc_proto_send_packet";
  nvc_proto_state &s = state();
  nvc_compress_finish(s.compressor, &s.send_buffer);
  uint64_t length = s.send_buffer.len;
  if (length > NVC_PACKET_MAX_BODY) {
    nvc_log_write(r, nvc_log_level::error, "NVC01213", 0, 0, "Invalid packet data size (%llu)",
                  static_cast<unsigned long long>(length));
    nvc_buffer_free(&s.send_buffer);
    return false;
  }
  nvc_log_write(r, nvc_log_level::debug, "NVC01207", 0, 0,
                "Total size of payload: %d (compressed: %llu, ratio: %.1f)", s.payload_bytes,
                static_cast<unsigned long long>(length),
                length ? static_cast<double>(s.payload_bytes) / static_cast<double>(length) : 0.0);
  if (nvc_socket_send_header(session, nullptr, 0, static_cast<int32_t>(length),
                             nvc_compress_encoding(s.compressor)) < 0) {
    nvc_log_write(r, nvc_log_level::error, "NVC01204", 0, 0,
                  "Could not send protocol packet header");
    return false;
  }
  if (!nvc_config_control_via_transport()) return send_data(session, nullptr, nullptr, 0, timeout_ms);

  const char *account_id = nullptr;
  int32_t count = 0;
  const char *const *lines = nullptr;
  if (!nvc_transport_get_control_params(&account_id, &count, &lines)) {
    nvc_log_write(r, nvc_log_level::error, "NVC01226", 0, 0,
                  "Could not get transport config for control channel");
    return false;
  }
  char path[256];
  snprintf(path, sizeof(path), "/%s/%s/%s/%s/%s/%s",
           text_or_empty(nvc_config_get_product_word()),
           text_or_empty(nvc_config_get_product_subword()), text_or_empty(account_id),
           text_or_empty(nvc_config_get_product()), text_or_empty(nvc_config_get_kind_name()),
           text_or_empty(nvc_config_get_instance_id()));
  return send_data(session, path, lines, count, timeout_ms);
}

const nvc_proto::header *nvc_proto_receive_packet(nvc_socket_session *session,
                                                  const uint8_t **payload) {
  nvc_proto_state &s = state();
  uint64_t announced = nvc_socket_get_received_size(session);
  if (announced == 0) return nullptr;
  int32_t wanted = announced > static_cast<uint64_t>(max_int32) ? max_int32
                                                                 : static_cast<int32_t>(announced);
  nvc_buffer_clear(&s.receive_buffer);
  nvc_buffer_extend(&s.receive_buffer, static_cast<uint64_t>(wanted));
  int32_t got = nvc_socket_recv_data(session, s.receive_buffer.data, wanted);
  if (got < 0) return nullptr;
  // Only what actually arrived is ever looked at.
  s.receive_buffer.len = static_cast<uint64_t>(got);

  nvc_packet_view view;
  if (nvc_packet_parse(s.receive_buffer.data, s.receive_buffer.len, &s.incoming, &view) !=
      NVC_PACKET_OK) {
    nvc_log_write("receive_packet", nvc_log_level::error, "NVC01209", 0, 0,
                  "Received an ill-formed protocol message (%d bytes)", got);
    return nullptr;
  }
  if (payload) *payload = view.payload;
  return &s.incoming;
}

void nvc_proto_trim_receive_buffer() {
  nvc_buffer &buffer = state().receive_buffer;
  if (buffer.len > NVC_PROTO_RELEASE_SIZE) nvc_buffer_free(&buffer);
}
