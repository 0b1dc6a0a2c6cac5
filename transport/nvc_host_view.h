// The two host-metadata routines that the print-metadata command needs. They
// belong to the host discovery (lifecycle/nvc_host.cc), which defines them;
// the transport sees only this view so that its includes never reach up into
// the lifecycle.
#pragma once

// Collects the description and refreshes the process's cache; false for
// kinds other than agent and remote and when the collection fails.
bool nvc_host_fetch_metadata();

// The cached metadata in protobuf text form on standard output.
void nvc_host_print_metadata();
