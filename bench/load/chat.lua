-- A small chat completion that the keyword classifier leaves on the remote path.
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
wrk.body = '{"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Summarise the design trade-offs of a write-ahead log in two sentences."}],"temperature":0.2}'
