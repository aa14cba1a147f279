#include "server/metrics.hpp"

#include "config/config.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace quillmar::server {
namespace {

using std::chrono::nanoseconds;

config::Config fixture_config() {
  config::Config config;
  config.llm.model = "local-m";
  config.upstreams.push_back({"a", "http://a.example/v1", std::nullopt, std::nullopt, {"m1", "m2"}});
  config.api_key_profiles.push_back({"team", "k", {"a"}, false});
  return config;
}

// The value of one sample line, found by its exact series text ("name{labels}").
double sample(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  ADD_FAILURE() << "no sample " << series << " in:\n" << exposition;
  return -1;
}

TEST(Metrics, HistogramBucketsHoldObservationsUpToAndIncludingTheirBound) {
  Metrics metrics(fixture_config());
  metrics.observe_first_byte(Side::local, nanoseconds(5'000'000));      // exactly 0.005 s
  metrics.observe_first_byte(Side::local, nanoseconds(5'000'001));      // just above
  metrics.observe_first_byte(Side::local, nanoseconds(301'000'000'000));  // above the last bound
  metrics.observe_first_byte(Side::local, nanoseconds(-3));             // a clock step: counts as 0
  const std::string text = metrics.exposition();
  const std::string bucket = "quillmar_upstream_first_byte_seconds_bucket{side=\"local\",le=";
  EXPECT_EQ(sample(text, bucket + "\"0.005\"}"), 2);
  EXPECT_EQ(sample(text, bucket + "\"0.01\"}"), 3);
  EXPECT_EQ(sample(text, bucket + "\"300\"}"), 3);
  EXPECT_EQ(sample(text, bucket + "\"+Inf\"}"), 4);
  EXPECT_EQ(sample(text, "quillmar_upstream_first_byte_seconds_count{side=\"local\"}"), 4);
  EXPECT_DOUBLE_EQ(sample(text, "quillmar_upstream_first_byte_seconds_sum{side=\"local\"}"), 301.010000001);
  EXPECT_EQ(sample(text, "quillmar_upstream_first_byte_seconds_count{side=\"remote\"}"), 0);
}

TEST(Metrics, TokenLabelsComeFromTheConfigurationOnly) {
  Metrics metrics(fixture_config());
  // (side, model, profile) -> the series that counts it
  struct Case {
    Side side;
    std::string_view model;
    Profile profile;
    const char* series;
  };
  const Case cases[] = {
      {Side::remote, "m1", "team", R"(model="m1",profile="team",side="remote")"},
      {Side::remote, "m2", std::nullopt, R"(model="m2",profile="",side="remote")"},
      {Side::remote, "gpt-unlisted", "team", R"(model="other",profile="team",side="remote")"},
      {Side::remote, "m1", "no-such-profile", R"(model="m1",profile="",side="remote")"},
      {Side::local, "local-m", "team", R"(model="local-m",profile="team",side="local")"},
      // The local side answers under the local model's name; anything else there is "other".
      {Side::local, "m1", std::nullopt, R"(model="other",profile="",side="local")"},
  };
  uint64_t n = 1;
  for (const auto& c : cases) {
    metrics.record_tokens(c.side, c.model, c.profile, n, 10 * n);
    ++n;
  }
  const std::string text = metrics.exposition();
  n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(sample(text, std::string("quillmar_tokens_total{") + c.series + ",type=\"input\"}"), n);
    EXPECT_EQ(sample(text, std::string("quillmar_tokens_total{") + c.series + ",type=\"output\"}"), 10 * n);
    ++n;
  }
  EXPECT_EQ(text.find("gpt-unlisted"), std::string::npos);
  EXPECT_EQ(text.find("no-such-profile"), std::string::npos);
}

TEST(Metrics, RequestsByRouteDecisionAndStatusClass) {
  Metrics metrics(fixture_config());
  metrics.record_request(MetricsRoute::chat, Decision::fallback_overflow, 200);
  metrics.record_request(MetricsRoute::chat, std::nullopt, 401);
  metrics.record_request(MetricsRoute::chat, Decision::remote, 502);
  metrics.record_request(MetricsRoute::chat, Decision::remote, 503);
  metrics.record_request(MetricsRoute::models, std::nullopt, 304);
  // A route without routing decisions has only the "none" series.
  metrics.record_request(MetricsRoute::ollama, Decision::remote, 404);
  const std::string text = metrics.exposition();
  const std::string requests = "quillmar_requests_total{";
  EXPECT_EQ(sample(text, requests + R"(decision="fallback_overflow",outcome="success",route="chat"})"), 1);
  EXPECT_EQ(sample(text, requests + R"(decision="none",outcome="client_error",route="chat"})"), 1);
  EXPECT_EQ(sample(text, requests + R"(decision="remote",outcome="server_error",route="chat"})"), 2);
  EXPECT_EQ(sample(text, requests + R"(decision="none",outcome="success",route="models"})"), 1);
  EXPECT_EQ(sample(text, requests + R"(decision="none",outcome="client_error",route="ollama"})"), 1);
  EXPECT_EQ(text.find(R"(decision="remote",outcome="client_error",route="ollama")"), std::string::npos);
}

TEST(Metrics, ConcurrentUpdatesAreNotLost) {
  Metrics metrics(fixture_config());
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        metrics.record_tokens(Side::remote, "m1", "team", 1, 2);
        metrics.observe_own_time(MetricsRoute::chat, nanoseconds(1000));
        metrics.stream_opened();
        metrics.stream_closed();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = metrics.exposition();
  EXPECT_EQ(sample(text, R"(quillmar_tokens_total{model="m1",profile="team",side="remote",type="output"})"),
            2.0 * kThreads * kEach);
  EXPECT_EQ(sample(text, R"(quillmar_request_overhead_seconds_count{route="chat"})"), kThreads * kEach);
  EXPECT_DOUBLE_EQ(sample(text, R"(quillmar_request_overhead_seconds_sum{route="chat"})"), 1e-6 * kThreads * kEach);
  EXPECT_EQ(sample(text, "quillmar_streams_in_flight"), 0);
}

TEST(Metrics, UpstreamErrorKinds) {
  struct Case {
    net::ClientError error;
    UpstreamErrorKind kind;
  };
  net::ClientError refused, connect_timeout, timeout, cut, empty_reply;
  refused.connect = true;
  connect_timeout.connect = connect_timeout.timeout = true;
  timeout.timeout = true;
  cut.body = true;
  const Case cases[] = {{refused, UpstreamErrorKind::connect},
                        {connect_timeout, UpstreamErrorKind::connect},
                        {timeout, UpstreamErrorKind::timeout},
                        {cut, UpstreamErrorKind::body},
                        {empty_reply, UpstreamErrorKind::body}};
  for (const auto& c : cases) EXPECT_EQ(upstream_error_kind(c.error), c.kind);
}

}  // namespace
}  // namespace quillmar::server
