#pragma once
// The local LLM client object of the preprocessing pipeline: a copy of the `llm` section and
// the proxy's HTTP client, whose engines it shares, with the section's own time limit for the
// requests it will send. No request path calls it yet.
#include "config/config.hpp"
#include "net/http_client.hpp"

#include <chrono>
#include <memory>

namespace quillmar::llm {

class LlmClient {
 public:
  LlmClient(config::LlmConfig config, std::shared_ptr<net::HttpClient> client)
      : config_(std::move(config)), client_(std::move(client)) {}
  const config::LlmConfig& config() const { return config_; }
  // The time limit of this client's requests (OutgoingRequest::timeout).
  std::chrono::milliseconds timeout() const { return std::chrono::seconds(config_.timeout_secs); }

 private:
  config::LlmConfig config_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace quillmar::llm
