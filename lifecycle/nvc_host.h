// Host metadata: the description of this host that a program of kind agent
// or remote reports (OS, host type, cloud identity, addresses, host names,
// memory, processors, containers and the registration's host uuid). One
// cached host_metadata::metadata per process, guarded by
// nvc_system_global_mutex, collected again when marked dirty or older than
// NVC_HOST_METADATA_PERIOD, and handed out with the mutex held.
#pragma once

#include <stdint.h>

#include "proto/host_metadata.pb.h"

// Seconds for which a collection stays fresh.
#define NVC_HOST_METADATA_PERIOD 300
// Data type of the master's publication on the direct transport.
#define NVC_HOST_METADATA_DATA_TYPE "hostmeta"
// Content type of serialised metadata.
#define NVC_HOST_METADATA_CONTENT_TYPE "norvane.com/protobuf"

// Puts the process-wide cache in its start state (empty and dirty); runs
// before main, and a later call starts afresh.
void nvc_host_static_init();

// Collects the description and refreshes the cache. False for kinds other
// than agent and remote and when the collection fails or a shutdown request
// ends it; the cache is then left as it was. A collection whose containers
// could not all be collected still refreshes the cache with what it found,
// but the metadata stays dirty.
bool nvc_host_fetch_metadata();

// The cached metadata, collected first when stale, returned with the global
// mutex held: read, copy or serialise it, then call nvc_host_release_metadata.
// Null (mutex not held) for kinds other than agent and remote and until a
// collection has succeeded; a failed refresh hands out the previous one.
// After a failed or incomplete collection the next one waits a minute, each
// later one twice as long as the one before, up to an hour, or until the
// metadata is marked dirty; meanwhile the cached metadata is handed out.
host_metadata::metadata *nvc_host_acquire_metadata();
void nvc_host_release_metadata();

// Dirty, or more than NVC_HOST_METADATA_PERIOD seconds past the last
// successful collection.
bool nvc_host_metadata_is_stale();
// Something the description depends on changed: it is collected again at
// its next use, also when a failed collection is still waiting.
void nvc_host_mark_metadata_dirty();
// Dirty as well, but for a mark that tells nothing new about what a
// collection would find (a check-in made, a connection lost): a failed
// collection still waits its turn.
void nvc_host_mark_metadata_dirty_paced();

// The master's "hostmeta" publication of acquired metadata: sent when the
// transport configuration enables the type, at most once in one to three
// hours while its checksum stays the same; a try takes a few seconds at
// most. The outcome is kept in the metadata's transport_status; false when
// a send failed, and while the next try after a failure waits (a minute,
// doubling up to an hour, or until the transport configuration changes).
bool nvc_host_publish_metadata(host_metadata::metadata *metadata);

// The cached metadata in protobuf text form on standard output.
void nvc_host_print_metadata();

// SHA-1 of metadata serialised as it stands: over host_uuid and data when
// it holds nothing else, as when it is freshly collected. False when it
// cannot be serialised.
bool nvc_host_metadata_checksum(const host_metadata::metadata &metadata, uint8_t digest[20]);

// ---- test seam: the clock (Unix seconds) of the cache period and of the
// publication window; null restores time().
typedef int64_t (*nvc_host_clock_fn)();
void nvc_host_set_clock(nvc_host_clock_fn clock);
