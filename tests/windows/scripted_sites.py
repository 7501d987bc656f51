#!/usr/bin/env python3
"""HTTP servers on 127.0.0.1 with answers scripted per path, for the Windows
HTTP transport's tests under Wine (the Windows side has no test server).

  scripted_sites.py CERT KEY OTHER_CERT OTHER_KEY

Serves "site" and "elsewhere" over HTTP, "secure" over HTTPS (CERT and KEY,
PEM) and "stranger" over HTTPS under another authority, and prints one JSON line naming their addresses and a "closed"
port nobody listens on. The tests steer them through the control paths of
"site" (POST, JSON in and out), which count neither as requests nor as
connections:
  /__control/script  {"server", "path", "status", "headers", "body",
                      "delay_ms", "times" (-1: for ever), "declared_length",
                      "drip_bytes", "drip_ms"}
  /__control/reset   {"server"}
  /__control/seen    {"server", "path"} -> {"requests", "connections", "last"}
Unscripted paths answer 200 with "{}". Runs until killed.
"""
import http.server
import json
import socket
import ssl
import sys
import threading
import time


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.scripts, self.requests, self.last, self.connections = {}, {}, {}, 0


servers = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    counted = False

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        if path.startswith("/__control/"):
            return self.control(path, json.loads(body or b"{}"))
        state = self.server.state
        with state.lock:
            if not self.counted:
                self.counted = True
                state.connections += 1
            state.requests[path] = state.requests.get(path, 0) + 1
            state.last[path] = {"method": self.command, "headers": dict(self.headers.items()),
                                "body": body.decode("utf-8", "replace")}
            queue = state.scripts.get(path, [])
            script = dict(queue[0]) if queue else None
            if queue and queue[0].get("times", 1) > 0:
                queue[0]["times"] = queue[0].get("times", 1) - 1
                if queue[0]["times"] == 0:
                    queue.pop(0)
        if script is None:
            return self.answer(200, b"{}", [("Content-Type", "application/json")])
        time.sleep(script.get("delay_ms", 0) / 1000)
        out = script.get("body", "").encode()
        self.send_response(script.get("status", 200))
        for k, v in script.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(max(len(out), script.get("declared_length", -1))))
        self.end_headers()
        piece = script.get("drip_bytes", 0)
        if piece:
            for at in range(0, len(out), piece):
                if at:
                    time.sleep(script.get("drip_ms", 0) / 1000)
                self.wfile.write(out[at:at + piece])
                self.wfile.flush()
        else:
            self.wfile.write(out)
        if script.get("declared_length", -1) > len(out):
            self.close_connection = True

    def control(self, path, request):
        state = servers[request.get("server", "site")].state
        with state.lock:
            if path == "/__control/script":
                state.scripts.setdefault(request["path"], []).append(request)
                reply = {}
            elif path == "/__control/reset":
                state.reset()
                reply = {}
            elif path == "/__control/seen":
                reply = {"requests": state.requests.get(request["path"], 0),
                         "connections": state.connections,
                         "last": state.last.get(request["path"])}
            else:
                return self.answer(404)
        self.answer(200, json.dumps(reply).encode(), [("Content-Type", "application/json")])


def serve(name, tls=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State()
    scheme = "http"
    if tls:
        server.socket = tls.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    servers[name] = server
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"{scheme}://127.0.0.1:{server.server_port}"


def main():
    contexts = []
    for cert, key in ((sys.argv[1], sys.argv[2]), (sys.argv[3], sys.argv[4])):
        contexts.append(ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER))
        contexts[-1].load_cert_chain(cert, key)
    urls = {"site": serve("site"), "elsewhere": serve("elsewhere"),
            "secure": serve("secure", contexts[0]), "stranger": serve("stranger", contexts[1])}
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        urls["closed"] = f"http://127.0.0.1:{s.getsockname()[1]}"
    print(json.dumps(urls), flush=True)
    threading.Event().wait()


main()
