// Writing a request towards an upstream: one pass into one buffer sized beforehand.
#include "types/chat.hpp"
#include "types/json_text.hpp"

namespace quillmar::types {
namespace {

using json::append_string;

// Room for the whole text, so that writing does not reallocate: every string and retained
// value, a fixed allowance per member, and an eighth more for escapes.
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
  return n + n / 8;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void request(const ChatCompletionRequest& r) {
    out_ += "{\"model\":";
    append_string(out_, r.model);
    out_ += ",\"messages\":[";
    for (size_t i = 0; i < r.messages.size(); ++i) {
      if (i) out_ += ',';
      message(r.messages[i]);
    }
    out_ += ']';
    if (r.temperature) {
      out_ += ",\"temperature\":";
      json::append_float(out_, *r.temperature);
    }
    if (r.top_p) {
      out_ += ",\"top_p\":";
      json::append_float(out_, *r.top_p);
    }
    if (r.max_tokens) {
      out_ += ",\"max_tokens\":";
      json::append_uint(out_, *r.max_tokens);
    }
    if (r.stream) {
      out_ += ",\"stream\":";
      boolean(*r.stream);
    }
    if (r.stream_options) {
      out_ += ",\"stream_options\":{\"include_usage\":";
      boolean(r.stream_options->include_usage);
      out_ += '}';
    }
    if (r.tools) {
      out_ += ",\"tools\":[";
      for (size_t i = 0; i < r.tools->size(); ++i) {
        if (i) out_ += ',';
        tool((*r.tools)[i]);
      }
      out_ += ']';
    }
    if (r.tool_choice) {
      out_ += ",\"tool_choice\":";
      tool_choice(*r.tool_choice);
    }
    if (r.stop) {
      out_ += ",\"stop\":[";
      for (size_t i = 0; i < r.stop->size(); ++i) {
        if (i) out_ += ',';
        append_string(out_, (*r.stop)[i]);
      }
      out_ += ']';
    }
    extra(r.extra);
    out_ += '}';
  }

 private:
  void boolean(bool b) { out_ += b ? "true" : "false"; }

  void extra(const JsonMap& members) {
    for (const auto& [key, value] : members) {
      out_ += ',';
      append_string(out_, key);
      out_ += ':';
      out_ += value.json();
    }
  }

  void message(const ChatMessage& m) {
    out_ += "{\"role\":\"";
    out_ += role_name(m.role);
    out_ += '"';
    if (m.content) {
      out_ += ",\"content\":";
      content(*m.content);
    } else if (m.content_null) {
      out_ += ",\"content\":null";
    }
    if (m.name) {
      out_ += ",\"name\":";
      append_string(out_, *m.name);
    }
    if (m.tool_call_id) {
      out_ += ",\"tool_call_id\":";
      append_string(out_, *m.tool_call_id);
    }
    if (m.tool_calls) {
      out_ += ",\"tool_calls\":[";
      for (size_t i = 0; i < m.tool_calls->size(); ++i) {
        if (i) out_ += ',';
        tool_call((*m.tool_calls)[i]);
      }
      out_ += ']';
    }
    extra(m.extra);
    out_ += '}';
  }

  void content(const MessageContent& c) {
    if (const auto* text = std::get_if<std::string>(&c.value)) {
      append_string(out_, *text);
      return;
    }
    const auto& parts = std::get<std::vector<ContentPart>>(c.value);
    out_ += '[';
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out_ += ',';
      if (const auto* text = std::get_if<ContentPart::Text>(&parts[i].value)) {
        out_ += "{\"type\":\"text\",\"text\":";
        append_string(out_, text->text);
        out_ += '}';
      } else {
        const auto& image = std::get<ContentPart::ImageUrl>(parts[i].value).image_url;
        out_ += "{\"type\":\"image_url\",\"image_url\":{\"url\":";
        append_string(out_, image.url);
        if (image.detail) {
          out_ += ",\"detail\":";
          append_string(out_, *image.detail);
        }
        out_ += "}}";
      }
    }
    out_ += ']';
  }

  void tool_call(const ToolCall& call) {
    out_ += "{\"id\":";
    append_string(out_, call.id);
    out_ += ",\"type\":";
    append_string(out_, call.type);
    out_ += ",\"function\":{\"name\":";
    append_string(out_, call.function.name);
    out_ += ",\"arguments\":";
    append_string(out_, call.function.arguments);
    out_ += "}}";
  }

  void tool(const Tool& t) {
    out_ += "{\"type\":";
    append_string(out_, t.type);
    out_ += ",\"function\":{\"name\":";
    append_string(out_, t.function.name);
    out_ += ",\"description\":";
    append_string(out_, t.function.description);
    out_ += ",\"parameters\":";
    out_ += t.function.parameters.json();
    out_ += "}}";
  }

  void tool_choice(const ToolChoice& choice) {
    if (const auto* text = std::get_if<std::string>(&choice.value)) {
      append_string(out_, *text);
      return;
    }
    const auto& object = std::get<ToolChoiceObject>(choice.value);
    out_ += "{\"type\":";
    append_string(out_, object.type);
    out_ += ",\"function\":{\"name\":";
    append_string(out_, object.function.name);
    out_ += "}}";
  }

  std::string& out_;
};

}  // namespace

std::string to_json(const ChatCompletionRequest& request) {
  std::string out;
  out.reserve(size_hint(request));
  Writer(out).request(request);
  return out;
}

}  // namespace quillmar::types
