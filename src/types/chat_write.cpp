// Writing a request towards an upstream: one pass into one buffer sized beforehand.
#include "types/chat.hpp"
#include "types/json_text.hpp"

namespace quillmar::types {
namespace {

// Room for the whole text, so that writing does not reallocate: every string and retained
// value, a fixed allowance per member, and a quarter more for escapes.
size_t size_hint(const ChatCompletionRequest& r) {
  constexpr size_t kMember = 24;
  auto extras = [](const JsonMap& extra) {
    size_t n = 0;
    for (const auto& [key, value] : extra) n += key.size() + value.json().size() + 4;
    return n;
  };
  size_t n = 256 + r.model.size() + extras(r.extra);
  for (const auto& m : r.messages) {
    n += 4 * kMember + extras(m.extra);
    if (m.name) n += m.name->size();
    if (m.tool_call_id) n += m.tool_call_id->size();
    if (m.content) {
      if (const auto* text = std::get_if<std::string>(&m.content->value)) {
        n += text->size();
      } else {
        for (const auto& part : std::get<std::vector<ContentPart>>(m.content->value)) {
          n += 3 * kMember;
          if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) n += t->text.size();
          if (const auto* i = std::get_if<ContentPart::ImageUrl>(&part.value)) {
            n += i->image_url.url.size() + (i->image_url.detail ? i->image_url.detail->size() : 0);
          }
        }
      }
    }
    if (m.tool_calls) {
      for (const auto& call : *m.tool_calls) {
        n += 5 * kMember + call.id.size() + call.type.size() + call.function.name.size() +
             call.function.arguments.size();
      }
    }
  }
  if (r.tools) {
    for (const auto& tool : *r.tools) {
      n += 5 * kMember + tool.type.size() + tool.function.name.size() + tool.function.description.size() +
           tool.function.parameters.json().size();
    }
  }
  if (r.stop) {
    for (const auto& s : *r.stop) n += s.size() + 3;
  }
  return n + n / 4;
}

class Writer {
 public:
  explicit Writer(json::Sink& out) : out_(out) {}

  void request(const ChatCompletionRequest& r) {
    out_.raw("{\"model\":");
    out_.string(r.model);
    out_.raw(",\"messages\":[");
    for (size_t i = 0; i < r.messages.size(); ++i) {
      if (i) out_.raw(',');
      message(r.messages[i]);
    }
    out_.raw(']');
    if (r.temperature) {
      out_.raw(",\"temperature\":");
      out_.floating(*r.temperature);
    }
    if (r.top_p) {
      out_.raw(",\"top_p\":");
      out_.floating(*r.top_p);
    }
    if (r.max_tokens) {
      out_.raw(",\"max_tokens\":");
      out_.integer(*r.max_tokens);
    }
    if (r.stream) {
      out_.raw(",\"stream\":");
      boolean(*r.stream);
    }
    if (r.stream_options) {
      out_.raw(",\"stream_options\":{\"include_usage\":");
      boolean(r.stream_options->include_usage);
      out_.raw('}');
    }
    if (r.tools) {
      out_.raw(",\"tools\":[");
      for (size_t i = 0; i < r.tools->size(); ++i) {
        if (i) out_.raw(',');
        tool((*r.tools)[i]);
      }
      out_.raw(']');
    }
    if (r.tool_choice) {
      out_.raw(",\"tool_choice\":");
      tool_choice(*r.tool_choice);
    }
    if (r.stop) {
      out_.raw(",\"stop\":[");
      for (size_t i = 0; i < r.stop->size(); ++i) {
        if (i) out_.raw(',');
        out_.string((*r.stop)[i]);
      }
      out_.raw(']');
    }
    extra(r.extra);
    out_.raw('}');
  }

 private:
  void boolean(bool b) { out_.raw(b ? "true" : "false"); }

  void extra(const JsonMap& members) {
    for (const auto& [key, value] : members) {
      out_.raw(',');
      out_.string(key);
      out_.raw(':');
      out_.raw(value.json());
    }
  }

  void message(const ChatMessage& m) {
    out_.raw("{\"role\":\"");
    out_.raw(role_name(m.role));
    out_.raw('"');
    if (m.content) {
      out_.raw(",\"content\":");
      content(*m.content);
    } else if (m.content_null) {
      out_.raw(",\"content\":null");
    }
    if (m.name) {
      out_.raw(",\"name\":");
      out_.string(*m.name);
    }
    if (m.tool_call_id) {
      out_.raw(",\"tool_call_id\":");
      out_.string(*m.tool_call_id);
    }
    if (m.tool_calls) {
      out_.raw(",\"tool_calls\":[");
      for (size_t i = 0; i < m.tool_calls->size(); ++i) {
        if (i) out_.raw(',');
        tool_call((*m.tool_calls)[i]);
      }
      out_.raw(']');
    }
    extra(m.extra);
    out_.raw('}');
  }

  void content(const MessageContent& c) {
    if (const auto* text = std::get_if<std::string>(&c.value)) {
      out_.string(*text);
      return;
    }
    const auto& parts = std::get<std::vector<ContentPart>>(c.value);
    out_.raw('[');
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out_.raw(',');
      if (const auto* text = std::get_if<ContentPart::Text>(&parts[i].value)) {
        out_.raw("{\"type\":\"text\",\"text\":");
        out_.string(text->text);
        out_.raw('}');
      } else {
        const auto& image = std::get<ContentPart::ImageUrl>(parts[i].value).image_url;
        out_.raw("{\"type\":\"image_url\",\"image_url\":{\"url\":");
        out_.string(image.url);
        if (image.detail) {
          out_.raw(",\"detail\":");
          out_.string(*image.detail);
        }
        out_.raw("}}");
      }
    }
    out_.raw(']');
  }

  void tool_call(const ToolCall& call) {
    out_.raw("{\"id\":");
    out_.string(call.id);
    out_.raw(",\"type\":");
    out_.string(call.type);
    out_.raw(",\"function\":{\"name\":");
    out_.string(call.function.name);
    out_.raw(",\"arguments\":");
    out_.string(call.function.arguments);
    out_.raw("}}");
  }

  void tool(const Tool& t) {
    out_.raw("{\"type\":");
    out_.string(t.type);
    out_.raw(",\"function\":{\"name\":");
    out_.string(t.function.name);
    out_.raw(",\"description\":");
    out_.string(t.function.description);
    out_.raw(",\"parameters\":");
    out_.raw(t.function.parameters.json());
    out_.raw("}}");
  }

  void tool_choice(const ToolChoice& choice) {
    if (const auto* text = std::get_if<std::string>(&choice.value)) {
      out_.string(*text);
      return;
    }
    const auto& object = std::get<ToolChoiceObject>(choice.value);
    out_.raw("{\"type\":");
    out_.string(object.type);
    out_.raw(",\"function\":{\"name\":");
    out_.string(object.function.name);
    out_.raw("}}");
  }

  json::Sink& out_;
};

}  // namespace

std::string to_json(const ChatCompletionRequest& request) {
  json::Sink out(size_hint(request));
  Writer(out).request(request);
  return out.take();
}

}  // namespace quillmar::types
