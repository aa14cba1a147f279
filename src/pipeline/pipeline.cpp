#include "pipeline/pipeline.hpp"

namespace quillmar::pipeline {

Result<Pipeline> Pipeline::create(std::vector<boost::asio::any_io_executor> loops, config::Config config) {
  auto llm = llm::LlmClient::create(std::move(loops), config.llm);
  if (!llm) return Error::config(config::ConfigError::validation(llm.error().message));
  IntentClassifier classifier(config.routing, std::move(llm).value());
  return Pipeline(std::move(config), std::move(classifier));
}

}  // namespace quillmar::pipeline
