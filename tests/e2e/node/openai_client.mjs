// Drives Quillmar with the official OpenAI client. Prints one JSON document with what the
// client saw.
//
// Scenario "basic" (the default): one whole completion and one streamed completion with usage.
// Scenario "structured": what a reasoning-model client sends (a developer message, a strict
// tool, a json_schema response format whose schema puts the reasoning before the answer, a
// file part), whole and streamed, then a request the upstream refuses; the request ids the
// client read from each answer, and the bodies it sent.
import OpenAI from "openai";

const baseURL = process.env.QUILLMAR_URL;
const model = process.env.QUILLMAR_MODEL;
if (!baseURL || !model) {
  console.error("QUILLMAR_URL and QUILLMAR_MODEL must be set");
  process.exit(2);
}
const scenario = process.argv[2] ?? "basic";

async function basic() {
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

  return {
    whole: { content: whole.choices[0].message.content, usage: whole.usage, model: whole.model },
    stream: { deltas, usage, chunks },
  };
}

async function structured() {
  const client = new OpenAI({
    baseURL,
    apiKey: "sk-client-test",
    organization: "org-node",
    project: "proj-node",
    maxRetries: 0,
    timeout: 10_000,
  });
  const request = {
    model,
    messages: [
      { role: "developer", content: "Answer in JSON, reasoning first." },
      {
        role: "user",
        content: [
          { type: "text", text: "Summarise the attached note" },
          { type: "file", file: { filename: "note.pdf", file_data: "data:application/pdf;base64,JVBERi0xLjQK" } },
        ],
      },
    ],
    tools: [
      {
        type: "function",
        function: {
          name: "lookup",
          description: "Looks a word up",
          parameters: {
            type: "object",
            properties: { word: { type: "string" } },
            required: ["word"],
            additionalProperties: false,
          },
          strict: true,
        },
      },
    ],
    response_format: {
      type: "json_schema",
      json_schema: {
        name: "answer",
        strict: true,
        schema: {
          type: "object",
          properties: { reasoning: { type: "string" }, answer: { type: "string" } },
          required: ["reasoning", "answer"],
          additionalProperties: false,
        },
      },
    },
    reasoning_effort: "low",
  };

  const whole = await client.chat.completions.create(request);

  const streamed = { ...request, stream: true };
  const { data: stream, request_id: streamRequestId } = await client.chat.completions.create(streamed).withResponse();
  const deltas = [];
  for await (const chunk of stream) {
    for (const choice of chunk.choices) {
      if (choice.delta?.content) deltas.push(choice.delta.content);
    }
  }

  let refused = null;
  try {
    await client.chat.completions.create(request);
  } catch (e) {
    refused = { status: e.status, requestID: e.requestID ?? null };
  }

  return {
    sent: [request, streamed],
    whole: { content: whole.choices[0].message.content, requestId: whole._request_id ?? null },
    stream: { deltas, requestId: streamRequestId ?? null },
    refused,
  };
}

const scenarios = { basic, structured };
if (!scenarios[scenario]) {
  console.error(`unknown scenario ${scenario}`);
  process.exit(2);
}
console.log(JSON.stringify(await scenarios[scenario]()));
