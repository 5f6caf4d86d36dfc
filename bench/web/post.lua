-- wrk: every request a keep-alive POST (the server speaks HTTP/1.0).
wrk.method = "POST"
wrk.headers["Connection"] = "keep-alive"
wrk.headers["Content-Length"] = "0"
