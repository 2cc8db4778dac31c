#!/usr/bin/env python3
"""Stand-in of the Tovra service for the end-to-end sandbox.

One process answers every host of the test certificate (told apart by the
Host header, or the TLS server name when a client sends no Host): HTTPS on one
port, plain HTTP on another, and a control API in plain HTTP with JSON in and
out. Every request to the service ports is recorded.

Answers, in order of precedence:
  POST /_report (any host)    records the JSON body as a report, 204 with CORS
  OPTIONS /_report            permissive CORS preflight
  a scripted route            method + path (+ host), latest registered wins
  a registered page (GET)     host + path first, then path for any host
  GET of /api/...             404 JSON
  any other GET               a default page that reports what it saw on load
  anything else               404 JSON

Control API:
  POST /route  {method?, host?, path, status, body? | json?, headers?,
                delay_ms?, hang?, times?, pad_bytes?}
               pad_bytes: that many blanks follow the body, streamed in
               pieces, so a huge reply costs the stand-in no memory
  POST /page   {host?, path, html}
  GET /requests, GET /reports, POST /reset
"""

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

MAX_BODY = 64 * 1024 * 1024

DEFAULT_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>stand-in {path}</title></head>
<body><p>stand-in page {path}</p>
<script>
window.addEventListener('load', function () {{
  function value(v) {{ return typeof v === 'undefined' ? null : v; }}
  var report = {{
    kind: 'load',
    href: location.href,
    title: document.title,
    vx_panel_url: value(window.__VX_PANEL_URL),
    vx_boot_lang: value(window.__VX_BOOT_LANG),
    inner_width: window.innerWidth,
    inner_height: window.innerHeight,
    webshell: typeof window.__WEBSHELL__,
    referrer: document.referrer
  }};
  fetch('/_report', {{method: 'POST', headers: {{'content-type': 'application/json'}},
                      body: JSON.stringify(report), keepalive: true}});
}});
</script>
</body></html>
"""

CORS_HEADERS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "POST, GET, OPTIONS",
    "Access-Control-Max-Age": "600",
}


class State:
    """Everything the control API scripts or reads, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.seq = 0
        self.requests = []
        self.reports = []
        self.routes = []
        self.pages = []

    def next_seq(self):
        self.seq += 1
        return self.seq

    def record_request(self, entry):
        with self.lock:
            entry["seq"] = self.next_seq()
            self.requests.append(entry)

    def record_report(self, host, body):
        with self.lock:
            self.reports.append({"seq": self.next_seq(), "time": time.time(), "host": host, "body": body})

    def take_route(self, method, host, path):
        with self.lock:
            for route in reversed(self.routes):
                if route["method"] != method or route["path"] != path:
                    continue
                if route["host"] is not None and route["host"] != host:
                    continue
                if route["times"] is not None:
                    if route["times"] <= 0:
                        continue
                    route["times"] -= 1
                return dict(route)
        return None

    def find_page(self, host, path):
        with self.lock:
            for wanted_host in (host, None):
                for page in reversed(self.pages):
                    if page["path"] == path and page["host"] == wanted_host:
                        return page["html"]
        return None

    def reset(self):
        with self.lock:
            self.routes.clear()
            self.pages.clear()
            self.requests.clear()
            self.reports.clear()

    def snapshot(self, name):
        with self.lock:
            return json.loads(json.dumps(getattr(self, name)))


STATE = State()


def bare_host(value):
    """Host name without port, lower case; '' when absent."""
    if not value:
        return ""
    value = value.strip().lower()
    if value.startswith("["):
        return value[: value.find("]") + 1] if "]" in value else value
    return value.rsplit(":", 1)[0] if value.count(":") == 1 else value


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def send(self, status, headers, body=b""):
        self.send_response(status)
        names = {name.lower() for name in headers}
        for name, value in headers.items():
            self.send_header(name, str(value))
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def send_json(self, status, value):
        self.send(status, {"Content-Type": "application/json"}, json.dumps(value).encode())

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self.read_chunked()
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = 0
        if length <= 0:
            return b""
        return self.rfile.read(min(length, MAX_BODY))

    def read_chunked(self):
        parts = []
        while True:
            size_line = self.rfile.readline(1024)
            if not size_line:
                break
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                break
            parts.append(self.rfile.read(size))
            self.rfile.readline(1024)
        return b"".join(parts)


class ServiceHandler(QuietHandler):
    """Requests to the service ports (HTTPS and plain HTTP)."""

    def __getattr__(self, name):
        # Every method goes through one path; BaseHTTPRequestHandler looks up do_<METHOD>.
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)

    def serve(self):
        target_host, path, query = split_target(self.path)
        # An absolute-form request (through the plain-HTTP proxy) names its host in the target.
        host = target_host or bare_host(self.headers.get("Host"))
        if not host:
            host = bare_host(getattr(self.connection, "sni_name", None))
        body = self.read_body()
        STATE.record_request({
            "time": time.time(),
            "scheme": self.server.scheme,
            "method": self.command,
            "host": host,
            "path": path,
            "query": query,
            "headers": {name.lower(): value for name, value in self.headers.items()},
            "body": body.decode("utf-8", errors="replace"),
        })
        if path == "/_report" and self.command in ("POST", "OPTIONS"):
            self.answer_report(host, body)
            return
        route = STATE.take_route(self.command, host, path)
        if route is not None:
            self.answer_route(route)
            return
        if self.command in ("GET", "HEAD"):
            html = STATE.find_page(host, path)
            if html is None and not path.startswith("/api/"):
                html = DEFAULT_PAGE.format(path=escape_html(path))
            if html is not None:
                self.send(200, {"Content-Type": "text/html; charset=utf-8"}, html.encode())
                return
        self.send_json(404, {"error": "not found", "path": path})

    def answer_report(self, host, body):
        headers = dict(CORS_HEADERS)
        if self.command == "OPTIONS":
            headers["Access-Control-Allow-Headers"] = self.headers.get(
                "Access-Control-Request-Headers", "content-type")
            self.send(204, headers)
            return
        text = body.decode("utf-8", errors="replace")
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = text
        STATE.record_report(host, parsed)
        self.send(204, headers)

    def answer_route(self, route):
        if route["hang"]:
            # Hold the connection open and silent until the stand-in stops.
            STATE.stopping.wait()
            self.close_connection = True
            return
        if route["delay_ms"] > 0 and STATE.stopping.wait(route["delay_ms"] / 1000.0):
            self.close_connection = True
            return
        headers = dict(route["headers"])
        names = {name.lower() for name in headers}
        if "json" in route:
            payload = json.dumps(route["json"]).encode()
            if "content-type" not in names:
                headers["Content-Type"] = "application/json"
        else:
            payload = route["body"].encode()
            if payload and "content-type" not in names:
                headers["Content-Type"] = "text/plain; charset=utf-8"
        if route["pad_bytes"] > 0:
            self.send_padded(route["status"], headers, payload, route["pad_bytes"])
            return
        self.send(route["status"], headers, payload)

    def send_padded(self, status, headers, payload, pad_bytes):
        """The payload, then pad_bytes blanks, written piece by piece; a client
        that stops reading ends it."""
        headers = dict(headers)
        headers["Content-Length"] = str(len(payload) + pad_bytes)
        self.send(status, headers, payload)
        piece = b" " * (64 * 1024)
        left = pad_bytes
        try:
            while left > 0 and not STATE.stopping.is_set():
                chunk = piece if left >= len(piece) else piece[:left]
                self.wfile.write(chunk)
                left -= len(chunk)
        except (OSError, ssl.SSLError):
            pass
        self.close_connection = True


def split_target(target):
    """(host, path, query) of a request target in origin form or absolute form."""
    if target.startswith("/"):
        path, _, query = target.partition("#")[0].partition("?")
        return "", path, query
    parts = urlsplit(target)
    return bare_host(parts.netloc), parts.path or "/", parts.query


def escape_html(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


class RouteError(ValueError):
    pass


def checked(fields, key, kinds, default=None, required=False):
    if key not in fields:
        if required:
            raise RouteError(f"missing {key}")
        return default
    value = fields[key]
    # bool is an int in Python; never accept it where a number is wanted.
    if not isinstance(value, kinds) or (kinds is int and isinstance(value, bool)):
        raise RouteError(f"bad {key}")
    return value


def parse_route(fields):
    if not isinstance(fields, dict):
        raise RouteError("route must be an object")
    headers = checked(fields, "headers", dict, {})
    if not all(isinstance(k, str) and isinstance(v, (str, int)) for k, v in headers.items()):
        raise RouteError("bad headers")
    route = {
        "method": checked(fields, "method", str, "POST").upper(),
        "host": checked(fields, "host", str),
        "path": checked(fields, "path", str, required=True),
        "status": checked(fields, "status", int, required=True),
        "body": checked(fields, "body", str, ""),
        "headers": headers,
        "delay_ms": checked(fields, "delay_ms", int, 0),
        "hang": checked(fields, "hang", bool, False),
        "times": checked(fields, "times", int),
        "pad_bytes": checked(fields, "pad_bytes", int, 0),
    }
    if route["host"] is not None:
        route["host"] = bare_host(route["host"])
    if "json" in fields:
        route["json"] = fields["json"]
    return route


def parse_page(fields):
    if not isinstance(fields, dict):
        raise RouteError("page must be an object")
    host = checked(fields, "host", str)
    return {
        "host": bare_host(host) if host is not None else None,
        "path": checked(fields, "path", str, required=True),
        "html": checked(fields, "html", str, required=True),
    }


class ControlHandler(QuietHandler):
    """The tests' side: script answers, read the record."""

    def do_GET(self):
        path = urlsplit(self.path).path
        if path in ("/requests", "/reports"):
            self.send_json(200, STATE.snapshot(path[1:]))
            return
        self.send_json(404, {"ok": False, "error": "unknown control path"})

    def do_POST(self):
        path = urlsplit(self.path).path
        try:
            fields = json.loads(self.read_body() or b"{}")
        except ValueError:
            self.send_json(400, {"ok": False, "error": "body is not JSON"})
            return
        try:
            if path == "/route":
                route = parse_route(fields)
                with STATE.lock:
                    STATE.routes.append(route)
            elif path == "/page":
                page = parse_page(fields)
                with STATE.lock:
                    STATE.pages.append(page)
            elif path == "/reset":
                STATE.reset()
            else:
                self.send_json(404, {"ok": False, "error": "unknown control path"})
                return
        except RouteError as error:
            self.send_json(400, {"ok": False, "error": str(error)})
            return
        self.send_json(200, {"ok": True})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, handler, scheme, tls=None):
        self.scheme = scheme
        self.tls = tls
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        # The handshake runs on the connection's own thread, so one slow
        # client never holds up the accept loop.
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            conn.close()


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])

    def remember_server_name(conn, name, _context):
        conn.sni_name = name

    context.sni_callback = remember_server_name
    return context


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--https-port", type=int, default=443)
    parser.add_argument("--http-port", type=int, default=80)
    parser.add_argument("--control-port", type=int, default=8099)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()

    try:
        servers = [
            Server((args.bind, args.https_port), ServiceHandler, "https", tls_context(args.cert, args.key)),
            Server((args.bind, args.http_port), ServiceHandler, "http"),
            Server((args.bind, args.control_port), ControlHandler, "control"),
        ]
    except (OSError, ssl.SSLError) as error:
        print(f"standin: cannot listen: {error}", file=sys.stderr)
        return 1

    def stop(_signum, _frame):
        STATE.stopping.set()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    STATE.stopping.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
