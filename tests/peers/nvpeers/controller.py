"""The test controller: a loopback HTTPS server (client certificate required)
and a plain HTTP one that take the agent's packets, read them strictly with
classes generated from the project's own proto/, answer with packets from a
script, and record every exchange.

    python3 -m nvpeers.controller --work DIR --ca-dir PKI --name CONTROLLER \
        --proto-dir PROTO [--bind ADDR]

writes <work>/ready.json {"https": P, "http": P, "pid": N} and runs until
SIGTERM. The script is <work>/script.json, re-read whenever it changes:

    {"answers": [ANSWER, ...], "default": ANSWER}

Answers are used in turn, then the default (an empty 200 answer unless
given). An ANSWER is an object with:

    request       {"name": N, "size": S}: a request; size defaults to the
                  payload's length, null leaves it out
    message       {"name": N, "instance_id": I, "size": S}: a message; a
                  missing instance_id is left out
    payload_b64   the payload after the header
    sections      [{"name": N, "data_b64": D}], data_b64 null: no data
    body_b64      the whole body instead of a packet (ill-formed answers)
    status        HTTP status (200); content_type (application/x-nvc-proto)
    headers       extra [name, value] pairs

A packet that is not well formed is answered with 400 and its reason.

<work>/exchanges.jsonl gets one JSON object per POST, in the order they
arrived: seq, path, headers, content_encoding, wire_file (the body as
received, a file in <work>), body_file (inflated), error (null or why the
packet was refused), kind, header (the fields present), size_present,
payload ([offset, size] in the body) and sections ([{name, has_size, size,
data: [offset, size]}]).
"""

import argparse
import base64
import json
import os
import signal
import socket
import sys
import threading

from . import packet, pki, server

CONTENT_TYPE = "application/x-nvc-proto"


def _b64(data):
    return base64.b64encode(data).decode()


class Script:
    """The answers of script.json, used in turn."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.answers = []
        self.default = {}
        self.used = 0

    def next_answer(self):
        with self.lock:
            try:
                st = os.stat(self.path)
                stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
                if stamp != self.stamp:
                    with open(self.path) as source:
                        data = json.load(source)
                    self.stamp = stamp
                    self.answers = data.get("answers", [])
                    self.default = data.get("default", {})
                    self.used = 0
            except FileNotFoundError:
                pass
            if self.used < len(self.answers):
                self.used += 1
                return self.answers[self.used - 1]
            return self.default


class Journal:
    """One JSON object per exchange and line; the bytes of each exchange in
    files beside it, so that large packets keep the lines small."""

    def __init__(self, work):
        self.work = work
        self.path = os.path.join(work, "exchanges.jsonl")
        self.lock = threading.Lock()
        self.seq = 0

    def next_seq(self):
        with self.lock:
            self.seq += 1
            return self.seq

    def save(self, seq, what, data):
        name = "ex%d.%s" % (seq, what)
        with open(os.path.join(self.work, name), "wb") as out:
            out.write(data)
        return name

    def record(self, entry):
        with self.lock:
            with open(self.path, "a") as out:
                out.write(json.dumps(entry) + "\n")


def answer_body(answer, pb):
    """The body of a scripted answer."""
    if "body_b64" in answer:
        return base64.b64decode(answer["body_b64"])
    payload = base64.b64decode(answer.get("payload_b64", ""))
    header = pb["nvc_proto"].header()
    if "request" in answer:
        spec, sub = answer["request"], header.request
    elif "message" in answer:
        spec, sub = answer["message"], header.message
        if "instance_id" in spec:
            sub.instance_id = spec["instance_id"]
    else:
        return b""
    sub.name = spec["name"]
    size = spec.get("size", len(payload))
    if size is not None:
        sub.size = size
    sections = []
    for section in answer.get("sections", []):
        data = section.get("data_b64")
        sections.append((section["name"], None if data is None else base64.b64decode(data)))
    return packet.build_packet(pb, header, payload, sections)


class ControllerHandler(server.Handler):
    def _serve(self):
        wire = self._read_body()
        encoding = self.headers.get("Content-Encoding")
        journal = self.server.journal
        seq = journal.next_seq()
        entry = {
            "seq": seq,
            "path": self.path,
            "method": self.command,
            "headers": [[k, v] for k, v in self.headers.items()],
            "content_encoding": encoding,
            "wire_file": journal.save(seq, "wire", wire),
            "body_file": None,
            "error": None,
        }
        try:
            body = packet.inflate(wire, encoding)
            entry["body_file"] = journal.save(seq, "body", body)
            parsed = packet.parse_agent_packet(body, self.server.pb)
            entry.update({
                "kind": parsed["kind"],
                "header": parsed["header"],
                "size_present": parsed["size_present"],
                "payload": parsed["payload"],
                "sections": [{"name": s["name"], "has_size": s["has_size"], "size": s["size"],
                              "data": s["data"]} for s in parsed["sections"]],
            })
        except packet.PacketError as error:
            entry["error"] = str(error)
        journal.record(entry)
        if entry["error"]:
            self._answer({"status": 400, "content_type": "text/plain",
                          "body": entry["error"] + "\n"}, wire)
            return
        answer = self.server.script.next_answer()
        response = {
            "status": answer.get("status", 200),
            "content_type": answer.get("content_type", CONTENT_TYPE),
            "headers": answer.get("headers", []),
            "body_b64": _b64(answer_body(answer, self.server.pb)),
        }
        self._answer(response, wire)

    do_POST = _serve


def _serve(args):
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    pb = packet.load_schemas(os.path.abspath(args.proto_dir), os.path.join(work, "pb"))
    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    cert, key = pki.server_cert(args.ca_dir, os.path.join(work, "certs"), args.name)
    context = server.tls_context(cert, key, os.path.join(args.ca_dir, "ca.crt"))
    script = Script(os.path.join(work, "script.json"))
    recorder = server.Recorder(work)
    journal = Journal(work)
    servers = []
    for tls in (context, None):
        srv = server.Server((args.bind, 0), family, tls, script, recorder)
        srv.RequestHandlerClass = ControllerHandler
        srv.pb = pb
        srv.journal = journal
        server.start(srv)
        servers.append(srv)
    server.write_json_atomic(os.path.join(work, "ready.json"), {
        "https": servers[0].server_address[1], "http": servers[1].server_address[1],
        "pid": os.getpid()})
    return wait_for_stop()


def wait_for_stop():
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    # The parent test may die without stopping us: never outlive it.
    parent = os.getppid()
    while not stop.wait(1.0):
        if os.getppid() != parent:
            break
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="nvpeers.controller")
    parser.add_argument("--work", required=True)
    parser.add_argument("--ca-dir", required=True)
    parser.add_argument("--name", required=True, help="the build's default controller name")
    parser.add_argument("--proto-dir", required=True, help="the project's proto/ directory")
    parser.add_argument("--bind", default="127.0.0.1")
    return _serve(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
