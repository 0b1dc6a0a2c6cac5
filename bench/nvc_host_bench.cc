// Host metadata: one standalone collection of this machine, and the checksum
// and serialisation of a description with 500 keys, the size a host with
// many containers and addresses reaches.
#include <benchmark/benchmark.h>

#include <string>

#include "lifecycle/nvc_host.h"
#include "runtime/nvc_dict.h"
#include "transport/nvc_config.h"

namespace {

// Times one real standalone metadata collection of this machine, plus serialisation and checksum
// of a synthetic description with kEntries keys. make_metadata builds that description before the
// timed loop, and each loop repeats a single operation on it.
constexpr int kEntries = 500;

// Address lists, texts and integers in the proportions of a real description.
host_metadata::metadata make_metadata() {
  host_metadata::metadata m;
  m.set_host_uuid("2F1A7C3E-0000-4000-8000-00000000000A");
  nvc_dict::dict *data = m.mutable_data();
  for (int n = 0; n < kEntries; ++n) {
    std::string key = "key_" + std::to_string(n);
    // Keys cycle through text, integer and address list, so the 500 keys give 167 texts, 167
    // integers and 166 lists.
    switch (n % 3) {
      case 0:
        nvc_dict_add_str(data, key.c_str(), ("value text " + std::to_string(n * 7919)).c_str());
        break;
      case 1:
        nvc_dict_add_int(data, key.c_str(), n * 131);
        break;
      default: {
        nvc_dict::list *list = nvc_dict_add_list(data, key.c_str());
        for (int k = 0; k < 3; ++k)
          nvc_dict_list_append_str(list, ("10.0." + std::to_string(n % 256) + "." +
                                          std::to_string(k)).c_str());
        break;
      }
    }
  }
  return m;
}

void BM_StandaloneCollection(benchmark::State &state) {
  nvc_config_settings *settings = nvc_config_get_settings();
  // The global settings are copied here and restored after the loop, so the standalone profile
  // does not carry over into later benchmarks.
  nvc_config_settings saved = *settings;
  nvc_config_settings_defaults(settings);
  settings->product = "unified";
  settings->kind = NVC_KIND_AGENT;
  settings->host_type = NVC_HOST_TYPE_STANDALONE;
  for (auto _ : state) {
    if (!nvc_host_fetch_metadata()) state.SkipWithError("collection failed");
  }
  *settings = saved;
}
BENCHMARK(BM_StandaloneCollection);

void BM_Serialise500(benchmark::State &state) {
  const host_metadata::metadata m = make_metadata();
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    m.SerializePartialToString(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  // The byte count comes from the last serialisation, and it is the same on every pass because m
  // never changes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Serialise500);

void BM_Checksum500(benchmark::State &state) {
  const host_metadata::metadata m = make_metadata();
  uint8_t digest[20];
  for (auto _ : state) {
    nvc_host_metadata_checksum(m, digest);
    benchmark::DoNotOptimize(digest);
  }
  // This counts keys rather than bytes, 500 per checksum.
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Checksum500);

}  // namespace
