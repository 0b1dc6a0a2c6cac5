"""The provisioning service of the test controller: issues a host certificate
and private key per request, signed by the build's test CA, or answers a
scripted error; validates API keys; records what it received.

    python3 -m nvpeers.provision --work DIR --ca-dir PKI --name CONTROLLER \
        [--bind ADDR]

writes <work>/ready.json {"https": P, "http": P, "pid": N} and runs until
SIGTERM. Paths outside the service fall through to routes.json, as for the
scriptable server (server.py).

Another server takes the service on by composition: build one Provisioning
and call its serve(handler, body) first in the handler; it answers and
returns True for the service's paths, False for the rest.

    POST /ravek/<product>/<kind>/<instance>/new   provisioning
    GET  /ravek/validate/<key>                    key validation

The script is <work>/provision.json, re-read whenever it changes:

    {"answers": [ANSWER, ...], "default": ANSWER, "valid_keys": [KEY, ...]}

Provisioning requests take the answers in turn, then the default ({"issue":
"pkcs8"} unless given). An ANSWER is an object with:

    issue     the key form after the certificate: "pkcs8", "pkcs1", "ec",
              "encrypted" (encrypted PKCS#8), "key_only" (a PKCS#8 key
              and no certificate), "chained" (a PKCS#8 key after the
              certificate and the CA's), "garbled_chain" (the same with a
              block of garbage for the CA's), "mismatched" (the PKCS#8 key of
              another pair) or "truncated_key" (a PKCS#8 key cut short
              inside its block)
    cn        the issued certificate's common name ("host-<seq>")
    status    HTTP status (200)
    json      a JSON error object as the body (application/json)
    body      a text body as it stands
    headers   extra [name, value] pairs (a redirect's Location)

Validation answers 200 for a key of valid_keys or one that a successful
provisioning request carried, else 404 with a JSON error.

<work>/provision.jsonl gets one JSON object per request: seq, kind
("provision" or "validate"), method, path, headers ([name, value] as
received), body_b64, tls, client_cn, status and answer_b64 (the body sent).
"""

import argparse
import base64
import json
import os
import re
import subprocess
import sys
import threading

from . import pki, server

PROVISION_PATH = re.compile(r"^/ravek/[^/?]+/[^/?]+/[^/?]+/new$")
VALIDATE_PATH = re.compile(r"^/ravek/validate/([^/?]+)$")


def _openssl(args, data=None):
    return subprocess.run(["openssl"] + args, input=data, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60).stdout


def client_cn(connection):
    """The common name of the client certificate, or None."""
    if not hasattr(connection, "getpeercert"):
        return None
    for rdn in (connection.getpeercert() or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


class Provisioning(server.WatchedScript):
    """The service's state: script, records and the keys it issued for."""

    def __init__(self, work, ca_dir):
        super().__init__(os.path.join(work, "provision.json"))
        self.work = work
        self.ca_dir = ca_dir
        self.issued_dir = os.path.join(work, "issued")
        self._load({})
        self.seq = 0
        self.records = 0
        self.provisioned_keys = set()
        # Signing shares the serial file of the issued folder.
        self.issue_lock = threading.Lock()

    def _load(self, data):
        self.script = data
        self.used = 0

    def _next_answer(self):
        with self.lock:
            self._reload()
            self.seq += 1
            answers = self.script.get("answers", [])
            if self.used < len(answers):
                self.used += 1
                return self.seq, answers[self.used - 1]
            return self.seq, self.script.get("default", {"issue": "pkcs8"})

    def _issue(self, seq, form, cn):
        """The PEM text of a new certificate followed by a key of the form."""
        stem = "host-%d" % seq
        with self.issue_lock:
            crt, key = pki.sign(self.ca_dir, self.issued_dir, stem, cn, client=True,
                                traditional=form == "pkcs1")
        with open(crt, "rb") as source:
            cert_text = source.read()
        with open(key, "rb") as source:
            key_text = source.read()
        if form == "ec":
            # Only the key's form matters to the agent, which must refuse it.
            key_text = _openssl(["ecparam", "-name", "prime256v1", "-genkey", "-noout"])
        elif form == "encrypted":
            key_text = _openssl(["pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:test"],
                                key_text)
        elif form == "key_only":
            cert_text = b""
        elif form in ("chained", "garbled_chain"):
            with open(os.path.join(self.ca_dir, "ca.crt"), "rb") as source:
                chain = source.read()
            if form == "garbled_chain":
                chain = b"-----BEGIN CERTIFICATE-----\nR2FyYmFnZQ==\n-----END CERTIFICATE-----\n"
            cert_text += chain
        elif form == "mismatched":
            with self.issue_lock:
                _, other = pki.sign(self.ca_dir, self.issued_dir, stem + "-other", cn,
                                    client=True)
            with open(other, "rb") as source:
                key_text = source.read()
        elif form == "truncated_key":
            lines = key_text.splitlines(keepends=True)
            key_text = b"".join(lines[:4] + lines[-1:])
        return cert_text + key_text

    def _provision(self, handler):
        seq, answer = self._next_answer()
        if "issue" in answer:
            cn = answer.get("cn", "host-%d" % seq)
            data = self._issue(seq, answer["issue"], cn)
            key = handler.headers.get("X-Norvane-API-Key")
            if key and answer.get("status", 200) < 300:
                with self.lock:
                    self.provisioned_keys.add(key)
            response = {"status": answer.get("status", 200),
                        "content_type": "application/x-pem-file",
                        "body_b64": base64.b64encode(data).decode()}
        elif "json" in answer:
            response = {"status": answer.get("status", 404), "content_type": "application/json",
                        "body": json.dumps(answer["json"])}
        else:
            response = {"status": answer.get("status", 200), "content_type": "text/plain",
                        "body": answer.get("body", "")}
        response["headers"] = answer.get("headers", [])
        return response

    def _validate(self, handler, key):
        with self.lock:
            self._reload()
            valid = key in self.provisioned_keys or key in self.script.get("valid_keys", [])
        if valid and client_cn(handler.connection):
            return {"status": 200, "content_type": "application/json", "body": "{}"}
        return {"status": 404, "content_type": "application/json",
                "body": json.dumps({"originator": "ravek", "code": "not_found",
                                    "description": "Unknown API key"})}

    def _record(self, handler, kind, body, response):
        sent = (base64.b64decode(response["body_b64"]) if "body_b64" in response
                else response.get("body", "").encode())
        entry = {
            "kind": kind,
            "method": handler.command,
            "path": handler.path,
            "headers": [[k, v] for k, v in handler.headers.items()],
            "body_b64": base64.b64encode(body).decode(),
            "tls": hasattr(handler.connection, "getpeercert"),
            "client_cn": client_cn(handler.connection),
            "status": response["status"],
            "answer_b64": base64.b64encode(sent).decode(),
        }
        with self.lock:
            self.records += 1
            entry["seq"] = self.records
            with open(os.path.join(self.work, "provision.jsonl"), "a") as out:
                out.write(json.dumps(entry) + "\n")

    def serve(self, handler, body):
        """Answers a request on the service's paths; False for any other path."""
        path = handler.path
        validate = VALIDATE_PATH.match(path)
        if validate and handler.command == "GET":
            kind, response = "validate", self._validate(handler, validate.group(1))
        elif PROVISION_PATH.match(path) and handler.command == "POST":
            kind, response = "provision", self._provision(handler)
        else:
            return False
        self._record(handler, kind, body, response)
        handler._answer(response, body)
        return True


class ProvisionHandler(server.Handler):
    def _serve(self):
        body = self._read_body()
        if self.server.provisioning.serve(self, body):
            return
        self._record(body)
        self._answer(self.server.script.next_response(self.path), body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve


def _serve(args):
    work, family, context = server.peer_setup(args)
    ports = server.start_pair(
        args.bind, family, context, server.Script(os.path.join(work, "routes.json")),
        server.Recorder(work), ProvisionHandler, provisioning=Provisioning(work, args.ca_dir))
    server.announce_ready(work, ports)
    return server.wait_for_stop()


def main(argv):
    parser = argparse.ArgumentParser(prog="nvpeers.provision")
    server.add_peer_arguments(parser)
    return _serve(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
