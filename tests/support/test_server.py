#!/usr/bin/env python3
"""A small HTTP/1.1 file server for the engine's tests, on 127.0.0.1 only.

Usage: test_server.py ROOT CONTROL_DIR [--https]
Prints the port it listens on as its first line. Serves the files under ROOT.
With --https it also serves them over TLS on a second port, printed on the
same line after the first, as https://localhost:PORT/ (Schannel matches the
certificate by host name, not by address); the CA that signed the
certificate is CONTROL_DIR/ca.pem.
Before each request it reads CONTROL_DIR/rules.json (if present): a list of
{"path": "/x", "action": ..., "times": N} where action is one of
  "status:CODE"  answer with that status and no body
  "truncate:N"   announce the full length, send only the first N bytes, close
  "chunked_truncate:N" send the body chunked, close after N bytes without the
                 last chunk
  "corrupt"      send the body with its first byte changed
  "stall"        send the headers and half the body, then go silent
  "stall_after:N" send the headers and the first N bytes, then go silent
  "trickle:S"    send the headers, then one byte of the body every S seconds
  "replace:FILE" send FILE (under ROOT) instead
  "endless"      send a chunked body that never ends
  "pad:N"        send the body and N more bytes, counted in Content-Length
  "pad_chunked:N" send the body and N more bytes, chunked, with no length
  "overrun:N"    announce the body's length, then send N bytes more
  "html"         send an HTML page with status 200 instead
  "redirect:URL" answer 302 to URL
  "hops:N"       redirect N times to the same path, then send the body
  "no_ranges"    answer a range request with the whole body, as a server
                 without range support does
  "wrong_range"  answer a range request with a partial response that starts
                 at the body's first byte instead
  "headers_cut"  send the status line of a partial response, then close
                 before the headers end
A rule whose path is "*" applies to every path. "times" counts down per
request (absent: forever). Each request's path is
appended to CONTROL_DIR/requests.log; the Range header of a request that has
one, after its path, to CONTROL_DIR/ranges.log. A file's body honours a
"Range: bytes=N-" request (206, or 416 past its end), and the actions apply to
the part sent.
"""
import json
import os
import re
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

ROOT = os.path.abspath(sys.argv[1])
CONTROL = os.path.abspath(sys.argv[2])
LOCK = threading.Lock()


def take_rule(path, range_header):
    rules_file = os.path.join(CONTROL, "rules.json")
    with LOCK:
        with open(os.path.join(CONTROL, "requests.log"), "a") as log:
            log.write(path + "\n")
        if range_header is not None:
            with open(os.path.join(CONTROL, "ranges.log"), "a") as log:
                log.write("%s %s\n" % (path, range_header))
        if not os.path.exists(rules_file):
            return None
        with open(rules_file) as f:
            rules = json.load(f)
        for rule in rules:
            if rule["path"] not in (path, "*"):
                continue
            times = rule.get("times")
            if times is not None:
                if times <= 0:
                    continue
                rule["times"] = times - 1
                with open(rules_file + ".new", "w") as f:
                    json.dump(rules, f)
                os.replace(rules_file + ".new", rules_file)
            return rule["action"]
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        path, _, query = self.path.partition("?")
        range_header = self.headers.get("Range")
        action = take_rule(path, range_header)
        if action == "headers_cut":
            self.wfile.write(b"HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n")
            self.wfile.flush()
            self.close_connection = True
            return
        if action and action.startswith("status:"):
            self.send_response(int(action.split(":")[1]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if action and action.startswith("redirect:"):
            self.redirect(action.split(":", 1)[1])
            return
        if action and action.startswith("hops:"):
            hop = int(parse_qs(query).get("hop", ["0"])[0])
            if hop < int(action.split(":")[1]):
                self.redirect("%s?hop=%d" % (path, hop + 1))
                return
        if action == "html":
            page = b"<!DOCTYPE html><html><head><title>Welcome</title></head><body>It works!</body></html>\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            return
        if action == "endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = b"\0" * 65536
            self.close_connection = True
            while True:  # until the client goes away
                self.send_chunk(block)
        source = path
        if action and action.startswith("replace:"):
            source = "/" + action.split(":", 1)[1]
        local = os.path.normpath(os.path.join(ROOT, source.lstrip("/")))
        if not local.startswith(ROOT) or not os.path.isfile(local):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(local, "rb") as f:
            body = f.read()
        status, content_range = 200, None
        wanted = re.fullmatch(r"bytes=(\d+)-", range_header or "")
        if wanted and action != "no_ranges":
            first = int(wanted.group(1))
            if first >= len(body):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(body))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if action == "wrong_range":
                first = 0
            status, content_range = 206, "bytes %d-%d/%d" % (first, len(body) - 1, len(body))
            body = body[first:]
        if action == "corrupt" and body:
            body = bytes([body[0] ^ 0xFF]) + body[1:]
        if action and action.startswith(("pad:", "pad_chunked:")):
            body += b"\xa5" * int(action.split(":")[1])
        self.send_response(status)
        if content_range:
            self.send_header("Content-Range", content_range)
        self.send_header("Content-Type", "application/octet-stream")
        if action and action.startswith(("chunked_truncate:", "pad_chunked:")):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.close_connection = True
            if action.startswith("pad_chunked:"):
                self.send_chunk(body)
                self.wfile.write(b"0\r\n\r\n")
            else:  # one chunk for the whole body, cut inside it
                self.wfile.write(b"%x\r\n" % len(body) + body[: int(action.split(":")[1])])
            self.wfile.flush()
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if action and action.startswith("overrun:"):
            self.wfile.write(body + b"\xa5" * int(action.split(":")[1]))
            self.wfile.flush()
            self.close_connection = True
            return
        if action and action.startswith("truncate:"):
            self.wfile.write(body[: int(action.split(":")[1])])
            self.wfile.flush()
            self.close_connection = True
            return
        if action and action.startswith("trickle:"):
            pause = float(action.split(":")[1])
            self.close_connection = True
            for index in range(len(body)):  # until the client goes away
                self.wfile.write(body[index:index + 1])
                self.wfile.flush()
                time.sleep(pause)
            return
        if action == "stall" or (action and action.startswith("stall_after:")):
            sent = len(body) // 2 if action == "stall" else int(action.split(":")[1])
            self.wfile.write(body[:sent])
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
            return
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Clients that give up part-way (the tests make them) are not the
        # server's errors; their tracebacks would only bury real ones.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)


class TlsServer(Server):
    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    # The handshake runs on the request's own thread, so that a client that
    # stalls in it holds up no other.
    def finish_request(self, request, client_address):
        with self.context.wrap_socket(request, server_side=True) as connection:
            super().finish_request(connection, client_address)


def tls_context(folder):
    """A CA of its own and a certificate for localhost that it signs."""
    ca, cert, key = (os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"]
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", os.path.join(folder, "ca.key"), "-out", ca,
                    "-subj", "/CN=Quorl test CA"], check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", key, "-out", cert, "-subj", "/CN=localhost",
                    "-CA", ca, "-CAkey", os.path.join(folder, "ca.key"),
                    "-addext", "subjectAltName=DNS:localhost", "-addext", "basicConstraints=CA:FALSE",
                    "-addext", "extendedKeyUsage=serverAuth"], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def main():
    servers = [Server(("127.0.0.1", 0), Handler)]
    if "--https" in sys.argv[3:]:
        servers.append(TlsServer(("127.0.0.1", 0), Handler, tls_context(CONTROL)))
    print(" ".join(str(server.server_address[1]) for server in servers), flush=True)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
