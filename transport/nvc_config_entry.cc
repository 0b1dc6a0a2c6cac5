/*
 * Forwards each settings-entry load, store and remove to the zrt_config store, and adds only a
 * refusal of negative sizes before the binary stores. The structured pair turns a protobuf message
 * into bytes, can seal them in a CMS envelope through nvc_crypt_encode_bin, and writes them as a
 * binary entry under nvc_config_get_root_dir(). Loading reverses this: it opens the envelope first
 * when asked, then parses partially and checks the required fields. A serialised message or
 * envelope larger than INT32_MAX bytes ends the process, because entry sizes are int32_t.
 */
#include "transport/nvc_config_entry.h"

#include <stdlib.h>

#include <limits>
#include <memory>
#include <string>

#include <openssl/buffer.h>
#include <openssl/crypto.h>

#include "runtime/nvc_cms.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "transport/nvc_config.h"

int32_t nvc_config_load_binary_entry(const char *name, const uint8_t **out_data) {
  return zrt_config_load_binary_entry(name, out_data);
}

const char *nvc_config_load_string_entry(const char *name) {
  return zrt_config_load_string_entry(name);
}

bool nvc_config_store_binary_entry(const char *name, const void *data, int32_t size) {
  // A negative size is logged and refused here rather than handed to the store; a size of zero
  // passes through.
  if (size < 0) {
    nvc_log_write("nvc_config_store_binary_entry", nvc_log_level::error, "NVC00107", 0, 0,
                  "Invalid data size (%d)", size);
    return false;
  }
  return zrt_config_store_binary_entry(name, data, size);
}

bool nvc_config_store_string_entry(const char *name, const char *text) {
  return zrt_config_store_string_entry(name, text);
}

int32_t nvc_config_load_shared_binary_entry(const char *name, const uint8_t **out_data) {
  return zrt_config_load_shared_binary_entry(name, out_data);
}

const char *nvc_config_load_shared_string_entry(const char *name) {
  return zrt_config_load_shared_string_entry(name);
}

bool nvc_config_store_shared_string_entry(const char *name, const char *text) {
  return zrt_config_store_shared_string_entry(name, text);
}

bool nvc_config_store_shared_binary_entry(const char *name, const void *data, int32_t size) {
  if (size < 0) {
    nvc_log_write("nvc_config_store_shared_binary_entry", nvc_log_level::error, "NVC00112", 0, 0,
                  "Invalid data size (%d)", size);
    return false;
  }
  return zrt_config_store_shared_binary_entry(name, data, size);
}

namespace {

// The protobuf runtime cannot serialize past 2 GiB, and neither can an entry hold more.
[[noreturn]] void fail_oversized_entry(const google::protobuf::MessageLite &message, size_t size,
                                       const char *name) {
  // The abort after nvc_system_fatal keeps the [[noreturn]] promise even if the fatal handler ever
  // returns.
  nvc_system_fatal(0, "Cannot serialize message of type \"%s\" (%zu bytes) into entry %s",
                   message.GetTypeName().c_str(), size, name);
  abort();
}

// Deleter that lets unique_ptr release the buffers from nvc_crypt_encode_bin and
// nvc_crypt_decode_bin through nvc_crypt_buffer_free on every return path.
struct crypt_buffer_free {
  void operator()(BUF_MEM *buffer) const { nvc_crypt_buffer_free(buffer); }
};
using crypt_buffer_ptr = std::unique_ptr<BUF_MEM, crypt_buffer_free>;

}  // namespace

bool nvc_config_store_structured_entry(const char *name,
                                       const google::protobuf::MessageLite &message,
                                       uint32_t mode, bool encrypt) {
  // INT32_MAX, because the store takes an int32_t size; it is checked before each
  // static_cast<int32_t> below, so those casts never wrap.
  const size_t kMaxEntry = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  size_t size = message.ByteSizeLong();
  if (size > kMaxEntry) fail_oversized_entry(message, size, name);
  std::string bytes;
  // The string is sized first. SerializeWithCachedSizesToArray then writes exactly the byte count
  // that the ByteSizeLong call above computed and cached, so that call must stay before it.
  bytes.resize(size);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t *>(&bytes[0]));
  if (!encrypt) {
    return zrt_config_store_entry_to(nvc_config_get_root_dir(), name, bytes.data(),
                                     static_cast<int32_t>(size), 1, mode);
  }
  // envelope is null when encoding fails. It is checked only after the cleanse, so the plaintext
  // is wiped on both outcomes.
  crypt_buffer_ptr envelope(nvc_crypt_encode_bin(bytes.data(), size));
  // Whatever was worth encrypting must not linger in freed memory.
  OPENSSL_cleanse(&bytes[0], bytes.size());
  if (!envelope) return false;
  size_t length = 0;
  const uint8_t *data = nvc_crypt_buffer_data(envelope.get(), &length);
  // The envelope is larger than the plaintext it wraps, so it needs its own size check even though
  // the plaintext passed.
  if (length > kMaxEntry) fail_oversized_entry(message, length, name);
  return zrt_config_store_entry_to(nvc_config_get_root_dir(), name, data,
                                   static_cast<int32_t>(length), 1, mode);
}

bool nvc_config_load_structured_entry(const char *name, google::protobuf::MessageLite *message,
                                      bool decrypt) {
  const uint8_t *data = nullptr;
  // A negative length means the entry could not be loaded; false is returned without a log line.
  int32_t length = zrt_config_load_binary_entry(name, &data);
  if (length < 0) return false;
  crypt_buffer_ptr plain;
  if (decrypt) {
    // plain owns the decrypted bytes and data points into them, so plain has to live until the
    // parse below has finished.
    plain.reset(nvc_crypt_decode_bin(data, static_cast<size_t>(length)));
    size_t plain_length = 0;
    data = nvc_crypt_buffer_data(plain.get(), &plain_length);
    // Never longer than the envelope it came out of.
    length = static_cast<int32_t>(plain_length);
  }
  // Checked here so that the runtime does not log the missing fields as well.
  if ((decrypt && !plain) || !message->ParsePartialFromArray(data, length) ||
      !message->IsInitialized()) {
    // A failed decode, a failed parse and missing required fields all end here with the one
    // NVC00121 error.
    nvc_log_write("nvc_config_load_structured_entry", nvc_log_level::error, "NVC00121", 0, 0,
                  "Failed to parse structured config entry %s", name);
    return false;
  }
  return true;
}

bool nvc_config_remove_entry(const char *name) { return zrt_config_remove_entry(name); }

bool nvc_config_remove_shared_entry(const char *name) {
  return zrt_config_remove_shared_entry(name);
}

char *nvc_config_get_entry_path(const char *name) { return zrt_config_get_entry_path(name); }
