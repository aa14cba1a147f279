// What metrics cost: the recordings one remote request makes (with the clock reads that time
// it), on one thread and on two threads updating the same series, and one scrape of a
// configuration with 20 models and 5 profiles.
#include "config/config.hpp"
#include "server/metrics.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using quillmar::server::Decision;
using quillmar::server::Metrics;
using quillmar::server::MetricsRoute;
using quillmar::server::Side;
using Clock = std::chrono::steady_clock;

quillmar::config::Config team_config() {
  quillmar::config::Config config;
  quillmar::config::UpstreamConfig upstream{"main", "http://main.example/v1", std::nullopt, std::nullopt, {}};
  for (int i = 0; i < 20; ++i) upstream.models.push_back("model-" + std::to_string(i));
  config.upstreams.push_back(upstream);
  for (int i = 0; i < 5; ++i) config.api_key_profiles.push_back({"profile-" + std::to_string(i), "k", {}, false});
  return config;
}

Metrics& shared_metrics() {
  static Metrics metrics(team_config());
  return metrics;
}

// A whole remote answer: arrival, head, body, tokens, the request's own time and its count.
void BM_MetricsPerRequest(benchmark::State& state) {
  Metrics& metrics = shared_metrics();
  const std::string model = "model-7";
  const std::string profile = "profile-3";
  for (auto _ : state) {
    const auto arrived = Clock::now();
    const auto sent = Clock::now();
    const auto head = Clock::now();
    metrics.observe_first_byte(Side::remote, head - sent);
    const auto done = Clock::now();
    metrics.observe_upstream_total(Side::remote, done - sent);
    metrics.record_tokens(Side::remote, model, std::string_view(profile), 1200, 80);
    metrics.record_request(MetricsRoute::chat, Decision::remote, 200);
    metrics.observe_own_time(MetricsRoute::chat, Clock::now() - arrived - (done - sent));
  }
}
BENCHMARK(BM_MetricsPerRequest)->Threads(1)->Threads(2);

void BM_MetricsScrape(benchmark::State& state) {
  Metrics& metrics = shared_metrics();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = metrics.exposition();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsScrape)->Unit(benchmark::kMicrosecond);

}  // namespace
