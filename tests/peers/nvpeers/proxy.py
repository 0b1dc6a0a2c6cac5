"""A small HTTP proxy: CONNECT tunnels and plain absolute-form requests.

Every request it gets is appended to <work>/proxy.jsonl as {"method",
"target"}. Names in hosts (a dict) are mapped to addresses before
connecting, so a tunnel to the build's default controller name reaches the
loopback server the way a real resolver would.
"""

import json
import os
import select
import socket
import socketserver
import threading
from urllib.parse import urlsplit


def _split_host_port(text, default_port):
    if text.startswith("["):
        host, _, rest = text[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = text.rpartition(":") if ":" in text else (text, "", "")
    return host, int(port or default_port)


def _relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 60)
        if not readable:
            return
        for sock in readable:
            data = sock.recv(65536)
            if not data:
                return
            (b if sock is a else a).sendall(data)


class ProxyHandler(socketserver.StreamRequestHandler):
    # Unbuffered: after the head, the rest of the stream is relayed raw.
    rbufsize = 0

    def _connect(self, host, port):
        host = self.server.hosts.get(host, host)
        return socket.create_connection((host, port), timeout=30)

    def handle(self):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            line = self.rfile.readline()
            if not line:
                return
            head += line
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        method, target, version = request_line.split(" ", 2)
        with self.server.lock:
            with open(os.path.join(self.server.work, "proxy.jsonl"), "a") as out:
                out.write(json.dumps({"method": method, "target": target}) + "\n")
        if method == "CONNECT":
            host, port = _split_host_port(target, 443)
            try:
                upstream = self._connect(host, port)
            except OSError:
                self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            upstream.settimeout(None)
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            with upstream:
                _relay(self.connection, upstream)
            return
        url = urlsplit(target)
        host, port = _split_host_port(url.netloc.rpartition("@")[2], 80)
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        rest = head.split(b"\r\n", 1)[1]
        with self._connect(host, port) as upstream:
            upstream.settimeout(None)
            upstream.sendall(("%s %s %s\r\n" % (method, path, version)).encode("latin-1") + rest)
            _relay(self.connection, upstream)


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, family, work, hosts):
        self.address_family = family
        self.work = work
        self.hosts = hosts
        self.lock = threading.Lock()
        super().__init__(address, ProxyHandler)
