// Normalisation and merge of dicts with 1000 elems, the largest shape the
// container metadata reaches on a busy host.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "runtime/nvc_dict.h"

namespace {

constexpr int kElems = 1000;

// Keys in random order with some repeats, each value a small nested dict
// and list so that the nested levels are normalised too.
nvc_dict::dict make_dict(uint32_t seed) {
  std::mt19937 random(seed);
  nvc_dict::dict dict;
  for (int n = 0; n < kElems; ++n) {
    std::string key = "key-" + std::to_string(random() % (kElems * 9 / 10));
    switch (n % 4) {
      case 0:
        nvc_dict_add_int(&dict, key.c_str(), static_cast<int32_t>(random()));
        break;
      case 1:
        nvc_dict_add_str(&dict, key.c_str(), std::to_string(random()).c_str());
        break;
      case 2: {
        nvc_dict::list *list = nvc_dict_add_list(&dict, key.c_str());
        for (int k = 0; k < 4; ++k) nvc_dict_list_append_str(list, std::to_string(random() % 8).c_str());
        break;
      }
      default: {
        nvc_dict::dict *inner = nvc_dict_add_dict(&dict, key.c_str());
        nvc_dict_add_int(inner, "b", 2);
        nvc_dict_add_int(inner, "a", 1);
        break;
      }
    }
  }
  return dict;
}

void BM_Normalize(benchmark::State &state) {
  const nvc_dict::dict input = make_dict(1);
  for (auto _ : state) {
    state.PauseTiming();
    nvc_dict::dict dict = input;
    state.ResumeTiming();
    nvc_dict_normalize(&dict, 3, 3, 3);
    benchmark::DoNotOptimize(dict.elem_size());
  }
  state.SetItemsProcessed(state.iterations() * kElems);
}
BENCHMARK(BM_Normalize);

void BM_Merge(benchmark::State &state) {
  const bool sorted = state.range(0) != 0;
  nvc_dict::dict ours = make_dict(2), theirs = make_dict(3);
  if (sorted) {
    nvc_dict_normalize(&ours, 3, 0, 0);
    nvc_dict_normalize(&theirs, 3, 0, 0);
  }
  for (auto _ : state) {
    state.PauseTiming();
    nvc_dict::dict dict = ours;
    state.ResumeTiming();
    nvc_dict_merge(&dict, &theirs, sorted);
    benchmark::DoNotOptimize(dict.elem_size());
  }
  state.SetItemsProcessed(state.iterations() * 2 * kElems);
}
BENCHMARK(BM_Merge)->Arg(0)->Arg(1);

}  // namespace
