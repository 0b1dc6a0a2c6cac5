"""A loopback HTTP(S) server scripted per path, which records what it receives.

The test that starts it writes <work>/routes.json; the server re-reads it
whenever the file changes, so a test can change the script between requests.

    {"routes": {"/path": [RESPONSE, RESPONSE, ...],
                "/prefix/*": RESPONSE},
     "default": RESPONSE}

A path given a list answers its requests in turn and repeats the last entry;
a key ending in '*' matches every path that begins with the rest. Counters
restart whenever the file changes. A RESPONSE is an object with:

    status        code (200)
    reason        reason phrase (the standard one)
    headers       list of [name, value], sent in that order
    content_type  shortcut for a Content-Type header
    body          text body (UTF-8); body_b64 bytes in base64
    pattern       {"size": N}: N bytes where byte i is i % 251, streamed
    echo          true: the body is the request's body
    gzip          true: the body is gzip-compressed, Content-Encoding: gzip
    chunked       true: Transfer-Encoding: chunked instead of Content-Length
    no_length     true: no Content-Length; the body ends when the connection closes
    content_length  announce this Content-Length whatever the body is
    cut_after     send only this many body bytes, then close the connection
    delay_ms      wait before the status line
    piece_size    bytes per write (65536); piece_delay_ms wait between writes
    close         true: close the connection after the answer

Every request is appended to <work>/requests.jsonl as one JSON object: seq,
conn (connection number), port, tls, sni, client_cn, method, path (with the
query), version, headers ([name, value] in the order received) and body_b64.
TLS handshakes are counted in <work>/stats.json.
"""

import base64
import gzip
import json
import os
import signal
import socket
import socketserver
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import pki

PATTERN_MODULUS = 251
_PATTERN_BLOCK = bytes(i % PATTERN_MODULUS for i in range(PATTERN_MODULUS * 256))


def pattern_pieces(size, piece_size):
    """Yields the pattern body of the given size in pieces."""
    sent = 0
    while sent < size:
        offset = sent % PATTERN_MODULUS
        take = min(piece_size, size - sent, len(_PATTERN_BLOCK) - offset)
        yield _PATTERN_BLOCK[offset:offset + take]
        sent += take


def write_json_atomic(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as out:
        json.dump(value, out)
    os.replace(tmp, path)


class WatchedScript:
    """A JSON script file, read again whenever it changes (time, size or
    inode); a subclass takes the new content in _load. Callers hold lock
    around _reload and what they read."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None

    def _reload(self):
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            return
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp == self.stamp:
            return
        with open(self.path) as source:
            data = json.load(source)
        self.stamp = stamp
        self._load(data)

    def _load(self, data):
        raise NotImplementedError


class Script(WatchedScript):
    """The routes of routes.json with a counter per route."""

    def __init__(self, path):
        super().__init__(path)
        self._load({})

    def _load(self, data):
        self.routes = data.get("routes", {})
        self.default = data.get("default", {"status": 404, "body": "not scripted\n"})
        self.counters = {}

    def next_response(self, path):
        with self.lock:
            self._reload()
            bare = path.split("?", 1)[0]
            key = bare if bare in self.routes else None
            if key is None:
                prefixes = [k for k in self.routes if k.endswith("*") and bare.startswith(k[:-1])]
                if prefixes:
                    key = max(prefixes, key=len)
            if key is None:
                return self.default
            entry = self.routes[key]
            if isinstance(entry, dict):
                return entry
            index = self.counters.get(key, 0)
            self.counters[key] = index + 1
            return entry[min(index, len(entry) - 1)]


class Recorder:
    """requests.jsonl and stats.json of one server process."""

    def __init__(self, work):
        self.work = work
        self.lock = threading.Lock()
        self.seq = 0
        self.connections = 0
        self.stats = {"handshakes": 0, "handshake_failures": 0, "failure_reasons": [],
                      "connections": 0}
        write_json_atomic(os.path.join(work, "stats.json"), self.stats)

    def new_connection(self):
        with self.lock:
            self.connections += 1
            self.stats["connections"] = self.connections
            write_json_atomic(os.path.join(self.work, "stats.json"), self.stats)
            return self.connections

    def handshake(self, ok, reason=None):
        with self.lock:
            if ok:
                self.stats["handshakes"] += 1
            else:
                self.stats["handshake_failures"] += 1
                self.stats["failure_reasons"].append(reason)
            write_json_atomic(os.path.join(self.work, "stats.json"), self.stats)

    def request(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            with open(os.path.join(self.work, "requests.jsonl"), "a") as out:
                out.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nvpeers"
    # Headers and body go out in separate writes; without this, Nagle's
    # algorithm and the client's delayed ACK add 40 ms to every answer.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def _record(self, body):
        conn = self.connection
        client_cn = None
        tls = isinstance(conn, ssl.SSLSocket)
        if tls:
            cert = conn.getpeercert()
            for rdn in (cert or {}).get("subject", ()):
                for key, value in rdn:
                    if key == "commonName":
                        client_cn = value
        address = self.server.server_address
        self.server.recorder.request({
            "conn": getattr(conn, "nv_conn_id", 0),
            "port": address[1] if isinstance(address, tuple) else 0,
            "tls": tls,
            "sni": getattr(conn, "nv_sni", None),
            "client_cn": client_cn,
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode(),
        })

    def _serve(self):
        body = self._read_body()
        self._record(body)
        self._answer(self.server.script.next_response(self.path), body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

    def _body_source(self, resp, request_body):
        piece = int(resp.get("piece_size", 65536))
        if "pattern" in resp and not resp.get("gzip"):
            size = int(resp["pattern"]["size"])
            return size, pattern_pieces(size, piece)
        if "pattern" in resp:
            # Compressed in memory: meant for bodies of a few megabytes.
            data = b"".join(pattern_pieces(int(resp["pattern"]["size"]), 1 << 20))
        elif resp.get("echo"):
            data = request_body
        elif "body_b64" in resp:
            data = base64.b64decode(resp["body_b64"])
        else:
            data = resp.get("body", "").encode()
        if resp.get("gzip"):
            data = gzip.compress(data)
        return len(data), (data[i:i + piece] for i in range(0, max(len(data), 1), piece))

    def _answer(self, resp, request_body):
        if resp.get("delay_ms"):
            time.sleep(resp["delay_ms"] / 1000.0)
        size, pieces = self._body_source(resp, request_body)
        self.send_response(int(resp.get("status", 200)), resp.get("reason"))
        if resp.get("content_type"):
            self.send_header("Content-Type", resp["content_type"])
        for name, value in resp.get("headers", []):
            self.send_header(name, value)
        if resp.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        chunked = bool(resp.get("chunked"))
        ends_by_close = bool(resp.get("no_length") or resp.get("close") or "cut_after" in resp)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif not resp.get("no_length"):
            self.send_header("Content-Length", str(resp.get("content_length", size)))
        if ends_by_close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        limit = int(resp["cut_after"]) if "cut_after" in resp else None
        sent = 0
        delay = resp.get("piece_delay_ms", 0) / 1000.0
        for data in pieces:
            if limit is not None:
                data = data[:max(0, limit - sent)]
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
                self.wfile.flush()
                sent += len(data)
            if limit is not None and sent >= limit:
                break
            if delay:
                time.sleep(delay)
        if chunked and limit is None:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        if limit is not None:
            # An answer cut off mid-body: the peer sees the connection end.
            self.connection.shutdown(socket.SHUT_RDWR)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, family, context, script, recorder):
        self.address_family = family
        self.context = context
        self.script = script
        self.recorder = recorder
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        conn_id = self.recorder.new_connection()
        if self.context is not None:
            request.settimeout(30)
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                self.recorder.handshake(False, str(error))
                request.close()
                return
            request.settimeout(None)
            self.recorder.handshake(True)
        try:
            request.nv_conn_id = conn_id
        except AttributeError:
            pass
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        # A client that goes away mid-answer is part of several tests.
        pass


class UnixHandler(Handler):
    # No TCP here: the option would fail.
    disable_nagle_algorithm = False


class UnixServer(socketserver.ThreadingUnixStreamServer):
    """Plain HTTP on a Unix-domain socket, with the same script and records."""
    daemon_threads = True

    def __init__(self, path, script, recorder):
        self.script = script
        self.recorder = recorder
        super().__init__(path, UnixHandler)

    def finish_request(self, request, client_address):
        self.recorder.new_connection()
        # BaseHTTPRequestHandler expects an address pair.
        self.RequestHandlerClass(request, ("unix", 0), self)

    def handle_error(self, request, client_address):
        pass


def tls_context(cert, key, client_ca, require_client_cert=True):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if require_client_cert:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(client_ca)

    def remember_name(sock, name, _context):
        try:
            sock.nv_sni = name
        except AttributeError:
            pass

    context.sni_callback = remember_name
    return context


def start(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread


def peer_setup(args):
    """What every peer program does first: makes its work directory and
    signs a server certificate for args.name with the CA in args.ca_dir.
    The work directory, the socket family of args.bind and the TLS context
    (clients must present a certificate of the same CA)."""
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    cert, key = pki.server_cert(args.ca_dir, os.path.join(work, "certs"), args.name)
    return work, family, tls_context(cert, key, os.path.join(args.ca_dir, "ca.crt"))


def start_pair(bind, family, context, script, recorder, handler, https_port=0, http_port=0,
               **attributes):
    """An HTTPS and a plain HTTP server on bind that share script and
    recorder, answered by handler and given attributes, started. Their
    ports as {"https": ..., "http": ...}."""
    ports = {}
    for name, tls, port in (("https", context, https_port), ("http", None, http_port)):
        srv = Server((bind, port), family, tls, script, recorder)
        srv.RequestHandlerClass = handler
        for key, value in attributes.items():
            setattr(srv, key, value)
        start(srv)
        ports[name] = srv.server_address[1]
    return ports


def add_peer_arguments(parser):
    """The options every peer program takes."""
    parser.add_argument("--work", required=True)
    parser.add_argument("--ca-dir", required=True)
    parser.add_argument("--name", required=True, help="the build's default controller name")
    parser.add_argument("--bind", default="127.0.0.1")


def announce_ready(work, ready):
    """Tells the test that started this peer where it listens:
    <work>/ready.json holds ready and the peer's pid."""
    write_json_atomic(os.path.join(work, "ready.json"), dict(ready, pid=os.getpid()))


def wait_for_stop():
    """Serves until SIGTERM or SIGINT; 0."""
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    # The parent test may die without stopping us: never outlive it.
    parent = os.getppid()
    while not stop.wait(1.0):
        if os.getppid() != parent:
            break
    return 0
