// One streamed chat completion over HTTP/2 without TLS (Node's own http2 client), for the
// graceful-stop test: prints "first" when the first body bytes arrive, then one JSON line
// with the status, the whole body (base64) and the GOAWAY the server sent, if any.
import http2 from "node:http2";

const session = http2.connect(process.env.QUILLMAR_URL);
let goaway = null;
session.on("goaway", (code, lastStreamID) => {
  goaway = { code, lastStreamID };
});
session.on("error", () => {});

const request = session.request({
  ":method": "POST",
  ":path": "/v1/chat/completions",
  "content-type": "application/json",
});
let status = null;
let first = true;
const chunks = [];
request.on("response", (headers) => {
  status = headers[":status"];
});
request.on("data", (chunk) => {
  chunks.push(chunk);
  if (first) {
    first = false;
    process.stdout.write("first\n");
  }
});
const report = (error) => {
  process.stdout.write(
    JSON.stringify({ status, body: Buffer.concat(chunks).toString("base64"), goaway, error, streamId: request.id }) +
      "\n",
  );
  session.close();
};
request.on("end", () => report(null));
request.on("error", (e) => report(String(e.code || e.message)));
request.end(process.env.QUILLMAR_BODY);
