// Any received body must be taken or refused without a read outside it, and
// a body that is taken must hold its header and payload inside it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "transport/nvc_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly the received size, so that a read past it is caught.
  std::unique_ptr<uint8_t[]> body(new uint8_t[size]);
  if (size) memcpy(body.get(), data, size);
  nvc_proto::header header;
  nvc_packet_view view;
  nvc_packet_parse_result result = nvc_packet_parse(body.get(), size, &header, &view);
  if ((size < NVC_PACKET_PREAMBLE_SIZE) != (result == NVC_PACKET_SHORT)) abort();
  if (result != NVC_PACKET_OK) {
    if (view.payload || header.has_request() || header.has_message()) abort();
    return 0;
  }
  const uint8_t *end = body.get() + size;
  if (view.payload != body.get() + NVC_PACKET_PREAMBLE_SIZE + view.header_len) abort();
  if (view.payload > end || view.payload_size > static_cast<size_t>(end - view.payload)) abort();
  if (!header.IsInitialized()) abort();
  if (header.has_request() && view.payload_size != header.request().size()) abort();
  return 0;
}
