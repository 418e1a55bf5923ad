#!/usr/bin/env python3
"""An HTTP(S) peer for the tests of the programs that send to another server.

It writes its port to --port-file once it listens, notes every request it
takes as one JSON line in --record (method, path, lower-case headers, body,
and the time it came, in seconds), and answers 200 "ok". --fail-first N
answers the first N requests 500; --delay-ms holds each answer back, and
each line notes how many requests were under way when it came. --port
listens on that port (a peer that comes back where it was). --silent
accepts connections and never answers (nor shakes hands for TLS). With
--tls-cert and --tls-key it speaks TLS only.
"""
import argparse
import json
import os
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def write_port(path, port):
    with open(path + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(path + ".tmp", path)


class Peer(BaseHTTPRequestHandler):
    lock = threading.Lock()
    taken = 0
    under_way = 0

    def answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with Peer.lock:
            Peer.taken += 1
            Peer.under_way += 1
            number = Peer.taken
            if self.server.record:
                line = {"method": self.command, "path": self.path, "time": time.time(), "body": body,
                        "headers": {k.lower(): v for k, v in self.headers.items()}, "underWay": Peer.under_way}
                with open(self.server.record, "a") as f:
                    f.write(json.dumps(line) + "\n")
        time.sleep(self.server.delay)
        with Peer.lock:
            Peer.under_way -= 1
        status, text = (500, "down\n") if number <= self.server.fail_first else (200, "ok\n")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(text.encode())

    do_GET = answer
    do_HEAD = answer
    do_POST = answer
    do_PUT = answer

    def log_message(self, *args):
        pass


def silent(port_file):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    write_port(port_file, listener.getsockname()[1])
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record")
    parser.add_argument("--fail-first", type=int, default=0)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    if args.silent:
        silent(args.port_file)
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Peer)
    server.record = args.record
    server.fail_first = args.fail_first
    server.delay = args.delay_ms / 1000.0
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    write_port(args.port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
