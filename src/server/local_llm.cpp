// The local LLM server: context budget, known local models and the non-streaming passthrough.
#include "log/log.hpp"
#include "server/chat.hpp"
#include "server/metrics.hpp"
#include "server/outgoing.hpp"
#include "types/usage.hpp"

#include <algorithm>

namespace quillmar::server {
namespace {

constexpr std::string_view kTarget = "quillmar::server";
constexpr uint64_t kPerMessageOverhead = 200;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Developer messages are the system messages of newer models, and are budgeted as such.
bool is_system(const types::ChatMessage& message) {
  return message.role == types::MessageRole::System || message.role == types::MessageRole::Developer;
}

}  // namespace

void send_developer_as_system(std::vector<types::ChatMessage>& messages) {
  for (auto& message : messages) {
    if (message.role == types::MessageRole::Developer) message.role = types::MessageRole::System;
  }
}

std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   uint64_t budget_tokens) {
  std::vector<types::ChatMessage> result;
  uint64_t system_cost = 0;
  for (const auto& message : messages) {
    if (!is_system(message)) continue;
    result.push_back(message);
    system_cost = saturating_add(system_cost, message.text_size());
  }
  // Two bytes of text per token; a huge budget saturates instead of wrapping.
  uint64_t byte_budget = budget_tokens > UINT64_MAX / 2 ? UINT64_MAX : budget_tokens * 2;
  uint64_t left = byte_budget > system_cost ? byte_budget - system_cost : 0;

  // Newest first: find how far back the conversation fits.
  uint64_t total = 0;
  size_t first_kept = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (is_system(messages[i])) continue;
    total = saturating_add(total, saturating_add(messages[i].text_size(), kPerMessageOverhead));
    if (total > left) break;
    first_kept = i;
  }
  // The kept tail starts at its first user message.
  size_t start = first_kept;
  while (start < messages.size() && messages[start].role != types::MessageRole::User) ++start;
  for (size_t i = start; i < messages.size(); ++i) {
    if (!is_system(messages[i])) result.push_back(messages[i]);
  }
  return result;
}

bool has_user_message(const std::vector<types::ChatMessage>& messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const types::ChatMessage& m) { return m.role == types::MessageRole::User; });
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

uint64_t local_budget(uint64_t max_context) {
  // max_context × 3 ÷ 4 without the multiplication overflowing.
  return max_context / 4 * 3 + (max_context % 4) * 3 / 4;
}

std::string local_body(types::ChatCompletionRequest& request, const config::Config& config,
                       std::vector<types::ChatMessage>* local_messages) {
  // Swapped in and back rather than copied: a conversation can be megabytes. Only the roles
  // change in the client's own conversation, and only developer ones, so they are put back.
  std::string model = config.llm.model;
  std::swap(request.model, model);
  if (local_messages) std::swap(request.messages, *local_messages);
  std::vector<size_t> developer;
  for (size_t i = 0; i < request.messages.size(); ++i) {
    if (request.messages[i].role == types::MessageRole::Developer) developer.push_back(i);
  }
  send_developer_as_system(request.messages);
  std::string body = types::to_json(request);
  for (size_t i : developer) request.messages[i].role = types::MessageRole::Developer;
  std::swap(request.model, model);
  if (local_messages) std::swap(request.messages, *local_messages);
  return body;
}

awaitable<Result<net::Response>> local_llm_passthrough(const AppState& state, std::string_view url, std::string body,
                                                       const Caller& caller, types::UsageForm usage_form) {
  const std::optional<std::string>& profile = caller.profile;
  const std::string& model = state.config.llm.model;
  auto start = std::chrono::steady_clock::now();

  auto sent = co_await caller.meter->send(Side::local, local_request(std::string(url), std::move(body)));
  if (!sent) {
    const auto& e = sent.error();
    if (!co_await client_went_away("local", model)) {
      LOG_ERROR(kTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                seconds_since(start), e.connect, e.timeout, error_chain(e));
    }
    co_return Error::upstream("Failed to call local LLM: " + e.message);
  }
  auto& response = *sent.value();
  int status = response.status();
  auto answer = co_await response.read_all();
  if (!answer) co_return Error::upstream("Failed to read local LLM response: " + answer.error().message);

  if (auto usage = types::read_usage(answer.value(), usage_form)) {
    {
      std::unique_lock lock(state.stats->mutex);
      state.stats->stats.record_llm(model, profile, usage->prompt_tokens.value_or(0),
                                    usage->completion_tokens.value_or(0));
    }
    caller.meter->record_tokens(Side::local, model, profile, usage->prompt_tokens.value_or(0),
                                usage->completion_tokens.value_or(0));
  }
  LOG_INFO(kTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model, seconds_since(start));

  net::Response out;
  out.status = status;
  out.headers.add("content-type", "application/json");
  relay_request_id(response.headers(), out.headers);
  out.body = std::move(answer).value();
  co_return out;
}

}  // namespace quillmar::server
