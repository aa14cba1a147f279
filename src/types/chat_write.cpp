// Writing a request towards an upstream: one pass into one buffer sized beforehand.
#include "types/chat.hpp"
#include "types/json_text.hpp"

namespace quillmar::types {
namespace {

// Room for the whole text, so that writing does not reallocate: every string and kept value,
// a fixed allowance per member, and a quarter more for escapes; message texts, kept already
// encoded, at their exact size.
class SizeHint {
 public:
  // Adds up the parts that vary in length and returns n_ plus a quarter, plus encoded_ as it is.
  // With a 6-byte model and nothing else, n_ is 262 and the result 262 + 65 = 327. Only n_ is set
  // afresh here while encoded_ keeps growing, so an instance serves a single call.
  size_t of(const ChatCompletionRequest& r) {
    n_ = 256 + r.model.size();
    extra(r.extra);
    for (const auto& m : r.messages) message(m);
    if (r.stream_options) extra(r.stream_options->extra);
    if (r.tools) {
      for (const auto& tool : *r.tools) {
        // Five allowances make 120 bytes. The fixed text of a function tool with description and
        // parameters, with its quotes, braces and a comma, takes 74.
        n_ += 5 * kMember;
        if (const auto* other = std::get_if<OtherType>(&tool.value)) {
          n_ += other->value.json().size();
          // A kept tool is written whole from its JSON, and std::get below would throw for it.
          continue;
        }
        const auto& function = std::get<FunctionTool>(tool.value);
        const ToolFunction& f = function.function;
        n_ += f.name.size() + (f.description ? f.description->size() : 0) +
              (f.parameters ? f.parameters->json().size() : 0);
        extra(f.extra);
        extra(function.extra);
      }
    }
    // The plain string form adds nothing here and draws on the 256 bytes that n_ starts with.
    if (r.tool_choice) {
      if (const auto* other = std::get_if<OtherType>(&r.tool_choice->value)) n_ += other->value.json().size();
      if (const auto* object = std::get_if<ToolChoiceObject>(&r.tool_choice->value)) {
        n_ += object->function.name.size();
        extra(object->function.extra);
        extra(object->extra);
      }
    }
    if (r.stop) {
      // The 3 bytes are two quotes and a comma.
      if (const auto* one = std::get_if<std::string>(&r.stop->value)) n_ += one->size() + 3;
      if (const auto* list = std::get_if<std::vector<std::string>>(&r.stop->value)) {
        for (const auto& s : *list) n_ += s.size() + 3;
      }
    }
    return n_ + n_ / 4 + encoded_;
  }

 private:
  static constexpr size_t kMember = 24;

  void extra(const JsonMap& members) {
    // The 4 bytes are the two quotes around the key, the colon and the comma in front. The value
    // is already JSON text and brings its own quotes.
    for (const auto& [key, value] : members) n_ += key.size() + value.json().size() + 4;
  }

  void message(const ChatMessage& m) {
    n_ += 4 * kMember;
    extra(m.extra);
    if (m.name) n_ += m.name->size();
    if (m.tool_call_id) n_ += m.tool_call_id->size();
    if (m.content) {
      if (const auto* text = std::get_if<EncodedText>(&m.content->value)) {
        // Counted apart from n_ because the literal is copied as it stands, so it needs no share
        // of the quarter for escapes.
        encoded_ += text->literal().size();
      } else {
        for (const auto& part : std::get<std::vector<ContentPart>>(m.content->value)) {
          n_ += 3 * kMember;
          extra(part.extra);
          if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) encoded_ += t->text.literal().size();
          if (const auto* i = std::get_if<ContentPart::ImageUrl>(&part.value)) {
            n_ += i->image_url.url.size() + (i->image_url.detail ? i->image_url.detail->size() : 0);
            extra(i->image_url.extra);
          }
          if (const auto* o = std::get_if<ContentPart::Other>(&part.value)) n_ += o->value.json().size();
        }
      }
    }
    if (m.tool_calls) {
      for (const auto& call : *m.tool_calls) {
        n_ += 5 * kMember;
        if (const auto* other = std::get_if<OtherType>(&call.value)) {
          n_ += other->value.json().size();
          continue;
        }
        const auto& f = std::get<FunctionCall>(call.value);
        n_ += f.id.size() + f.function.name.size() + f.function.arguments.size();
        extra(f.function.extra);
        extra(f.extra);
      }
    }
  }

  size_t n_ = 0;
  size_t encoded_ = 0;
};

// Writes a request to the sink in a fixed member order. Each object starts with a named member
// that is present in every case, so each later member can put its own comma in front, and close()
// ends the object. A new optional member must therefore come after the first one and before
// close().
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
    // An unset optional leaves its member out altogether. A set but empty list is still written,
    // so empty tools give "tools":[] and not a missing member.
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
      close(r.stream_options->extra);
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
      out_.raw(",\"stop\":");
      stop(*r.stop);
    }
    close(r.extra);
  }

 private:
  void boolean(bool b) { out_.raw(b ? "true" : "false"); }

  // The kept members after the named ones, then the end of the object.
  void close(const JsonMap& members) {
    for (const auto& [key, value] : members) {
      out_.raw(',');
      out_.string(key);
      out_.raw(':');
      out_.raw(value.json());
    }
    out_.raw('}');
  }

  void message(const ChatMessage& m) {
    out_.raw("{\"role\":\"");
    // The role goes out without escaping, so role_name must give only text that can stand between
    // quotes unchanged.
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
    close(m.extra);
  }

  void content(const MessageContent& c) {
    if (const auto* text = std::get_if<EncodedText>(&c.value)) {
      // The literal carries its quotes and escapes; passing it to string() would encode it a
      // second time.
      out_.raw(text->literal());
      return;
    }
    const auto& parts = std::get<std::vector<ContentPart>>(c.value);
    out_.raw('[');
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out_.raw(',');
      part(parts[i]);
    }
    out_.raw(']');
  }

  // For text and images the named members come first and the shared close() at the end adds the
  // part's own kept members.
  void part(const ContentPart& p) {
    if (const auto* text = std::get_if<ContentPart::Text>(&p.value)) {
      out_.raw("{\"type\":\"text\",\"text\":");
      out_.raw(text->text.literal());
    } else if (const auto* image = std::get_if<ContentPart::ImageUrl>(&p.value)) {
      out_.raw("{\"type\":\"image_url\",\"image_url\":{\"url\":");
      out_.string(image->image_url.url);
      if (image->image_url.detail) {
        out_.raw(",\"detail\":");
        out_.string(*image->image_url.detail);
      }
      // Ends only the inner image_url object; the close() after the branches ends the part around
      // it.
      close(image->image_url.extra);
    } else {
      out_.raw(std::get<ContentPart::Other>(p.value).value.json());
      // The kept JSON is a complete value with its own end, so it must not reach the close()
      // below, which would add a stray brace.
      return;
    }
    close(p.extra);
  }

  void tool_call(const ToolCall& call) {
    if (const auto* other = std::get_if<OtherType>(&call.value)) {
      out_.raw(other->value.json());
      return;
    }
    const auto& f = std::get<FunctionCall>(call.value);
    out_.raw("{\"id\":");
    out_.string(f.id);
    out_.raw(",\"type\":\"function\",\"function\":{\"name\":");
    out_.string(f.function.name);
    out_.raw(",\"arguments\":");
    // Arguments are a string, not nested JSON, so their quotes get escaped: the 7 bytes {"a":1}
    // become 11, with two backslashes and two outer quotes.
    out_.string(f.function.arguments);
    // The inner function object must be closed before the call around it. Swapping the two lines
    // would still give balanced braces but put the kept members at the wrong level.
    close(f.function.extra);
    close(f.extra);
  }

  void tool(const Tool& t) {
    if (const auto* other = std::get_if<OtherType>(&t.value)) {
      out_.raw(other->value.json());
      return;
    }
    const auto& tool = std::get<FunctionTool>(t.value);
    const ToolFunction& f = tool.function;
    out_.raw("{\"type\":\"function\",\"function\":{\"name\":");
    out_.string(f.name);
    if (f.description) {
      out_.raw(",\"description\":");
      out_.string(*f.description);
    }
    if (f.parameters) {
      out_.raw(",\"parameters\":");
      // Parameters, unlike the description, are held as JSON text and so are written raw as a
      // nested value.
      out_.raw(f.parameters->json());
    }
    close(f.extra);
    close(tool.extra);
  }

  // Each form keeps its shape: a string goes out quoted, a kept value as its own JSON, and a named
  // function as an object with two levels, closed from the inside out.
  void tool_choice(const ToolChoice& choice) {
    if (const auto* text = std::get_if<std::string>(&choice.value)) {
      out_.string(*text);
    } else if (const auto* other = std::get_if<OtherType>(&choice.value)) {
      out_.raw(other->value.json());
    } else {
      const auto& object = std::get<ToolChoiceObject>(choice.value);
      out_.raw("{\"type\":\"function\",\"function\":{\"name\":");
      out_.string(object.function.name);
      close(object.function.extra);
      close(object.extra);
    }
  }

  // Keeps the form that was given: one string END is written as "END", a list holding only END as
  // ["END"].
  void stop(const Stop& s) {
    if (const auto* one = std::get_if<std::string>(&s.value)) {
      out_.string(*one);
      return;
    }
    const auto& list = std::get<std::vector<std::string>>(s.value);
    out_.raw('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_.raw(',');
      out_.string(list[i]);
    }
    out_.raw(']');
  }

  // Held by reference, so the sink must outlive the writer.
  json::Sink& out_;
};

}  // namespace

// The size is worked out before the sink exists, and take() comes last because it hands over the
// finished text.
std::string to_json(const ChatCompletionRequest& request) {
  json::Sink out(SizeHint().of(request));
  Writer(out).request(request);
  return out.take();
}

}  // namespace quillmar::types
