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
import sys
import time

from . import packet, server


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
    work, family, context = server.peer_setup(args)
    endpoints = []
    for index in range(args.count):
        folder = os.path.join(work, "ep%d" % index)
        os.makedirs(folder, exist_ok=True)
        endpoints.append(server.start_pair(
            args.bind, family, context, server.Script(os.path.join(folder, "routes.json")),
            server.Recorder(folder), IngestHandler))
    server.announce_ready(work, {"endpoints": endpoints})
    return server.wait_for_stop()


def main(argv):
    parser = argparse.ArgumentParser(prog="nvpeers.ingest")
    server.add_peer_arguments(parser)
    parser.add_argument("--count", type=int, default=1)
    return _serve(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
