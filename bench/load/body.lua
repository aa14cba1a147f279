-- POSTs the file named by BODY_FILE as a chat completion (see make_chat_body.py).
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
local f = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.body = f:read("*a")
f:close()
