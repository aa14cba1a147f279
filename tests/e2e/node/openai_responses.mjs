// Drives Quillmar with the official OpenAI client's Responses API: one whole response and one
// streamed response. Prints one JSON document with what the client saw.
import OpenAI from "openai";

const baseURL = process.env.QUILLMAR_URL;
const model = process.env.QUILLMAR_MODEL;
if (!baseURL || !model) {
  console.error("QUILLMAR_URL and QUILLMAR_MODEL must be set");
  process.exit(2);
}

const client = new OpenAI({ baseURL, apiKey: "sk-client-test", maxRetries: 0, timeout: 10_000 });
const input = [{ role: "user", content: [{ type: "input_text", text: "hello from the responses client" }] }];

const whole = await client.responses.create({ model, input, instructions: "be brief" });

const stream = await client.responses.create({ model, input, stream: true });
const deltas = [];
const types = [];
let usage = null;
let text = null;
for await (const event of stream) {
  types.push(event.type);
  if (event.type === "response.output_text.delta") deltas.push(event.delta);
  if (event.type === "response.completed") {
    usage = event.response.usage;
    text = event.response.output_text ?? null;
  }
}

console.log(JSON.stringify({
  whole: { text: whole.output_text, usage: whole.usage, model: whole.model },
  stream: { deltas, usage, types },
}));
