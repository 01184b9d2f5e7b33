#pragma once

#include <string_view>

namespace qv::test {

// A script for python3: an HTTP server on 127.0.0.1 at the port of its first argument, which stands in for a
// dashboard or a worker. It answers every GET with 200 and its second argument, by default "{}", and every
// other request with 409, and prints a line for each request that it is sent, "GET /path", with
// " X-Internal-Token" after the path when the request carries that header.
inline constexpr std::string_view kAnsweringServer = R"(import http.server, sys
port = int(sys.argv[1])
answer = (sys.argv[2] if len(sys.argv) > 2 else "{}").encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.reply(200, answer)
    def do_POST(self):
        self.reply(409, b"{}")
    do_PUT = do_PATCH = do_DELETE = do_POST
    def reply(self, status, body):
        token = " X-Internal-Token" if "X-Internal-Token" in self.headers else ""
        print(self.command, self.path + token, flush=True)
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)";

}  // namespace qv::test
