// The command line of both programs: command words, options, the usage
// texts, and the fixed start-up sequence that fills the settings record from
// the program descriptor, the command line and the stored settings entries.
#pragma once

#include <stdio.h>

#include "transport/nvc_config.h"

struct nvc_program_descriptor;

// Fills the process-wide settings record and configures the log writer.
// A refused option, version, help, ext-help and the one-shot commands end
// the process here. Returns the record, or null when the final checks fail.
// argv stays referenced: option values are not copied, and the values of
// --share-dir and --cust-uuid are changed in place. The descriptor must
// outlive the process's use of the settings.
nvc_config_settings *nvc_config_init(int argc, char **argv,
                                     const nvc_program_descriptor *descriptor);

// The usage text with the base name of program_path; extended adds the
// commands and options that the short text leaves out. Reads the display
// name and kind from the settings record.
void nvc_config_print_usage(FILE *stream, const char *program_path, bool extended);
