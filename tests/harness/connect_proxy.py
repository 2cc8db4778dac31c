#!/usr/bin/env python3
"""Loopback forwarding proxy of the end-to-end sandbox.

`CONNECT host:PORT` is tunnelled to 127.0.0.1:PORT whatever the host, so every
HTTPS name reaches the stand-in (which tells hosts apart by SNI and Host).
A plain-HTTP proxy request in absolute form (`GET http://host/path`) is relayed
unchanged to 127.0.0.1 on its port (80 by default); the stand-in reads the
host from the absolute target. Nothing is ever sent off the loopback.
"""

import argparse
import signal
import socket
import socketserver
import sys
import threading
from urllib.parse import urlsplit

MAX_HEAD = 64 * 1024
UPSTREAM = "127.0.0.1"


def read_head(conn):
    """Bytes up to and including the end of the request head, plus what followed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk or len(data) > MAX_HEAD:
            return None, b""
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def connect_port(authority, default):
    """Port of host:port (IPv6 literals in brackets), or the default."""
    host, sep, port = authority.rpartition(":")
    if not sep or "]" in port:
        return default
    return int(port)


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def relay(client, upstream):
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head, rest = read_head(client)
        if head is None:
            return
        try:
            method, target, _version = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
            if method == "CONNECT":
                port = connect_port(target, 443)
            elif target.startswith("http://"):
                port = urlsplit(target).port or 80
            else:
                raise ValueError("not a proxy request")
        except ValueError:
            client.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((UPSTREAM, port), timeout=10)
            upstream.settimeout(None)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        with upstream:
            if method == "CONNECT":
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
            else:
                upstream.sendall(head + rest)
            relay(client, upstream)


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 128


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=3128)
    args = parser.parse_args()
    try:
        server = ProxyServer((args.bind, args.port), ProxyHandler)
    except OSError as error:
        print(f"connect_proxy: cannot listen: {error}", file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
