"""Where the updater downloads from: executables and component files over
HTTPS (client certificate required) and over plain HTTP from a second
loopback port, scripted per path. With --proto-dir the same two ports also
take the agent's packets as the test controller does (controller.py), so
that one peer is both the controller and the place its download paths
point to: an executable update without a host comes from the controller.

    python3 -m nvpeers.files --work DIR --ca-dir PKI --name CONTROLLER \
        [--proto-dir PROTO] [--bind ADDR] [--https-port P --http-port P]

writes <work>/ready.json {"https": P, "http": P, "pid": N} and runs until
SIGTERM.

GET answers come from <work>/routes.json, scripted as for the scriptable
server (server.py: lists answer in turn, "*" prefixes, "default"), with one
more answer option:

    file    the path of a file whose bytes are the body, read when the
            request arrives (a program the test has just built, a package);
            a missing file is answered with 404

Every GET is recorded in <work>/requests.jsonl as server.py records it.
POSTs go to the controller's script (<work>/script.json, exchanges.jsonl)
with --proto-dir, and to routes.json without.
"""

import argparse
import base64
import os
import sys

from . import controller, server


class FileAnswers:
    """GET answers from routes.json, with the "file" option."""

    files = None  # the server.Script of <work>/routes.json

    def _serve_files(self, body):
        self._record(body)
        answer = self.files.next_response(self.path)
        if "file" in answer:
            try:
                with open(answer["file"], "rb") as source:
                    data = source.read()
            except OSError as error:
                answer = {"status": 404, "body": "%s\n" % error}
            else:
                answer = dict(answer, body_b64=base64.b64encode(data).decode())
                del answer["file"]
        self._answer(answer, body)


class FilesHandler(FileAnswers, server.Handler):
    def _serve(self):
        self._serve_files(self._read_body())

    do_GET = do_POST = _serve


class ControllerFilesHandler(FileAnswers, controller.ControllerHandler):
    """The test controller's handler, whose GETs outside its provisioning
    service are downloads."""

    def do_GET(self):
        body = self._read_body()
        if not self.server.provisioning.serve(self, body):
            self._serve_files(body)


def _serve(args):
    FileAnswers.files = server.Script(os.path.join(os.path.abspath(args.work), "routes.json"))
    if args.proto_dir:
        # The controller sets itself up as it always does, with this
        # handler in place of its own.
        controller.ControllerHandler = ControllerFilesHandler
        return controller._serve(args)
    work, family, context = server.peer_setup(args)
    ports = server.start_pair(args.bind, family, context, FileAnswers.files,
                              server.Recorder(work), FilesHandler, args.https_port,
                              args.http_port)
    server.announce_ready(work, ports)
    return server.wait_for_stop()


def main(argv):
    parser = argparse.ArgumentParser(prog="nvpeers.files")
    server.add_peer_arguments(parser)
    parser.add_argument("--proto-dir", help="the project's proto/ directory: take packets too")
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--http-port", type=int, default=0)
    return _serve(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
