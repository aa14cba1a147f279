// Long message texts are kept as the client spelled them when that is the writer's spelling.
// These tests hold the two halves against independent references: the spelling check against
// decoding with nlohmann and writing again, and the reader against the same body with short
// texts, which are never lifted.
#include "types/chat.hpp"
#include "types/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quillmar::types {
namespace {

std::string written(std::string_view text) {
  json::Sink sink(1);
  sink.string(text);
  return sink.take();
}

// The size of the literal's text if writing that text gives the literal back byte for byte.
std::optional<size_t> reference_size(const std::string& literal) {
  auto value = nlohmann::json::parse(literal, nullptr, false);
  if (value.is_discarded() || !value.is_string()) return std::nullopt;
  const auto text = value.get<std::string>();
  if (written(text) != literal) return std::nullopt;
  return text.size();
}

TEST(WrittenText, SpellingCheckAgreesWithDecodingAndWritingAgain) {
  // Every spelling at every offset around the 64-byte chunks, with a run of backslashes
  // before it in some cases so that the carry from chunk to chunk counts.
  const std::vector<std::string> spellings = {
      "\\n", "\\t", "\\\"", "\\\\", "\\b", "\\f", "\\r", "\\u0001", "\\u001f", "\\u007f",  // written forms, or not
      "\\u000a", "\\u0022", "\\u0061", "\\u001F", "\\/", "\\x", "\\", "\"", "\x01", "\x1f", "\t",
      "\\\\\\n", "\\\\\\\\", "\\\\\\", "\xc3\xa9", "u", "\\u00e9", "\\ud83d\\ude00"};
  for (const auto& spelling : spellings) {
    for (size_t at = 0; at < 140; ++at) {
      for (size_t after : {0u, 1u, 70u}) {
        // Built by appending: g++ 12 sees a false overlap in a chain of `+` here.
        std::string literal(1, '"');
        literal.append(at, 'a').append(spelling).append(after, 'b').push_back('"');
        const auto size = json::written_text_size(literal);
        ASSERT_EQ(size, reference_size(literal)) << literal;
        ASSERT_EQ(json::written_text_size_each(literal), size) << literal;
        if (size) {
          ASSERT_EQ(json::text_of_written(literal), nlohmann::json::parse(literal).get<std::string>()) << literal;
        }
      }
    }
  }
}

TEST(WrittenText, WrittenTextsOfMixedBytesAreTakenWithTheirSize) {
  uint32_t state = 7;
  for (size_t length = 0; length < 400; length += 7) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
      state = state * 1664525u + 1013904223u;
      static constexpr char kBytes[] = "ab\"\\\\\n\t\x01\x1f\b/u\xc3\xa9";
      text += kBytes[(state >> 24) % (sizeof kBytes - 1)];
    }
    const std::string literal = written(text);
    ASSERT_EQ(json::written_text_size(literal), text.size()) << literal;
    ASSERT_EQ(json::written_text_size_each(literal), text.size()) << literal;
    ASSERT_EQ(json::text_of_written(literal), text) << literal;
    const EncodedText encoded(text);
    EXPECT_EQ(encoded.literal(), literal);
    EXPECT_EQ(encoded.text(), text);
    EXPECT_EQ(encoded.size(), text.size());
  }
}

// A text long enough to be lifted, in the writer's spelling when `spelling` is.
std::string long_text(const std::string& spelling) {
  std::string out;
  while (out.size() < 400) out += "int main() {" + spelling + "\\treturn \\\"x\\\";\\n}\\n";
  return "\"" + out + "\"";
}

TEST(LiftedText, LongTextsReadAndWrittenAsTheClientMeantThem) {
  const std::string canonical = long_text("\\n");
  const std::string other = long_text("\\u00e9\\/");  // read, but not kept as spelled
  const std::vector<std::string> bodies = {
      R"({"model":"m","messages":[{"role":"system","content":)" + canonical + R"(},{"role":"user","content":)" + other +
          R"(},{"role":"user","content":)" + canonical + "}]}",
      R"({"model":"m","messages":[{"content":[{"text":)" + canonical + R"(,"type":"text"},{"type":"text","text":)" +
          other + R"(},{"type":"input_text","text":)" + canonical + R"(}],"role":"user","cache":{"a":)" + canonical +
          "}}]}",
      // The same name spelled with an escape is the same member.
      R"({"model":"m","\u006dessages":[{"role":"user","content":)" + canonical + R"(, "content_x" : )" + canonical +
          R"(  }]  , "user":)" + canonical + "}",
  };
  for (const std::string& sent : bodies) {
    auto parsed = parse_chat_completion_request(sent);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const nlohmann::json in = nlohmann::json::parse(sent);
    const std::string out = to_json(parsed.value());
    EXPECT_EQ(nlohmann::json::parse(out), in) << out;
    for (size_t i = 0; i < parsed.value().messages.size(); ++i) {
      const auto& message = parsed.value().messages[i];
      const auto& content = in["messages"][i]["content"];
      if (!content.is_string()) continue;
      EXPECT_EQ(message.text_content(), content.get<std::string>());
      EXPECT_EQ(message.text_size(), content.get<std::string>().size());
      EXPECT_NE(out.find(written(content.get<std::string>())), std::string::npos) << "not written as the writer spells";
    }
  }
}

TEST(LiftedText, TextsInTheWritersSpellingAreReadInPlaceAndOthersDecoded) {
  const std::string canonical = long_text("\\n");
  const std::string other = long_text("\\/");
  std::string body = R"({"model":"m","messages":[{"role":"user","content":)" + canonical +
                     R"(},{"role":"user","content":)" + other + R"(},{"role":"user","content":[{"type":"text","text":)" +
                     canonical + R"(}]},{"role":"user","content":"short\n"}]})";
  body.reserve(body.size() + 64);  // room for the parser: the body is not moved to new memory
  const std::string sent = body;
  const char* const begin = body.data();
  const char* const end = begin + body.size();
  auto parsed = parse_chat_completion_request(std::move(body));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const auto& messages = parsed.value().messages;
  auto in_body = [&](const EncodedText& text) {
    return text.literal().data() >= begin && text.literal().data() + text.literal().size() <= end;
  };
  const auto& parts = std::get<std::vector<ContentPart>>(messages[2].content->value);
  EXPECT_TRUE(in_body(std::get<EncodedText>(messages[0].content->value)));
  EXPECT_FALSE(in_body(std::get<EncodedText>(messages[1].content->value)));
  EXPECT_TRUE(in_body(std::get<ContentPart::Text>(parts[0].value).text));
  EXPECT_FALSE(in_body(std::get<EncodedText>(messages[3].content->value)));  // too short to be worth it
  EXPECT_EQ(std::string_view(begin, sent.size()), sent) << "the reader changed the body";
  EXPECT_EQ(nlohmann::json::parse(to_json(parsed.value())), nlohmann::json::parse(sent));
}

TEST(LiftedText, BodiesWithLongTextsFailAsWithShortOnes) {
  // Each body is read twice: with "@" standing for a long text, and for a short one.
  const std::vector<std::string> bodies = {
      R"({"model":"m","messages":[{"role":"user","content":@}])",                       // unclosed
      R"({"model":"m","messages":[{"role":"user","content":@}],})",                    // trailing comma
      R"({"model":"m","messages":[{"role":"user","content":@},{"role":"x"}]})",        // shape, after
      R"({"model":"m","messages":[{"role":"user","content":@,"content":@}]})",         // repeated
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":@,"text":@}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","type":"text","text":@}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":@}],"messages":[]})",
      R"({"model":"m","messages":[{"role":"user","content":@}],"stream":tru})",
      R"({"model":"m","messages":[{"role":"user","content":@}],"top_p":1e999})",
      R"({"model":"m","messages":[{"content":@}]})",
      R"({"model":"m","messages":[{"role":"user","content":@}]} x)",
  };
  auto with = [](std::string body, const std::string& text) {
    for (size_t at; (at = body.find('@')) != std::string::npos;) body.replace(at, 1, text);
    return body;
  };
  for (const auto& body : bodies) {
    auto long_one = with(body, long_text("\\n"));
    auto short_one = with(body, "\"hi\\n\"");
    auto a = parse_chat_completion_request(long_one);
    auto b = parse_chat_completion_request(short_one);
    ASSERT_FALSE(a.ok()) << body;
    ASSERT_FALSE(b.ok()) << body;
    EXPECT_EQ(a.error().message, b.error().message) << body;
    EXPECT_EQ(a.error().syntax, b.error().syntax) << body;
  }
  // Spellings that are no JSON at all are rejected however long the text.
  for (const std::string bad : {"\\x", "\\u00zz", "\x01", "\\ "}) {
    std::string body = R"({"model":"m","messages":[{"role":"user","content":")" + std::string(300, 'a') + bad +
                       std::string(300, 'b') + "\"}]}";
    auto parsed = parse_chat_completion_request(body);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_TRUE(parsed.error().syntax) << bad;
  }
}

}  // namespace
}  // namespace quillmar::types
