"""Command line of the test peers.

    python3 -m nvpeers serve --work DIR --ca-dir PKI --name CONTROLLER [options]
    python3 -m nvpeers pki client --ca-dir PKI --out DIR [--cn NAME] [--stem S]
    python3 -m nvpeers pki server --ca-dir PKI --out DIR --name CONTROLLER

serve starts, in one process, the HTTPS server (client certificate required),
a plain HTTP server and a CONNECT proxy on ephemeral ports of --bind, then
writes <work>/ready.json: {"https": P, "http": P, "proxy": P, "pid": N}, with
"unix": PATH when --unix-socket asks for plain HTTP on a Unix-domain socket
too. It runs until SIGTERM.
"""

import argparse
import os
import socket
import sys

from . import pki, proxy, server


def _serve(args):
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    certs = os.path.join(work, "certs")
    ca_dir = args.ca_dir
    if args.other_ca:
        # A chain the agent does not trust.
        pki.make_ca(os.path.join(certs, "other-ca"))
        ca_dir = os.path.join(certs, "other-ca")
    if args.cert_name:
        cert, key = pki.sign(ca_dir, certs, "server", args.cert_name, names=(args.cert_name,))
    else:
        cert, key = pki.server_cert(ca_dir, certs, args.name)
    context = server.tls_context(cert, key, os.path.join(args.ca_dir, "ca.crt"),
                                 require_client_cert=not args.no_client_auth)
    script = server.Script(os.path.join(work, "routes.json"))
    recorder = server.Recorder(work)
    https = server.Server((args.bind, 0), family, context, script, recorder)
    plain = server.Server((args.bind, 0), family, None, script, recorder)
    hosts = {args.name: args.bind}
    tunnel = proxy.Proxy((args.bind, 0), family, work, hosts)
    servers = [https, plain, tunnel]
    ready = {"https": https.server_address[1], "http": plain.server_address[1],
             "proxy": tunnel.server_address[1]}
    if args.unix_socket:
        ready["unix"] = os.path.join(work, "http.sock")
        servers.append(server.UnixServer(ready["unix"], script, recorder))
    for srv in servers:
        server.start(srv)
    server.announce_ready(work, ready)
    return server.wait_for_stop()


def _pki(args):
    if args.kind == "client":
        crt, key = pki.client_cert(args.ca_dir, args.out, cn=args.cn, stem=args.stem)
    else:
        crt, key = pki.server_cert(args.ca_dir, args.out, args.name, stem=args.stem)
    print(crt)
    print(key)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="nvpeers")
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve")
    server.add_peer_arguments(serve)
    serve.add_argument("--cert-name", help="issue the server certificate for this name only")
    serve.add_argument("--other-ca", action="store_true",
                       help="sign the server certificate with a CA of its own")
    serve.add_argument("--no-client-auth", action="store_true")
    serve.add_argument("--unix-socket", action="store_true",
                       help="also serve plain HTTP on <work>/http.sock")
    cert = sub.add_parser("pki")
    cert.add_argument("kind", choices=("client", "server"))
    cert.add_argument("--ca-dir", required=True)
    cert.add_argument("--out", required=True)
    cert.add_argument("--cn", default="test-host")
    cert.add_argument("--name", default="controller.norvane.invalid")
    cert.add_argument("--stem", default=None)
    args = parser.parse_args(argv)
    if args.command == "serve":
        return _serve(args)
    if args.stem is None:
        args.stem = args.kind
    return _pki(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
