"""The test controller: a loopback HTTPS server (client certificate required)
and a plain HTTP one that take the agent's packets, read them strictly with
classes generated from the project's own proto/, answer with packets from a
script, and record every exchange.

    python3 -m nvpeers.controller --work DIR --ca-dir PKI --name CONTROLLER \
        --proto-dir PROTO [--bind ADDR]

writes <work>/ready.json {"https": P, "http": P, "pid": N} and runs until
SIGTERM; --https-port and --http-port bind fixed ports, so that a test can
stop the controller and start it again where the agent looks for it. The
script is <work>/script.json, re-read whenever it changes (its counters then
restart):

    {"on": {KEY: ANSWER or [ANSWER, ...], ...},
     "answers": [ANSWER, ...], "default": ANSWER}

The answer to a packet is chosen by what the packet is: "on" maps
"message:NAME" (a message the agent sent), "response:NAME" (its response to
request NAME), "message" and "response" (any other), in that order of
preference, to an answer or a list of answers used in turn whose last one
repeats. A key may be preceded by a URL path prefix and a space
("/nvharvest/unified/ message:nvc_hello"): it then matches only packets
posted under that prefix, and is preferred to the same key without one, so
that one controller can lead two programs of a host apart. A packet that no
key matches takes the next of "answers", then the default (an empty 200
answer unless given). The conversation of a fresh
host is thus one script: "message:nvc_unregistered" answers with the
register request, "response:nvc_register" and "message:nvc_hello" with an
idle message, "message:nvc_ready" with idle messages and then the shutdown.

An ANSWER is an object with:

    request       {"name": N, "size": S}: a request; size defaults to the
                  payload's length, null leaves it out
    message       {"name": N, "instance_id": I, "size": S}: a message; a
                  missing instance_id is left out, true takes the one of
                  the packet being answered
    payload_b64   the payload after the header
    payload_pb    {"type": "package.message", "fields": {...}}: the payload
                  built from the project's schemas instead (fields as in
                  protobuf's JSON mapping)
    sections      [{"name": N, "data_b64": D}], data_b64 null: no data
    body_b64      the whole body instead of a packet (ill-formed answers)
    status        HTTP status (200); content_type (application/x-nvc-proto)
    headers       extra [name, value] pairs
    drop          true: close the connection without any answer (a
                  controller that goes away in the middle of a POST)

A packet that is not well formed is answered with 400 and its reason.

The provisioning service (provision.py) answers on the same ports, before
any packet is read: provisioning ("POST /ravek/.../new") and key validation
("GET /ravek/validate/KEY"), scripted by <work>/provision.json and recorded
in <work>/provision.jsonl as that file says.

<work>/exchanges.jsonl gets one JSON object per POST, in the order they
arrived: seq, time (Unix seconds, a float), conn (the connection's number),
path, headers, content_encoding, wire_file (the body as received, a file in
<work>), body_file (inflated), error (null or why the packet was refused),
kind, header (the fields present), size_present, payload ([offset, size] in
the body), sections ([{name, has_size, size, data: [offset, size]}]) and
answered (what the controller did: "request:NAME", "message:NAME", "drop",
"status:N" or "empty").
"""

import argparse
import base64
import json
import os
import socket
import sys
import threading
import time

from google.protobuf import json_format

from . import packet, provision, server

CONTENT_TYPE = "application/x-nvc-proto"


def _b64(data):
    return base64.b64encode(data).decode()


class Script(server.WatchedScript):
    """The answers of script.json: by what the agent sent, then in turn."""

    def __init__(self, path):
        super().__init__(path)
        self._load({})

    def _load(self, data):
        self.rules = data.get("on", {})
        self.rule_used = {}
        self.answers = data.get("answers", [])
        self.default = data.get("default", {})
        self.used = 0

    def _rule(self, key, path):
        """The rule key for key: the one with the longest prefix of path,
        else the plain one, else None."""
        best = None
        for rule in self.rules:
            prefix, _, rest = rule.partition(" ")
            if rest == key and path.startswith(prefix) and (
                    best is None or len(prefix) > len(best.partition(" ")[0])):
                best = rule
        if best is None and key in self.rules:
            best = key
        return best

    def next_answer(self, keys=(), path=""):
        """The answer for a packet matching the first of keys that a rule
        names, else the next one in turn."""
        with self.lock:
            self._reload()
            for key in keys:
                key = self._rule(key, path)
                if key is None:
                    continue
                entry = self.rules[key]
                if isinstance(entry, dict):
                    return entry
                if entry:
                    index = self.rule_used.get(key, 0)
                    self.rule_used[key] = index + 1
                    return entry[min(index, len(entry) - 1)]
            if self.used < len(self.answers):
                self.used += 1
                return self.answers[self.used - 1]
            return self.default


def rule_keys(parsed):
    """The rule keys of a packet the agent sent, most specific first."""
    kind = parsed["kind"]
    sub = parsed["header"].get(kind, {})
    name = sub.get("request_name") if kind == "response" else sub.get("name")
    keys = []
    if name is not None:
        keys.append("%s:%s" % (kind, name))
    keys.append(kind)
    return keys


class Journal:
    """One JSON object per exchange and line; the bytes of each exchange in
    files beside it, so that large packets keep the lines small."""

    def __init__(self, work):
        self.work = work
        self.path = os.path.join(work, "exchanges.jsonl")
        self.lock = threading.Lock()
        # A controller started again in the same directory goes on counting,
        # so that the files of earlier exchanges stay theirs.
        try:
            with open(self.path) as journal:
                self.seq = sum(1 for _ in journal)
        except FileNotFoundError:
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


def message_class(pb, full_name):
    """The generated class of "package.message" among the loaded schemas."""
    package, _, name = full_name.rpartition(".")
    for module in pb.values():
        descriptor = module.DESCRIPTOR
        if descriptor.package == package and name in descriptor.message_types_by_name:
            return getattr(module, name)
    raise KeyError("no message type %s in the schemas" % full_name)


def answer_payload(answer, pb):
    if "payload_pb" in answer:
        wanted = answer["payload_pb"]
        message = message_class(pb, wanted["type"])()
        json_format.ParseDict(wanted.get("fields", {}), message)
        return message.SerializeToString()
    return base64.b64decode(answer.get("payload_b64", ""))


def answer_body(answer, pb, agent_instance_id=None):
    """The body of a scripted answer to a packet from agent_instance_id."""
    if "body_b64" in answer:
        return base64.b64decode(answer["body_b64"])
    payload = answer_payload(answer, pb)
    header = pb["nvc_proto"].header()
    if "request" in answer:
        wanted, sub = answer["request"], header.request
    elif "message" in answer:
        wanted, sub = answer["message"], header.message
        if wanted.get("instance_id") is True:
            if agent_instance_id is not None:
                sub.instance_id = agent_instance_id
        elif "instance_id" in wanted:
            sub.instance_id = wanted["instance_id"]
    else:
        return b""
    sub.name = wanted["name"]
    size = wanted.get("size", len(payload))
    if size is not None:
        sub.size = size
    sections = []
    for section in answer.get("sections", []):
        data = section.get("data_b64")
        sections.append((section["name"], None if data is None else base64.b64decode(data)))
    return packet.build_packet(pb, header, payload, sections)


def instance_id(parsed):
    return parsed["header"].get(parsed["kind"], {}).get("instance_id")


def describe(answer):
    """What an answer does, for the journal."""
    if answer.get("drop"):
        return "drop"
    if answer.get("status", 200) != 200:
        return "status:%d" % answer["status"]
    for kind in ("request", "message"):
        if kind in answer:
            return "%s:%s" % (kind, answer[kind]["name"])
    return "empty"


class ControllerHandler(server.Handler):
    def _serve(self):
        wire = self._read_body()
        if self.server.provisioning.serve(self, wire):
            return
        encoding = self.headers.get("Content-Encoding")
        journal = self.server.journal
        seq = journal.next_seq()
        entry = {
            "seq": seq,
            "time": time.time(),
            "conn": getattr(self.connection, "nv_conn_id", 0),
            "path": self.path,
            "method": self.command,
            "headers": [[k, v] for k, v in self.headers.items()],
            "content_encoding": encoding,
            "wire_file": journal.save(seq, "wire", wire),
            "body_file": None,
            "error": None,
        }
        parsed = None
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
        if entry["error"]:
            entry["answered"] = "status:400"
            journal.record(entry)
            self._answer({"status": 400, "content_type": "text/plain",
                          "body": entry["error"] + "\n"}, wire)
            return
        answer = self.server.script.next_answer(rule_keys(parsed), self.path)
        entry["answered"] = describe(answer)
        # Recorded before answering: once the agent has the answer, a test
        # may look for the exchange.
        journal.record(entry)
        if answer.get("drop"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        response = {
            "status": answer.get("status", 200),
            "content_type": answer.get("content_type", CONTENT_TYPE),
            "headers": answer.get("headers", []),
            "body_b64": _b64(answer_body(answer, self.server.pb, instance_id(parsed))),
        }
        self._answer(response, wire)

    do_GET = do_POST = _serve


def _serve(args):
    work, family, context = server.peer_setup(args)
    pb = packet.load_schemas(os.path.abspath(args.proto_dir), os.path.join(work, "pb"))
    ports = server.start_pair(
        args.bind, family, context, Script(os.path.join(work, "script.json")),
        server.Recorder(work), ControllerHandler, args.https_port, args.http_port, pb=pb,
        journal=Journal(work), provisioning=provision.Provisioning(work, args.ca_dir))
    server.announce_ready(work, ports)
    return server.wait_for_stop()


def add_controller_arguments(parser):
    """The options of the test controller that the programs built on it share."""
    server.add_peer_arguments(parser)
    parser.add_argument("--proto-dir", required=True, help="the project's proto/ directory")
    parser.add_argument("--https-port", type=int, default=0)


def main(argv):
    parser = argparse.ArgumentParser(prog="nvpeers.controller")
    add_controller_arguments(parser)
    parser.add_argument("--http-port", type=int, default=0)
    return _serve(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
