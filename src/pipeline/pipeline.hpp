#pragma once
// The preprocessing pipeline object, built at start-up from a copy of the configuration.
// No request path calls into it; only its construction has to succeed.
#include "config/config.hpp"
#include "error/error.hpp"
#include "llm/llm_client.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace quillmar::pipeline {

class IntentClassifier {
 public:
  IntentClassifier(config::RoutingConfig routing, llm::LlmClient llm)
      : routing_(std::move(routing)), llm_(std::move(llm)) {}
  const config::RoutingConfig& routing() const { return routing_; }

 private:
  config::RoutingConfig routing_;
  llm::LlmClient llm_;
};

class Pipeline {
 public:
  // Fails with the configuration-validation error carrying the HTTP client's error text.
  static Result<Pipeline> create(std::vector<boost::asio::any_io_executor> loops, config::Config config);

  const config::Config& config() const { return config_; }

 private:
  Pipeline(config::Config config, IntentClassifier classifier)
      : config_(std::move(config)),
        classifier_(std::move(classifier)),
        image_pipeline_(config_.image_pipeline),
        tool_execution_(config_.tool_execution) {}
  config::Config config_;
  IntentClassifier classifier_;
  config::ImagePipelineConfig image_pipeline_;
  config::ToolExecutionConfig tool_execution_;
};

}  // namespace quillmar::pipeline
