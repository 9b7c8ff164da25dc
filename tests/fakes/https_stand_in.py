#!/usr/bin/python3
"""An HTTPS stand-in for the web services the application calls (the update
server, later the storage providers' APIs), for tests only.

    https_stand_in.py [--while-stdin] DIR [PORT]

DIR holds the server's "cert.pem" and "key.pem" (made by make_test_ca.sh) and
"script.json", the answers to give; the server listens on 127.0.0.1 (PORT, or
one the system picks), writes the port to DIR/port once it serves, and appends
every request to DIR/requests.jsonl as one JSON object:
{"method", "path", "target" (the request line's target exactly as sent, query
included), "headers" (names in lower case; an Authorization value
replaced by "sha256:" and its digest in hex), "body" (text, invalid bytes
replaced)}.

script.json, read again whenever it changes:
{"routes": {"GET /a": ANSWER or [ANSWER, ...], "/b": ...}, "default": ANSWER}
A key names a method and a path, or a path for any method (the query is not
part of the path). A list is used in order, one answer a request, its last
answer repeating; the order starts again when the script changes. ANSWER:
  "status"       the status code (200)
  "headers"      {name: value}
  "body"         the body as text; "body_file" a file's bytes instead;
  "size"         N bytes of "x" instead (an oversized answer)
  "length"       the Content-Length to announce (default: the body's size)
  "delay_ms"     a wait before the answer
  "hang"         true: read the request and never answer
  "redirect"     an address: a 302 answer with that Location
  "rate"         bytes a second to send the body at (a slow transfer)
  "stall_after"  send that many bytes of the body, then nothing more, ever
  "cut_after"    send that many bytes of the body, then close the connection
No route and no default: 404.

A stateful stand-in (provider_stand_in.py) imports this module and sets
`fallback`: it answers every request the script names no route for, before
the script's default.

With --while-stdin the server ends as soon as its stdin reaches its end: the
test that started it holds the other end of a pipe, so the server goes with
the test however the test ends (even killed). When it cannot listen, it writes
why to DIR/failed (for a port in use: which program holds it) and exits 2.
"""

import errno
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

ARGS = sys.argv[1:]
WHILE_STDIN = bool(ARGS) and ARGS[0] == "--while-stdin"
if WHILE_STDIN:
    ARGS = ARGS[1:]
DIR = ARGS[0]
PORT = int(ARGS[1]) if len(ARGS) > 1 else 0
SCRIPT = os.path.join(DIR, "script.json")
REQUESTS = os.path.join(DIR, "requests.jsonl")

lock = threading.Lock()
state = {"text": None, "script": {}, "used": {}}

# fallback(handler, path, body) -> ANSWER, or None for the script's default.
fallback = None


def reread_object(path, cache, text_key, value_key):
    """Reads the JSON object in `path` again when its bytes changed since
    cache[text_key]; anything but an object (no file, "null", bad JSON) reads
    as {}. True when it was read again."""
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError:
        text = b"{}"
    if text == cache[text_key]:
        return False
    cache[text_key] = text
    try:
        value = json.loads(text or b"{}")
    except ValueError:
        value = {}
    cache[value_key] = value if isinstance(value, dict) else {}
    return True


def current_script():
    if reread_object(SCRIPT, state, "text", "script"):
        state["used"] = {}
    return state["script"]


def pick_answer(method, path, handler=None, body=b""):
    with lock:
        script = current_script()
        routes = script.get("routes", {})
        key = method + " " + path
        if key not in routes:
            key = path
        if key in routes:
            answers = routes[key]
            if isinstance(answers, dict):
                return answers
            n = state["used"].get(key, 0)
            state["used"][key] = n + 1
            return answers[min(n, len(answers) - 1)]
        default = script.get("default", {"status": 404, "body": "not found"})
    if fallback is not None and handler is not None:
        answer = fallback(handler, path, body)
        if answer is not None:
            return answer
    return default


def record(method, path, target, headers, body):
    shown = {}
    for name, value in headers.items():
        name = name.lower()
        if name == "authorization":
            value = "sha256:" + hashlib.sha256(value.encode("utf-8", "replace")).hexdigest()
        shown[name] = value
    line = json.dumps({"method": method, "path": path, "target": target, "headers": shown,
                       "body": body.decode("utf-8", "replace")})
    with lock:
        with open(REQUESTS, "a", encoding="utf-8") as f:
            f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        path = self.path.split("?", 1)[0]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        # The request line's target as sent: the handler folds a leading "//"
        # of the path into "/", so only this shows the address the client built.
        words = self.requestline.split(" ")
        target = words[1] if len(words) >= 3 else ""
        record(self.command, path, target, self.headers, body)
        a = pick_answer(self.command, path, self, body)
        if a.get("delay_ms"):
            time.sleep(a["delay_ms"] / 1000.0)
        if a.get("hang"):
            while True:
                time.sleep(3600)
        status = a.get("status", 200)
        headers = dict(a.get("headers", {}))
        if "redirect" in a:
            status = a.get("status", 302)
            headers["Location"] = a["redirect"]
        if "body_file" in a:
            with open(a["body_file"], "rb") as f:
                data = f.read()
        elif "size" in a:
            data = b"x" * int(a["size"])
        else:
            data = a.get("body", "").encode("utf-8")
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(a.get("length", len(data))))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if "stall_after" in a:
            self.wfile.write(data[: a["stall_after"]])
            self.wfile.flush()
            while True:
                time.sleep(3600)
        if "cut_after" in a:
            self.wfile.write(data[: a["cut_after"]])
            self.wfile.flush()
            self.close_connection = True
            return
        rate = a.get("rate")
        if rate:
            step = max(1, int(rate) // 10)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(0.1)
        else:
            self.wfile.write(data)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = answer


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context):
        self.context = context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake happens on the connection's own thread, so a client
        # that never completes it cannot hold up the others.
        request.settimeout(30)
        tls = self.context.wrap_socket(request, server_side=True)
        tls.settimeout(None)
        super().finish_request(tls, client_address)

    def handle_error(self, request, client_address):
        pass


def end_with_stdin():
    # Blocks until the starter's end of the pipe is closed, then ends the
    # whole process at once (serving threads included).
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


def holder_of(port):
    """The program listening on 127.0.0.1:port, as "pid N (command line)"."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    cols = row.split()
                    local, st, inode = cols[1], cols[3], cols[9]
                    if st == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add("socket:[" + inode + "]")
        except OSError:
            pass
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) in inodes for fd in fds):
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
                return "pid %s (%s)" % (pid, cmd)
        except OSError:
            continue
    return "a program this user cannot see"


def fail(text):
    with open(os.path.join(DIR, "failed"), "w") as f:
        f.write(text)
    sys.exit(2)


def main():
    if WHILE_STDIN:
        threading.Thread(target=end_with_stdin, daemon=True).start()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(DIR, "cert.pem"), os.path.join(DIR, "key.pem"))
    try:
        server = Server(("127.0.0.1", PORT), context)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            fail("127.0.0.1:%d is in use by %s" % (PORT, holder_of(PORT)))
        fail("cannot listen on 127.0.0.1:%d: %s" % (PORT, e.strerror))
    port_file = os.path.join(DIR, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
