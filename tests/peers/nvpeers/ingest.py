"""Ingestion endpoints for the direct transport: loopback servers that
inflate and record what they receive and answer as scripted (200, 404, 503
with Retry-After, ...).

    python3 -m nvpeers.ingest --work DIR --ca-dir PKI --name CONTROLLER \
        [--count N] [--bind ADDR]

Endpoint i (0 to N-1) listens on an HTTPS port (client certificate required;
the certificate names the controller and the loopback addresses) and a plain
HTTP port. <work>/ready.json: {"endpoints": [{"https": P, "http": P}, ...],
"pid": N}. Runs until SIGTERM.

Each endpoint has its own folder <work>/ep<i>: routes.json scripts its
answers exactly as for the scriptable server (server.py; "default" answers
every path), requests.jsonl records each request as server.py does, plus
time (Unix seconds, float), data_b64 (the body inflated when it came as
"deflate", else as received) and inflate_error.
"""

import argparse
import base64
import os
import socket
import sys
import time

from . import packet, pki, server
from .controller import wait_for_stop


class IngestHandler(server.Handler):
    def _record(self, body):
        encoding = self.headers.get("Content-Encoding")
        data, error = body, None
        try:
            data = packet.inflate(body, encoding)
        except packet.PacketError as failure:
            error = str(failure)
        conn = self.connection
        self.server.recorder.request({
            "time": time.time(),
            "conn": getattr(conn, "nv_conn_id", 0),
            "port": self.server.server_address[1],
            "tls": self.server.context is not None,
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode(),
            "data_b64": base64.b64encode(data).decode(),
            "inflate_error": error,
        })


def _serve(args):
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    cert, key = pki.server_cert(args.ca_dir, os.path.join(work, "certs"), args.name)
    context = server.tls_context(cert, key, os.path.join(args.ca_dir, "ca.crt"))
    endpoints = []
    for index in range(args.count):
        folder = os.path.join(work, "ep%d" % index)
        os.makedirs(folder, exist_ok=True)
        script = server.Script(os.path.join(folder, "routes.json"))
        recorder = server.Recorder(folder)
        ports = {}
        for name, tls in (("https", context), ("http", None)):
            srv = server.Server((args.bind, 0), family, tls, script, recorder)
            srv.RequestHandlerClass = IngestHandler
            server.start(srv)
            ports[name] = srv.server_address[1]
        endpoints.append(ports)
    server.write_json_atomic(os.path.join(work, "ready.json"),
                             {"endpoints": endpoints, "pid": os.getpid()})
    return wait_for_stop()


def main(argv):
    parser = argparse.ArgumentParser(prog="nvpeers.ingest")
    parser.add_argument("--work", required=True)
    parser.add_argument("--ca-dir", required=True)
    parser.add_argument("--name", required=True, help="the build's default controller name")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--bind", default="127.0.0.1")
    return _serve(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
