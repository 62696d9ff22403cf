#!/usr/bin/env python3
"""A small HTTP/1.1 file server for the engine's tests, on 127.0.0.1 only.

Usage: test_server.py ROOT CONTROL_DIR
Prints the port it listens on as its first line. Serves the files under ROOT.
Before each request it reads CONTROL_DIR/rules.json (if present): a list of
{"path": "/x", "action": ..., "times": N} where action is one of
  "status:CODE"  answer with that status and no body
  "truncate:N"   announce the full length, send only the first N bytes, close
  "corrupt"      send the body with its first byte changed
  "stall"        send the headers and half the body, then go silent
  "stall_after:N" send the headers and the first N bytes, then go silent
  "replace:FILE" send FILE (under ROOT) instead
"times" counts down per request (absent: forever). Each request's path is
appended to CONTROL_DIR/requests.log.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.abspath(sys.argv[1])
CONTROL = os.path.abspath(sys.argv[2])
LOCK = threading.Lock()


def take_rule(path):
    rules_file = os.path.join(CONTROL, "rules.json")
    with LOCK:
        with open(os.path.join(CONTROL, "requests.log"), "a") as log:
            log.write(path + "\n")
        if not os.path.exists(rules_file):
            return None
        with open(rules_file) as f:
            rules = json.load(f)
        for rule in rules:
            if rule["path"] != path:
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

    def do_GET(self):
        path = self.path.split("?")[0]
        action = take_rule(path)
        if action and action.startswith("status:"):
            self.send_response(int(action.split(":")[1]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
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
        if action == "corrupt" and body:
            body = bytes([body[0] ^ 0xFF]) + body[1:]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if action and action.startswith("truncate:"):
            self.wfile.write(body[: int(action.split(":")[1])])
            self.wfile.flush()
            self.close_connection = True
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
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
