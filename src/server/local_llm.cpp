// The local LLM server: context budget, known local models and the non-streaming passthrough.
#include "log/log.hpp"
#include "server/chat.hpp"
#include "types/usage.hpp"

#include <algorithm>

namespace quillmar::server {
namespace {

constexpr std::string_view kTarget = "quillmar::server";
constexpr uint64_t kPerMessageOverhead = 200;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   uint64_t budget_tokens) {
  std::vector<types::ChatMessage> result;
  uint64_t system_cost = 0;
  for (const auto& message : messages) {
    if (message.role != types::MessageRole::System) continue;
    result.push_back(message);
    system_cost = saturating_add(system_cost, message.text_content().size());
  }
  // Two bytes of text per token; a huge budget saturates instead of wrapping.
  uint64_t byte_budget = budget_tokens > UINT64_MAX / 2 ? UINT64_MAX : budget_tokens * 2;
  uint64_t left = byte_budget > system_cost ? byte_budget - system_cost : 0;

  // Newest first: find how far back the conversation fits.
  uint64_t total = 0;
  size_t first_kept = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == types::MessageRole::System) continue;
    total = saturating_add(total, saturating_add(messages[i].text_content().size(), kPerMessageOverhead));
    if (total > left) break;
    first_kept = i;
  }
  // The kept tail starts at its first user message.
  size_t start = first_kept;
  while (start < messages.size() && messages[start].role != types::MessageRole::User) ++start;
  for (size_t i = start; i < messages.size(); ++i) {
    if (messages[i].role != types::MessageRole::System) result.push_back(messages[i]);
  }
  return result;
}

bool has_user_message(const std::vector<types::ChatMessage>& messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const types::ChatMessage& m) { return m.role == types::MessageRole::User; });
}

bool is_known_local_model(std::string_view model, const config::Config& config) {
  for (const auto& upstream : config.upstreams) {
    if (upstream.name != "local") continue;
    if (std::find(upstream.models.begin(), upstream.models.end(), model) != upstream.models.end()) return true;
  }
  return false;
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

awaitable<Result<net::Response>> local_llm_passthrough(const AppState& state, types::ChatCompletionRequest request,
                                                       std::optional<std::string> profile, RequestMeter& meter) {
  std::string model = modified_model_name(request.model);
  auto start = std::chrono::steady_clock::now();

  net::OutgoingRequest outgoing;
  outgoing.method = "POST";
  outgoing.url = state.config.llm.endpoint;
  outgoing.headers.add("content-type", "application/json");
  outgoing.body = types::to_json(request);

  auto sent = co_await meter.send(Side::local, std::move(outgoing));
  if (!sent) {
    const auto& e = sent.error();
    LOG_ERROR(kTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
              seconds_since(start), e.connect, e.timeout, error::error_chain(e));
    co_return Error::upstream("Failed to call local LLM: " + e.message);
  }
  auto& response = *sent.value();
  int status = response.status();
  auto body = co_await response.read_all();
  if (!body) co_return Error::upstream("Failed to read local LLM response: " + body.error().message);

  if (auto usage = types::read_usage(body.value())) {
    {
      std::unique_lock lock(state.stats->mutex);
      state.stats->stats.record_llm(model, profile, usage->prompt_tokens.value_or(0),
                                    usage->completion_tokens.value_or(0));
    }
    meter.record_tokens(Side::local, model, profile, usage->prompt_tokens.value_or(0),
                        usage->completion_tokens.value_or(0));
  }
  LOG_INFO(kTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model, seconds_since(start));

  net::Response out;
  out.status = status;
  out.headers.add("content-type", "application/json");
  out.body = std::move(body).value();
  co_return out;
}

}  // namespace quillmar::server
