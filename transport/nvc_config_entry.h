// The library's wrappers over the settings-entry store: entries of the root
// directories (loaded from the first that holds them, stored to the first,
// removed from all) and of the share directory, and protobuf messages
// stored as binary root entries.
#pragma once

#include <google/protobuf/message_lite.h>
#include <stdint.h>

#include "runtime/zrt_config.h"

// Length of the loaded bytes, or -1. The bytes stay valid until the next load.
int32_t nvc_config_load_binary_entry(const char *name, const uint8_t **out_data);
const char *nvc_config_load_string_entry(const char *name);
bool nvc_config_store_binary_entry(const char *name, const void *data, int32_t size);
bool nvc_config_store_string_entry(const char *name, const char *text);

int32_t nvc_config_load_shared_binary_entry(const char *name, const uint8_t **out_data);
const char *nvc_config_load_shared_string_entry(const char *name);
bool nvc_config_store_shared_string_entry(const char *name, const char *text);
bool nvc_config_store_shared_binary_entry(const char *name, const void *data, int32_t size);

// Serialises message into a binary root entry. Secrets pass
// ZRT_CONFIG_MODE_OWNER_ONLY, so the files are never readable by others,
// not even for a moment. With encrypt the entry holds a CMS envelope to the
// host certificate (runtime/nvc_cms.h) instead of the plain bytes.
bool nvc_config_store_structured_entry(const char *name,
                                       const google::protobuf::MessageLite &message,
                                       uint32_t mode = ZRT_CONFIG_MODE_DEFAULT,
                                       bool encrypt = false);
// Parses a binary root entry into message; a missing entry fails silently.
// With decrypt the entry is opened with the host key first.
bool nvc_config_load_structured_entry(const char *name, google::protobuf::MessageLite *message,
                                      bool decrypt = false);

bool nvc_config_remove_entry(const char *name);
bool nvc_config_remove_shared_entry(const char *name);
// The data-file path of the entry in the first root directory; the caller frees it.
char *nvc_config_get_entry_path(const char *name);
