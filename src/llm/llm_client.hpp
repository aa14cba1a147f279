#pragma once
// The local LLM client object of the preprocessing pipeline: a copy of the `llm` section and
// an HTTP client of its own. No request path calls it yet; building it must succeed.
#include "config/config.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <vector>

namespace quillmar::llm {

class LlmClient {
 public:
  static Result<LlmClient, net::ClientError> create(std::vector<boost::asio::any_io_executor> loops,
                                                    const config::LlmConfig& config);
  const config::LlmConfig& config() const { return config_; }

 private:
  LlmClient(config::LlmConfig config, std::shared_ptr<net::HttpClient> client)
      : config_(std::move(config)), client_(std::move(client)) {}
  config::LlmConfig config_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace quillmar::llm
