"""The controller packet format on the peers' side: message classes generated
from the project's own proto/ at run time, a strict reader of the packets the
agent sends and a writer of the packets the controller answers with.

A packet body: 0x01, 0x00, the header length H (u32 big-endian), the
nvc_proto.header (H bytes), the payload (the size its request, response or
message names), then sections up to the end: a section header length L (u32
big-endian), the nvc_proto.section_header (L bytes), and its data (the size
it names; absent: no data).
"""

import glob
import importlib
import os
import struct
import subprocess
import sys
import zlib

PROTOC = "protoc"


class PacketError(Exception):
    """The agent sent something that is not a well-formed packet."""


def load_schemas(proto_dir, out_dir):
    """Generates the Python classes of every schema in proto_dir into out_dir
    and returns the imported modules by schema name."""
    os.makedirs(out_dir, exist_ok=True)
    protos = sorted(glob.glob(os.path.join(proto_dir, "*.proto")))
    subprocess.run([PROTOC, "--python_out=" + out_dir, "-I", proto_dir] + protos, check=True,
                   timeout=120)
    if out_dir not in sys.path:
        sys.path.insert(0, out_dir)
    modules = {}
    for proto in protos:
        stem = os.path.splitext(os.path.basename(proto))[0]
        modules[stem] = importlib.import_module(stem + "_pb2")
    return modules


def inflate(wire, content_encoding):
    """The packet body of a POST: one whole zlib stream when the encoding is
    "deflate", the bytes unchanged when there is none."""
    if not content_encoding:
        return wire
    if content_encoding != "deflate":
        raise PacketError("unexpected Content-Encoding %r" % content_encoding)
    stream = zlib.decompressobj()
    try:
        body = stream.decompress(wire)
    except zlib.error as error:
        raise PacketError("body is no zlib stream: %s" % error)
    if not stream.eof:
        raise PacketError("zlib stream is not finished")
    if stream.unused_data:
        raise PacketError("%d bytes after the zlib stream" % len(stream.unused_data))
    return body


def _u32(body, at, what):
    if at + 4 > len(body):
        raise PacketError("%s: %d bytes left, 4 needed" % (what, len(body) - at))
    return struct.unpack(">I", body[at:at + 4])[0]


def _parse_exact(message, data, what):
    try:
        message.ParseFromString(data)
    except Exception as error:  # DecodeError under every runtime flavour
        raise PacketError("%s does not parse: %s" % (what, error))
    if not message.IsInitialized():
        raise PacketError("%s lacks required fields" % what)
    if message.SerializeToString() != data:
        raise PacketError("%s is not in canonical wire form" % what)


def _fields(message):
    """The fields present, by name, with nested messages as dicts."""
    out = {}
    for field, value in message.ListFields():
        out[field.name] = _fields(value) if hasattr(value, "ListFields") else value
    return out


def parse_agent_packet(body, pb):
    """Reads a packet the agent sent, strictly. Returns a dict: header (the
    fields present), kind ("response" or "message"), size_present, payload
    and sections ([{name, has_size, size, data}]), payload and data being
    [offset, size] within the body."""
    if len(body) < 6:
        raise PacketError("%d bytes, no preamble" % len(body))
    if body[0] != 1 or body[1] != 0:
        raise PacketError("preamble begins %02x %02x" % (body[0], body[1]))
    header_len = _u32(body, 2, "preamble")
    if header_len > len(body) - 6:
        raise PacketError("header length %d past the end (%d bytes)" % (header_len, len(body)))
    header = pb["nvc_proto"].header()
    _parse_exact(header, bytes(body[6:6 + header_len]), "header")
    present = [name for name in ("request", "response", "message") if header.HasField(name)]
    if present not in (["response"], ["message"]):
        raise PacketError("header holds %s" % (present or "nothing"))
    kind = present[0]
    sub = getattr(header, kind)
    size_present = sub.HasField("size")
    if kind == "response" and sub.status == 1000:
        if size_present:
            raise PacketError("status 1000 with a size")
        if not sub.HasField("protocol_error_code") or not sub.HasField("protocol_error_details"):
            raise PacketError("status 1000 without protocol error code and details")
    elif not size_present:
        raise PacketError("%s without size" % kind)
    at = 6 + header_len
    size = sub.size if size_present else 0
    if size > len(body) - at:
        raise PacketError("payload size %d past the end (%d left)" % (size, len(body) - at))
    payload = [at, size]
    at += size
    sections = []
    while at < len(body):
        length = _u32(body, at, "section %d" % len(sections))
        at += 4
        if length > len(body) - at:
            raise PacketError("section header length %d past the end" % length)
        section = pb["nvc_proto"].section_header()
        _parse_exact(section, bytes(body[at:at + length]), "section header %d" % len(sections))
        at += length
        has_size = section.HasField("size")
        data = [at, 0]
        if has_size:
            if section.size > len(body) - at:
                raise PacketError("section %r size %d past the end" % (section.name, section.size))
            data = [at, section.size]
            at += section.size
        sections.append({"name": section.name, "has_size": has_size,
                         "size": section.size if has_size else None, "data": data})
    return {"header": _fields(header), "kind": kind, "size_present": size_present,
            "payload": payload, "sections": sections}


def build_packet(pb, header, payload=b"", sections=()):
    """A controller packet: header is an nvc_proto.header message whose size
    fields the caller set (it may lack required fields on purpose); sections
    are (name, data or None) pairs."""
    head = header.SerializePartialToString()
    out = bytearray(b"\x01\x00" + struct.pack(">I", len(head)) + head + payload)
    for name, data in sections:
        section = pb["nvc_proto"].section_header(name=name)
        if data is not None:
            section.size = len(data)
        encoded = section.SerializePartialToString()
        out += struct.pack(">I", len(encoded)) + encoded + (data or b"")
    return bytes(out)
