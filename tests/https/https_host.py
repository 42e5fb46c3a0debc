#!/usr/bin/python3
"""An HTTPS host on 127.0.0.1 for tests.

At start it makes a test CA and a certificate for 127.0.0.1 with the openssl CLI in --state,
then serves the files under --root and prints "ready <port>" on standard output.

GET and POST are served alike. Per request it reads the body (Content-Length or chunked), keeps
the whole request in <state>/requests/<n>/ (files method, path, query, headers as "Name: value"
lines, body; n counts from 1 in arrival order, the folder appears complete), appends
"<method> <path>\t<user agent>" to <state>/requests.log (followed by "\t<query>" when the
address has a query), then:
  - waits while the file <root>/.hold exists (a test holds a request open);
  - first sends interim answers when <root><path>.interim exists: its first line the statuses
    ("103", or "100,103"), further lines "Name: value" headers sent with each; then answers as
    below;
  - answers the status in <root><path>.status when that file exists: its first line "404", or
    "302 <location>", further lines "Name: value" headers; the body is <root><path>.status-body
    when that exists, else empty;
  - announces the length in <root><path>.length with 200 when that file exists, sends no body
    and closes the connection;
  - answers 200 with the headers of <root><path> and then sends nothing while <root><path>.stall
    exists (at most 120 s), then closes the connection;
  - sends <root><path> with 200 and its Content-Length a few bytes at a time when
    <root><path>.trickle holds "<bytes> <milliseconds>": that many bytes, then that pause, for
    the whole body; the last piece waits while <root><path>.hold-end exists (at most 120 s);
  - else answers the file <root><path> with 200, or 404 when there is none; without a
    Content-Length, the body ending when the connection closes, when <root><path>.nolength exists
    (a scripted status answer too).
"""

import argparse
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


def make_certificates(state):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=state, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Tovra Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "host.key", "-out", "host.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(state, "host.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "host.pem", "-days", "2", "-extfile", "host.ext")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--state", required=True)
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    log_path = os.path.join(args.state, "requests.log")
    records = os.path.join(args.state, "requests")
    os.makedirs(records, exist_ok=True)
    make_certificates(args.state)
    lock = threading.Lock()
    counter = [0]

    def wait_while(file):
        deadline = time.monotonic() + 120
        while os.path.exists(file) and time.monotonic() < deadline:
            time.sleep(0.01)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                body = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline().strip():
                            pass
                        return body
                    body += self.rfile.read(size)
                    self.rfile.readline()
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length > 0 else b""

        def record(self, path, query, body):
            # The record is complete before the log line shows the request.
            headers = "".join(f"{k}: {v}\n" for k, v in self.headers.items())
            with lock:
                counter[0] += 1
                partial = os.path.join(records, f".{counter[0]}")
                os.makedirs(partial)
                for name, data in (("method", self.command.encode()), ("path", path.encode()),
                                   ("query", query.encode()), ("headers", headers.encode()),
                                   ("body", body)):
                    with open(os.path.join(partial, name), "wb") as f:
                        f.write(data)
                os.rename(partial, os.path.join(records, str(counter[0])))
                with open(log_path, "a") as log:
                    agent = self.headers.get("User-Agent", "")
                    tail = f"\t{query}" if query else ""
                    log.write(f"{self.command} {path}\t{agent}{tail}\n")

        def do_GET(self):
            self.serve()

        def do_POST(self):
            self.serve()

        def serve(self):
            address = urllib.parse.urlsplit(self.path)
            path = address.path
            self.record(path, address.query, self.read_body())
            wait_while(os.path.join(root, ".hold"))
            local = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not local.startswith(root + os.sep):
                return self.answer(404)
            if os.path.isfile(local + ".interim"):
                with open(local + ".interim") as f:
                    lines = f.read().splitlines()
                for line in lines[0].split(","):
                    self.send_response_only(int(line))
                    for header in lines[1:]:
                        if ":" in header:
                            k, v = header.split(":", 1)
                            self.send_header(k.strip(), v.strip())
                    self.end_headers()
            if os.path.isfile(local + ".status"):
                with open(local + ".status") as f:
                    lines = f.read().splitlines() or ["500"]
                parts = lines[0].split()
                headers = [l.split(":", 1) for l in lines[1:] if ":" in l]
                body = b""
                if os.path.isfile(local + ".status-body"):
                    with open(local + ".status-body", "rb") as f:
                        body = f.read()
                return self.answer(int(parts[0]), body,
                                   location=parts[1] if len(parts) > 1 else None,
                                   headers=[(k.strip(), v.strip()) for k, v in headers],
                                   length=not os.path.isfile(local + ".nolength"))
            if os.path.isfile(local + ".length"):
                with open(local + ".length") as f:
                    length = f.read().strip()
                self.send_response(200)
                self.send_header("Content-Length", length)
                self.end_headers()
                self.close_connection = True
                return
            if not os.path.isfile(local):
                return self.answer(404)
            with open(local, "rb") as f:
                body = f.read()
            if os.path.isfile(local + ".stall"):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                wait_while(local + ".stall")
                self.close_connection = True
                return
            if os.path.isfile(local + ".trickle"):
                with open(local + ".trickle") as f:
                    step, pause = (int(x) for x in f.read().split())
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    for at in range(0, len(body), max(step, 1)):
                        if at + max(step, 1) >= len(body):
                            wait_while(local + ".hold-end")
                        self.wfile.write(body[at:at + max(step, 1)])
                        time.sleep(pause / 1000)
                except OSError:  # the client gave up
                    pass
                self.close_connection = True
                return
            if os.path.isfile(local + ".nolength"):
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True
                return
            self.answer(200, body)

        def answer(self, status, body=b"", location=None, headers=(), length=True):
            self.send_response(status)
            if location:
                self.send_header("Location", location)
            for name, value in headers:
                self.send_header(name, value)
            if length:
                self.send_header("Content-Length", str(len(body)))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.state, "host.pem"), os.path.join(args.state, "host.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"ready {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
