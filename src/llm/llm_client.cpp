#include "llm/llm_client.hpp"

namespace quillmar::llm {

Result<LlmClient, net::ClientError> LlmClient::create(std::vector<boost::asio::any_io_executor> loops,
                                                      const config::LlmConfig& config) {
  net::ClientOptions options;
  options.timeout = std::chrono::seconds(config.timeout_secs);
  auto client = net::HttpClient::create(std::move(loops), options);
  if (!client) return unexpected(std::move(client).error());
  return LlmClient(config, std::move(client).value());
}

}  // namespace quillmar::llm
