#!/usr/bin/env python3
"""What a check of an unchanged, up-to-date game folder asks the site for.

Usage: bench/check_requests.py QUORL [--old OLD_QUORL] [--files 200]

Publishes a generated client the way an operator does (a root, a release
key, key statement 1, `quorl publish --keys`), serves it from 127.0.0.1,
installs it with one check and then counts the requests and bytes of a
second check of the same folder, three times; with --old, a `quorl` built
before key statements checks the same folder from the same site, as a
launcher of then would, with the key it was built with (which signs
files.txt.sig, as QUORL_LEGACY_SIGNING_SEED_HEX): the comparison, and the
proof that such launchers still take releases published now. A command may
be `wine path/quorl.exe`.
"""
import argparse
import http.server
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


class Counting(http.server.SimpleHTTPRequestHandler):
    log = []

    def log_message(self, *args):
        pass

    def end_headers(self):
        Counting.log.append((self.path, self.headers.get("Range")))
        super().end_headers()


def command(text):
    parts = shlex.split(text)
    return [os.path.abspath(parts[0])] if len(parts) == 1 else parts


def run(quorl, *arguments, **options):
    return subprocess.run(quorl + list(arguments), check=True, capture_output=True, text=True, **options)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("quorl")
    parser.add_argument("--old")
    parser.add_argument("--files", type=int, default=200)
    options = parser.parse_args()
    quorl = command(options.quorl)
    work = tempfile.mkdtemp(prefix="quorl-requests-")
    try:
        os.chdir(work)
        subprocess.run([sys.executable, os.path.join(REPO, "scripts", "make_sample_client.py"), "client",
                        "--files", str(options.files), "--size", "20M"], check=True, capture_output=True)
        root = run(quorl, "keys", "new-root", "--out", "root.seed").stdout.split()[-1]
        release_key = run(quorl, "keys", "new-release", "--out", "release.seed").stdout.split()[-1]
        os.makedirs("keys")
        legacy_key = run(quorl, "keys", "new-release", "--out", "legacy.seed").stdout.split()[-1]
        run(quorl, "keys", "sign", "--dir", "keys", "--root-seed", "root.seed", "--release-key", release_key)
        seeds = {name: open(f"{name}.seed").read().strip() for name in ("release", "legacy")}
        run(quorl, "publish", "--client", "client", "--out", "site", "--base-url", "", "--keys", "keys",
            "--root-key", root, env=dict(os.environ, QUORL_SIGNING_SEED_HEX=seeds["release"],
                                         QUORL_LEGACY_SIGNING_SEED_HEX=seeds["legacy"]))
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a: Counting(*a, directory=os.path.join(work, "site")))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{server.server_address[1]}/"
        shutil.copytree("client", "game")
        checks = [("this quorl", quorl, root)]
        if options.old:
            checks.append(("the older quorl", command(options.old), legacy_key))
        run(quorl, "check", "--root", "game", "--base-url", url, "--public-key", root)
        for name, program, key in checks:
            for _ in range(3):
                Counting.log.clear()
                run(program, "check", "--root", "game", "--base-url", url, "--public-key", key)
                paths = [path for path, _ in Counting.log]
                print(f"{name}: {len(paths)} requests: {' '.join(paths)}")
        server.shutdown()
    finally:
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
