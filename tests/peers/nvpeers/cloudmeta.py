"""A fake cloud instance-metadata service: plain HTTP, one value per path.

    python3 -m nvpeers.cloudmeta --work DIR --bind ADDRESS [--port 80]

It listens on ADDRESS:PORT (the tests run it inside a network namespace of
their own, on the link-local metadata address or a CloudStack server address
put on that namespace's lo), writes <work>/ready.json ({"port": P, "pid": N})
once it listens, records every request in <work>/requests.jsonl as the
server of server.py does, and answers from <work>/cloud.json, re-read when
it changes:

    {"token": "SECRET",
     "require": [["Metadata", "true"]],
     "items": {"/latest/meta-data/instance-id": "i-0123",
               "/latest/meta-data/ami-id": {"status": 500},
               "/metadata/instance/compute/vmId?api-version=2017-08-01&format=text":
                   [{"status": 503}, "a-value"]},
     "default": {"status": 404}}

token     session tokens are enforced as the EC2 service does: PUT
          /latest/api/token with "X-aws-ec2-metadata-token-ttl-seconds" of 1
          to 21600 answers the token (400 without a valid lifetime), and
          every other request without the header "X-aws-ec2-metadata-token"
          carrying it answers 401.
require   header lines every request must carry (names in any case, values
          exact), as the Azure service demands "Metadata: true"; 400 else.
items     answers by path: the full path with its query first, then the path
          alone. A text is a 200 answer of that text as text/plain; an object
          is a RESPONSE of server.py (content_type defaults to text/plain, ""
          sends none); a list answers in turn and repeats its last entry.
default   the answer for paths without an item (404).

It stops on SIGTERM, or by itself once its parent is gone.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading

from . import server

TOKEN_PATH = "/latest/api/token"
TOKEN_HEADER = "X-aws-ec2-metadata-token"
TTL_HEADER = "X-aws-ec2-metadata-token-ttl-seconds"
MAX_TTL = 21600


class CloudScript(server.Script):
    """cloud.json with a counter per listed item."""

    def __init__(self, path):
        super().__init__(path)
        self.data = {}

    def _reload(self):
        stamp = self.stamp
        super()._reload()
        if self.stamp != stamp:
            with open(self.path) as source:
                self.data = json.load(source)

    def answer(self, method, path, headers):
        with self.lock:
            self._reload()
            data = self.data
            token = data.get("token")
            for name, value in data.get("require", []):
                if headers.get(name) != value:
                    return {"status": 400, "body": "Bad request\n"}
            if token is not None and method == "PUT" and path == TOKEN_PATH:
                ttl = headers.get(TTL_HEADER, "")
                if not ttl.isdigit() or not 1 <= int(ttl) <= MAX_TTL:
                    return {"status": 400, "body": "Bad request\n"}
                return {"status": 200, "content_type": "text/plain", "body": token}
            if token is not None and headers.get(TOKEN_HEADER) != token:
                return {"status": 401, "body": "Unauthorized\n"}
            items = data.get("items", {})
            key = path if path in items else path.split("?", 1)[0]
            if key not in items:
                return data.get("default", {"status": 404, "body": "Not Found\n"})
            entry = items[key]
            if isinstance(entry, list):
                index = self.counters.get(key, 0)
                self.counters[key] = index + 1
                entry = entry[min(index, len(entry) - 1)]
            if isinstance(entry, str):
                return {"status": 200, "content_type": "text/plain", "body": entry}
            resp = dict(entry)
            resp.setdefault("content_type", "text/plain")
            return resp


class CloudHandler(server.Handler):
    def _serve(self):
        body = self._read_body()
        self._record(body)
        self._answer(self.server.script.answer(self.command, self.path, self.headers), body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve


class CloudServer(server.Server):
    def __init__(self, address, script, recorder):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.context = None
        self.script = script
        self.recorder = recorder
        server.ThreadingHTTPServer.__init__(self, address, CloudHandler)


def main(argv):
    parser = argparse.ArgumentParser(prog="nvpeers.cloudmeta")
    parser.add_argument("--work", required=True)
    parser.add_argument("--bind", required=True)
    parser.add_argument("--port", type=int, default=80)
    args = parser.parse_args(argv)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    script = CloudScript(os.path.join(work, "cloud.json"))
    srv = CloudServer((args.bind, args.port), script, server.Recorder(work))
    server.start(srv)
    server.write_json_atomic(os.path.join(work, "ready.json"),
                             {"port": srv.server_address[1], "pid": os.getpid()})
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    parent = os.getppid()
    while not stop.wait(0.5):
        if os.getppid() != parent:
            break
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
