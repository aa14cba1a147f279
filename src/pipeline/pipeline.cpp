#include "pipeline/pipeline.hpp"

namespace quillmar::pipeline {

Pipeline Pipeline::create(std::shared_ptr<net::HttpClient> client, config::Config config) {
  IntentClassifier classifier(config.routing, llm::LlmClient(config.llm, std::move(client)));
  return Pipeline(std::move(config), std::move(classifier));
}

}  // namespace quillmar::pipeline
