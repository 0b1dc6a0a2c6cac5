// Containers and images from the docker command line: one listing, one
// inspection of all containers, one of all their images.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_buffer.h"

// Time limit of every docker command, in seconds: 30. Tests shorten it.
extern uint32_t nvc_docker_timeout_seconds;

// The next field of text (in place; NULL continues from cursor), NULL when
// none is left. A separator at the very end yields no empty last field.
char *nvc_container_split_field(char *text, char separator, char **cursor);

// The docker collection: adds "container_metadata" to data when docker
// lists a container, and container addresses to the host's eight lists.
// False when the collection is incomplete: a docker command did not run to
// its end (its time limit or output cap cut it short, a signal ended it),
// or a shutdown request came before the next command. A docker that is not
// there, or whose daemon is not, is no failure.
bool nvc_docker_get_local_metadata(nvc_dict::dict *data, nvc_buffer *public_v4,
                                   nvc_buffer *local_v4, nvc_buffer *public_v6,
                                   nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                                   nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                                   nvc_buffer *local_v6_net);

// The container inspection. Both argument lists begin with their three
// leading arguments; inspect_args holds the container ids after them and
// image_args receives each distinct image name.
void get_docker_containers_metadata(nvc_dict::dict *container_metadata,
                                    std::vector<std::string> *inspect_args,
                                    std::vector<std::string> *image_args, nvc_buffer *public_v4,
                                    nvc_buffer *local_v4, nvc_buffer *public_v6,
                                    nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                                    nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                                    nvc_buffer *local_v6_net);
