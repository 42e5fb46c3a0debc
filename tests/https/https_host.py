#!/usr/bin/python3
"""An HTTPS host on 127.0.0.1 for tests.

At start it makes a test CA and a certificate for 127.0.0.1 with the openssl CLI in --state,
then serves the files under --root and prints "ready <port>" on standard output.

Per request it appends "<method> <path>\t<user agent>" to <state>/requests.log (followed by
"\t<query>" when the address has a query), then:
  - waits while the file <root>/.hold exists (a test holds a request open);
  - answers the status in <root><path>.status when that file exists ("404", or "302 <location>"),
    with an empty body;
  - announces the length in <root><path>.length with 200 when that file exists, sends no body
    and closes the connection;
  - else answers the file <root><path> with 200, or 404 when there is none; without a
    Content-Length, the body ending when the connection closes, when <root><path>.nolength exists.
"""

import argparse
import http.server
import os
import ssl
import subprocess
import sys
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
    make_certificates(args.state)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            address = urllib.parse.urlsplit(self.path)
            path = address.path
            query = f"\t{address.query}" if address.query else ""
            with open(log_path, "a") as log:
                log.write(f"GET {path}\t{self.headers.get('User-Agent', '')}{query}\n")
            deadline = time.monotonic() + 120
            while os.path.exists(os.path.join(root, ".hold")) and time.monotonic() < deadline:
                time.sleep(0.01)
            local = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not local.startswith(root + os.sep):
                return self.answer(404)
            if os.path.isfile(local + ".status"):
                with open(local + ".status") as f:
                    parts = f.read().split()
                return self.answer(int(parts[0]), location=parts[1] if len(parts) > 1 else None)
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
            if os.path.isfile(local + ".nolength"):
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True
                return
            self.answer(200, body)

        def answer(self, status, body=b"", location=None):
            self.send_response(status)
            if location:
                self.send_header("Location", location)
            self.send_header("Content-Length", str(len(body)))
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
