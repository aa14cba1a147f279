// Drives Quillmar with the official OpenAI client: one whole completion and one streamed
// completion with usage. Prints one JSON document with what the client saw.
import OpenAI from "openai";

const baseURL = process.env.QUILLMAR_URL;
const model = process.env.QUILLMAR_MODEL;
if (!baseURL || !model) {
  console.error("QUILLMAR_URL and QUILLMAR_MODEL must be set");
  process.exit(2);
}

const client = new OpenAI({ baseURL, apiKey: "sk-client-test", maxRetries: 0, timeout: 10_000 });
const messages = [{ role: "user", content: "hello from the openai client" }];

const whole = await client.chat.completions.create({ model, messages });

const stream = await client.chat.completions.create({
  model,
  messages,
  stream: true,
  stream_options: { include_usage: true },
});
const deltas = [];
let usage = null;
let chunks = 0;
for await (const chunk of stream) {
  chunks += 1;
  for (const choice of chunk.choices) {
    if (choice.delta?.content) deltas.push(choice.delta.content);
  }
  if (chunk.usage) usage = chunk.usage;
}

console.log(JSON.stringify({
  whole: { content: whole.choices[0].message.content, usage: whole.usage, model: whole.model },
  stream: { deltas, usage, chunks },
}));
