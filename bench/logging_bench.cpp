// Cost of log sites: disabled DEBUG events and INFO spans under the default filter (with
// proof that their arguments are never built), and enabled events to a discarding sink.
#include <atomic>
#include <vector>

#include <benchmark/benchmark.h>

#include "logging/logging.hpp"

namespace {

// Each benchmark installs its own filter, runs its log site in the timed loop and then publishes
// how many Key forms were built. That number comes from this counter, which debug_form raises on
// every call and report_forms reads and clears. Zero for the two disabled sites means that none of
// the 10,000 keys was formatted.
std::atomic<long> forms_built{0};

struct Key {
  int id;
};
void debug_form(logging::DebugOut& out, const Key& k) {
  forms_built.fetch_add(1, std::memory_order_relaxed);
  out.record("Key").field("id", k.id).finish();
}

const std::vector<Key>& keys() {
  // Built on the first call only; the benchmarks call keys() ahead of their loops, so building the
  // list is not timed.
  static const std::vector<Key> list = [] {
    std::vector<Key> v;
    for (int i = 0; i < 10'000; ++i) v.push_back({i});
    return v;
  }();
  return list;
}

void install(const char* filter) {
  logging::reinstall_for_testing({filter, true},
                                 [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
}

void report_forms(benchmark::State& state) {
  // exchange also resets the counter, so the next run does not inherit this one's count.
  state.counters["debug_forms_built"] = static_cast<double>(forms_built.exchange(0));
}

void BM_DisabledDebugEvent(benchmark::State& state) {
  install("error");
  const auto& list = keys();
  for (auto _ : state) {
    LOG_DEBUG("velmora", "Found SSH keys {}", logging::debug_string(list));
  }
  report_forms(state);
}
BENCHMARK(BM_DisabledDebugEvent);

void BM_DisabledSpanWithListField(benchmark::State& state) {
  install("error");
  const auto& list = keys();
  for (auto _ : state) {
    LOG_SPAN(span, logging::Level::info, "velmora", "load_ssh_keys",
             [&](logging::Fields& f) { f.field("ssh_keys", list); });
    // Makes the span count as used, so the compiler cannot drop it as dead.
    benchmark::DoNotOptimize(&span);
  }
  report_forms(state);
}
BENCHMARK(BM_DisabledSpanWithListField);

void BM_EnabledDebugEventInSpan(benchmark::State& state) {
  install("debug");
  // Opened once, after the filter is installed and before the loop, so the iterations time the
  // event and not the opening of the span.
  LOG_SPAN(span, logging::Level::info, "ostrel", "do_search");
  for (auto _ : state) {
    LOG_DEBUG("ostrel", "Found device {}", "cn=host-0001.example.org,ou=devices,dc=example,dc=org");
  }
  state.SetItemsProcessed(state.iterations());
  report_forms(state);
}
BENCHMARK(BM_EnabledDebugEventInSpan);

}  // namespace

BENCHMARK_MAIN();
