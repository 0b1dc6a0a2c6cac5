"""The demo controller: the test controller (controller.py) with its
provisioning service (provision.py) on loopback, scripted for one fresh
master, printing everything it receives in readable form.

    python3 -m nvpeers.demo --work DIR --ca-dir PKI --name CONTROLLER \
        --proto-dir PROTO [--idle SECONDS] [--bind ADDR] [--https-port P]

writes <work>/ready.json {"https": P, "http": P, "pid": N} once it listens
and runs until SIGINT or SIGTERM. The conversation it leads: the master
provisions its host certificate with its API key, announces itself
unregistered and is registered, is asked to run "uname -sr" and to start
nv-updater, and then both check in every --idle seconds. Every packet is printed as it arrives: the message
or response with its payload, the host metadata, the health report and the
log lines that travel with it, and what the controller answered.
"""

import argparse
import json
import os
import struct
import sys
import threading
import time
import uuid

from . import controller, packet, provision, server

_print_lock = threading.Lock()

# The payload type of each response the demo asks for.
RESPONSE_PAYLOADS = {"execute": "master_proto.execute_output"}
CHECKIN_MESSAGES = ("nvc_unregistered", "nvc_hello", "nvc_ready", "nvc_coredump")
LEVEL_NAMES = {"C": "critical", "E": "error", "W": "warning", "I": "info", "T": "trace",
               "D": "debug"}


def say(lines):
    """Prints a block of lines at once, so that blocks of two requests never mix."""
    with _print_lock:
        sys.stdout.write("\n".join(lines) + "\n")
        sys.stdout.flush()


def stamp():
    return time.strftime("%H:%M:%S")


def masked(key):
    """An API key as the agent shows it: all but the last four characters hidden."""
    if not key:
        return "(none)"
    return "*" * max(len(key) - 4, 0) + key[-4:]


# ---- readable forms of what the master sends ----------------------------------

def dict_value(value):
    """A nvc_dict.value as plain Python."""
    if value.HasField("b"):
        return value.b
    if value.HasField("i"):
        return value.i
    if value.HasField("str"):
        return value.str
    if value.HasField("list"):
        return [dict_value(v) for v in value.list.elem]
    if value.HasField("dict"):
        return dict_items(value.dict)
    return None


def dict_items(d):
    return [(e.key, dict_value(e.value) if e.HasField("value") else None) for e in d.elem]


def tree_lines(items, indent):
    """Key: value lines, nested dicts and lists indented below their key."""
    out = []
    pad = " " * indent
    for key, value in items:
        if isinstance(value, list) and value and all(isinstance(v, tuple) for v in value):
            out.append("%s%s:" % (pad, key))
            out += tree_lines(value, indent + 2)
        elif isinstance(value, list):
            if all(not isinstance(v, (list, tuple)) for v in value):
                out.append("%s%s: %s" % (pad, key, ", ".join(str(v) for v in value) or "[]"))
            else:
                out.append("%s%s:" % (pad, key))
                for number, element in enumerate(value):
                    if isinstance(element, list):
                        out.append("%s  [%d]" % (pad, number))
                        out += tree_lines(element, indent + 4)
                    else:
                        out.append("%s  - %s" % (pad, element))
        else:
            out.append("%s%s: %s" % (pad, key, value))
    return out


def metadata_lines(pb, data):
    metadata = controller.message_class(pb, "host_metadata.metadata")()
    metadata.ParseFromString(data)
    out = ["    host metadata (host uuid %s, collected %s):" % (
        metadata.host_uuid or "not yet assigned",
        time.strftime("%H:%M:%S", time.localtime(metadata.timestamp))
        if metadata.HasField("timestamp") else "-")]
    return out + tree_lines(dict_items(metadata.data), 6)


def health_lines(pb, data):
    update = controller.message_class(pb, "nvc_health.status_update")()
    update.ParseFromString(data)
    status = type(update).DESCRIPTOR.fields_by_name["status"].enum_type.values_by_number
    out = ["    health: %s" % status[update.status].name.replace("STATUS_", "").lower()]
    kinds = {1: "error", 2: "warning", 3: "info"}
    for item in update.item:
        out.append("      %s: %s" % (kinds.get(item.type, item.type), item.details))
    return out


def log_lines(stream):
    """The records of the embedded log ring: length, time, NUL-padded text."""
    out = []
    at = 0
    while at + 8 <= len(stream):
        length, when = struct.unpack(">II", stream[at:at + 8])
        if length < 8 or at + length > len(stream):
            break
        text = stream[at + 8:at + length].split(b"\0", 1)[0].decode("utf-8", "replace")
        out.append((when, text))
        at += length
    return out


def checkin_lines(pb, payload):
    checkin = controller.message_class(pb, "nvc_control_proto.checkin_message")()
    checkin.ParseFromString(payload)
    parts = []
    if checkin.app_version:
        parts.append("program %s" % checkin.app_version)
    if checkin.nvc_version:
        parts.append("library %s" % checkin.nvc_version)
    if checkin.platform:
        parts.append("platform %s" % checkin.platform)
    if checkin.HasField("app_config_version"):
        parts.append("client list %s" % checkin.app_config_version.decode(errors="replace"))
    return ["    " + ", ".join(parts)] if parts else []


def response_lines(pb, header, payload):
    status = header.get("status")
    name = header.get("request_name", "?")
    if status == 1000:
        return ["    protocol error %s: %s" % (header.get("protocol_error_code"),
                                              header.get("protocol_error_details"))]
    if status == 500:
        details = controller.message_class(pb, "master_proto.error_details")()
        try:
            details.ParseFromString(payload)
            return ["    failed: %s" % details.reason]
        except Exception:  # not every program's error payload is this one
            return ["    failed (%d bytes of error details)" % len(payload)]
    out = ["    OK"]
    if name in RESPONSE_PAYLOADS and payload:
        output = controller.message_class(pb, RESPONSE_PAYLOADS[name])()
        output.ParseFromString(payload)
        out = ["    OK, exit code %d" % output.exit_code]
        for label, text in (("output", output.standard_output), ("errors", output.standard_error)):
            for line in text.splitlines():
                out.append("      %s: %s" % (label, line))
    return out


class ReadableJournal(controller.Journal):
    """The controller's journal, and every exchange printed as it is recorded."""

    def __init__(self, work, pb):
        super().__init__(work)
        self.pb = pb
        self.log_seen = 0

    def record(self, entry):
        super().record(entry)
        try:
            say(self.describe(entry))
        except Exception as error:  # printing must never break the conversation
            say(["[%s] packet %d: could not print it (%s)" % (stamp(), entry["seq"], error)])

    def describe(self, entry):
        if entry.get("error"):
            return ["[%s] packet %d refused: %s" % (stamp(), entry["seq"], entry["error"])]
        with open(os.path.join(self.work, entry["body_file"]), "rb") as source:
            body = source.read()
        kind = entry["kind"]
        header = entry["header"].get(kind, {})
        at, size = entry["payload"]
        payload = body[at:at + size]
        if kind == "message":
            name = header.get("name", "?")
            title = "message %s" % name
        else:
            name = header.get("request_name", "?")
            title = "response to %s" % name
        lines = ["", "[%s] <- %s (from %s, %d bytes on the wire)" % (
            stamp(), title, header.get("instance_id", "?"), os.path.getsize(
                os.path.join(self.work, entry["wire_file"])))]
        if kind == "message" and name in CHECKIN_MESSAGES:
            lines += checkin_lines(self.pb, payload)
        elif kind == "response":
            lines += response_lines(self.pb, header, payload)
        logs = b""
        for section in entry["sections"]:
            at, size = section["data"]
            data = body[at:at + size]
            if section["name"] == "host_metadata":
                lines += metadata_lines(self.pb, data)
            elif section["name"] == "nvc_health_update":
                lines += health_lines(self.pb, data)
            elif section["name"] == "nvc_logs":
                logs += data
            else:
                lines.append("    section %s: %d bytes" % (section["name"], size))
        records = log_lines(logs)
        if records:
            lines.append("    log (%d lines):" % len(records))
            for _, text in records:
                lines.append("      " + text)
        lines.append("   -> %s" % entry.get("answered", "?").replace(":", " "))
        return lines


class ReadableProvisioning(provision.Provisioning):
    """The provisioning service, and every request printed as it is recorded."""

    def _record(self, handler, kind, body, response):
        super()._record(handler, kind, body, response)
        key = handler.headers.get("X-Norvane-API-Key")
        lines = ["", "[%s] <- %s request %s %s" % (stamp(), kind, handler.command, handler.path),
                 "    client certificate: %s" % (provision.client_cn(handler.connection)
                                                 or "none"),
                 "    API key: %s" % masked(key)]
        if body:
            try:
                for key_name, value in json.loads(body.decode()).items():
                    lines.append("    %s: %s" % (key_name, value))
            except ValueError:
                lines.append("    body: %d bytes" % len(body))
        status = response["status"]
        if status == 200 and kind == "provision":
            lines.append("   -> 200, a host certificate and key signed by the test CA")
        else:
            lines.append("   -> %d" % status)
        say(lines)


def script(host_uuid, idle):
    """The conversation of one fresh master, in controller.py's script form."""
    idle_answer = {"message": {"name": "nvc_idle", "instance_id": True},
                   "payload_pb": {"type": "nvc_control_proto.idle_message",
                                  "fields": {"timeout": idle}}}
    return {
        "on": {
            "message:nvc_unregistered": {
                "request": {"name": "nvc_register"},
                "payload_pb": {"type": "nvc_control_proto.register_input",
                               "fields": {"host_uuid": host_uuid}}},
            "response:nvc_register": {
                "request": {"name": "execute"},
                "payload_pb": {"type": "master_proto.execute_input",
                               "fields": {"command_line": "uname -sr"}}},
            "response:execute": {"request": {"name": "start_updater"}},
        },
        "default": idle_answer,
    }


def serve(args):
    work, family, context = server.peer_setup(args)
    host_uuid = str(uuid.uuid4()).upper()
    server.write_json_atomic(os.path.join(work, "script.json"), script(host_uuid, args.idle))
    pb = packet.load_schemas(os.path.abspath(args.proto_dir), os.path.join(work, "pb"))
    ports = server.start_pair(
        args.bind, family, context, controller.Script(os.path.join(work, "script.json")),
        server.Recorder(work), controller.ControllerHandler, args.https_port, pb=pb,
        journal=ReadableJournal(work, pb), provisioning=ReadableProvisioning(work, args.ca_dir))
    server.announce_ready(work, ports)
    say(["[%s] controller %s listening on https://%s:%d (host uuid to assign: %s)" % (
        stamp(), args.name, args.bind, ports["https"], host_uuid)])
    return server.wait_for_stop()


def main(argv):
    parser = argparse.ArgumentParser(prog="nvpeers.demo")
    controller.add_controller_arguments(parser)
    parser.add_argument("--idle", type=int, default=15,
                        help="seconds between the master's check-ins")
    return serve(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
