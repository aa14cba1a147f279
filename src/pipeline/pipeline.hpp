#pragma once
// The preprocessing pipeline object, built at start-up from a copy of the configuration.
// No request path calls into it; only its construction has to succeed.
#include "config/config.hpp"
#include "llm/llm_client.hpp"

#include <memory>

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
  static Pipeline create(std::shared_ptr<net::HttpClient> client, config::Config config);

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
