#!/usr/bin/env python3
"""Starts and stops test_server.py instances for tests that run under Wine.

A Windows test cannot fork a Linux process, so the Windows runner
(scripts/windows) starts this broker on the Linux side and passes its URL to
the tests in QUORL_TEST_SERVER_BROKER. Usage: test_server_broker.py; prints
its port as the first line, serves 127.0.0.1 only, ends on SIGTERM.

  GET /start?root=WINPATH&control=WINPATH[&https=1]
                                           starts a server; answers its port
                                           (with https=1: its two ports, as
                                           test_server.py --https prints them)
  GET /stop?port=N                         stops that server; answers "ok"
  GET /link?target=WINPATH&link=WINPATH    makes a symbolic link, which Wine
                                           shows as a reparse point (Wine
                                           cannot make one itself); "ok"

Windows paths are turned into Linux ones through the Wine prefix's drive
links ($WINEPREFIX/dosdevices/c: and so on).
"""
import os
import signal
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_server.py")
PREFIX = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
LOCK = threading.Lock()
SERVERS = {}


def linux_path(windows_path):
    drive, _, rest = windows_path.partition(":")
    if len(drive) != 1:
        raise ValueError("not an absolute Windows path: " + windows_path)
    base = os.path.realpath(os.path.join(PREFIX, "dosdevices", drive.lower() + ":"))
    return os.path.join(base, *[part for part in rest.replace("\\", "/").split("/") if part])


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        try:
            if url.path == "/start":
                root = linux_path(query["root"][0])
                control = linux_path(query["control"][0])
                https = ["--https"] if query.get("https") == ["1"] else []
                process = subprocess.Popen([sys.executable, SERVER_SCRIPT, root, control, *https],
                                           stdout=subprocess.PIPE, text=True)
                ports = [int(port) for port in process.stdout.readline().split()]
                with LOCK:
                    SERVERS[ports[0]] = process
                self.answer(200, " ".join(map(str, ports)))
            elif url.path == "/link":
                os.symlink(linux_path(query["target"][0]), linux_path(query["link"][0]))
                self.answer(200, "ok")
            elif url.path == "/stop":
                with LOCK:
                    process = SERVERS.pop(int(query["port"][0]))
                process.kill()
                process.wait()
                self.answer(200, "ok")
            else:
                self.answer(404, "unknown request")
        except Exception as error:  # the test reads the reason
            self.answer(500, repr(error))


def stop_all(*_):
    with LOCK:
        for process in SERVERS.values():
            process.kill()
            process.wait()
    os._exit(0)


def main():
    signal.signal(signal.SIGTERM, stop_all)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
