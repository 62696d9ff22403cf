#!/usr/bin/env python3
"""The trust conformance table: what a check does against a site that plays
with keys, statements and releases.

Usage: conformance.py QUORL... [--work DIR] [--only NAME]

QUORL is the command that runs `quorl` (a path, or `wine path/quorl.exe`).
Each case is a game folder and one or more steps; each step puts a small
site on 127.0.0.1 together (a published release, re-signed here with the
keys the step needs, and the key statements it serves) and runs `quorl
check` on the folder, which must either end whole on the expected client or
fail with the expected words and the folder's files as they were. The keys
are made here from fixed seeds; every signature is Ed25519 over the exact
bytes served, as the operator's tools make them.
"""
import argparse
import datetime
import filecmp
import hashlib
import http.server
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOP = 2**63 - 1


class Key:
    def __init__(self, name):
        self.name = name
        self.seed = hashlib.sha256(f"quorl conformance {name}".encode()).digest()
        self.private = Ed25519PrivateKey.from_private_bytes(self.seed)
        self.public = self.private.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()

    def sign(self, data):
        return self.private.sign(data).hex()


ROOT1, ROOT2, ROOT3, ROOT4, ROOT5 = (Key(f"root{i}") for i in range(1, 6))
REL1, REL2, REL3 = (Key(f"release{i}") for i in range(1, 4))
STRANGER = Key("stranger")


def utc(days):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


FRESH, STALE = utc(30), utc(-1)


def signature_lines(data, signers):
    return b"".join(f"{key.public} {key.sign(data)}\n".encode() for key in signers)


def statement(version, roots, release_keys, signers, threshold=1, expires=None, reset=None, line=None):
    """A key statement file; `line` replaces the first line as it is."""
    if line is None:
        body = {"type": "quorl key statement", "version": version, "expires": expires or FRESH,
                "roots": [key.public for key in roots], "threshold": threshold,
                "release_keys": [key.public for key in release_keys]}
        if reset is not None:
            body["release_reset"] = reset
        line = json.dumps(body, separators=(",", ":")).encode()
    return line + b"\n" + signature_lines(line, signers)


class Site(http.server.ThreadingHTTPServer):
    def __init__(self, folder):
        self.folder = folder
        handler = lambda *args: Quiet(*args, directory=folder)
        super().__init__(("127.0.0.1", 0), handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def handle_error(self, request, client_address):
        pass  # a check that stops reading (a statement too long) resets its connection

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/"


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def client_files(folder):
    found = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, folder)
            if not relative.startswith(".quorl_"):
                with open(path, "rb") as file:
                    found[relative] = hashlib.sha256(file.read()).hexdigest()
    return found


class Case:
    def __init__(self, table, site, name):
        self.table, self.site, self.name = table, site, name
        self.environment = dict(table.environment)
        self.game = os.path.join(table.work, "game-" + name)
        shutil.copytree(table.clients["a"], self.game)
        # Every first check has a file to bring, so objects are read too.
        os.remove(os.path.join(self.game, table.first_file))
        self.steps = 0
        self.root = ROOT1

    def serve(self, statements=(), tree="a", release=1, expires=None, product="quorl", channel="live",
              keys="latest", signers=(REL1,), legacy=None, edit=None, index_bytes=None):
        """Puts the site together: `statements` are served as keys/1.txt,
        keys/2.txt, ... (a dict gives the versions); the index of `tree` gets
        the fields given, and its signatures by `signers` (none: no
        files.txt.signatures, as a site published before there were any)."""
        site = self.site.folder
        shutil.rmtree(site)
        shutil.copytree(self.table.trees[tree], site)
        shutil.rmtree(os.path.join(site, "keys"), ignore_errors=True)
        served = statements if isinstance(statements, dict) else {i + 1: s for i, s in enumerate(statements)}
        if served:
            os.makedirs(os.path.join(site, "keys"))
        for version, content in served.items():
            with open(os.path.join(site, "keys", f"{version}.txt"), "wb") as file:
                file.write(content)
        if index_bytes is None:
            with open(os.path.join(site, "files.txt"), encoding="utf-8") as file:
                index = json.load(file)
            for field in ("release", "expires", "product", "channel", "keys"):
                index.pop(field, None)
            index.update(release=release, expires=expires or FRESH, product=product, channel=channel)
            if keys == "latest" and served:
                index["keys"] = max(served)
            elif isinstance(keys, int):
                index["keys"] = keys
            if edit:
                edit(index)
            index_bytes = json.dumps(index, indent=2).encode()
        with open(os.path.join(site, "files.txt"), "wb") as file:
            file.write(index_bytes)
        if signers:
            with open(os.path.join(site, "files.txt.signatures"), "wb") as file:
                file.write(signature_lines(index_bytes, signers))
        elif os.path.exists(os.path.join(site, "files.txt.signatures")):
            os.remove(os.path.join(site, "files.txt.signatures"))
        with open(os.path.join(site, "files.txt.sig"), "w") as file:
            file.write((legacy or (signers[0] if signers else ROOT1)).sign(index_bytes))

    def check(self):
        self.steps += 1
        command = self.table.quorl + ["check", "--root", os.path.relpath(self.game, self.table.work),
                                      "--base-url", self.site.url, "--public-key", self.root.public]
        result = subprocess.run(command, cwd=self.table.work, capture_output=True, text=True,
                                encoding="utf-8", errors="replace", timeout=300,
                                env=self.environment)
        return result.returncode, result.stdout + result.stderr

    def ok(self, client="a"):
        status, output = self.check()
        if status != 0:
            raise Failure(f"step {self.steps}: the check failed:\n{output}")
        if client_files(self.game) != client_files(self.table.clients[client]):
            raise Failure(f"step {self.steps}: the folder is not whole on client {client}")

    def refused(self, words):
        before = client_files(self.game)
        status, output = self.check()
        if status == 0:
            raise Failure(f"step {self.steps}: the check passed; expected \"{words}\"")
        if words not in output:
            raise Failure(f"step {self.steps}: expected \"{words}\" in:\n{output}")
        if client_files(self.game) != before:
            raise Failure(f"step {self.steps}: a refused release changed the folder's files")

    def forget_state(self):
        os.remove(os.path.join(self.game, ".quorl_trust.json"))


class Failure(Exception):
    pass


CASES = []


def case(shows):
    def register(function):
        CASES.append((function.__name__.replace("_", "-"), shows, function))
        return function
    return register


# One statement naming REL1 under ROOT1: the usual site.
def usual():
    return [statement(1, [ROOT1], [REL1], [ROOT1])]


@case("a site with no statement: the built-in key signs the index itself, as before there were release keys")
def no_statement_root_signs(c):
    c.serve(signers=(ROOT1,))
    c.ok()


@case("a site published before release signatures: files.txt.sig alone, by the built-in key")
def only_single_signature(c):
    c.serve(signers=(), legacy=ROOT1)
    c.ok()


@case("statement 1 names the release key that signs the index")
def release_key_named(c):
    c.serve(usual())
    c.ok()


@case("once a statement exists, the root is no longer a release key: an index it signs is refused")
def root_no_longer_signs(c):
    c.serve(usual(), signers=(ROOT1,))
    c.refused("no release key of key statement 1 signed it")


@case("an index signed by a key no statement names")
def unnamed_key(c):
    c.serve(usual(), signers=(STRANGER,))
    c.refused("no release key of key statement 1 signed it")


@case("index rollback: a release older than the one installed is refused; the same one again is taken")
def index_rollback(c):
    c.serve(usual(), release=10)
    c.ok()
    c.serve(usual(), release=9, tree="b")
    c.refused("release 9 is older than release 10")
    c.serve(usual(), release=10)
    c.ok()


@case("statement rollback: after statement 2 dropped REL1, a site serving statement 1 alone cannot bring REL1 back")
def statement_rollback(c):
    chain = usual() + [statement(2, [ROOT1], [REL2], [ROOT1])]
    c.serve(chain, signers=(REL2,), release=2)
    c.ok()
    c.serve(usual(), signers=(REL1,), release=3, tree="b")
    c.refused("no release key of key statement 2 signed it")


@case("root rollback: after the move to ROOT2, statements of ROOT1 alone are not taken")
def root_rollback(c):
    chain = usual() + [statement(2, [ROOT2], [REL2], [ROOT1, ROOT2])]
    c.serve(chain, signers=(REL2,), release=2)
    c.ok()
    old = {1: usual()[0], 2: statement(2, [ROOT1], [REL1], [ROOT1]), 3: statement(3, [ROOT1], [REL1], [ROOT1])}
    c.serve(old, signers=(REL1,), release=3, tree="b")
    c.refused("key statement 3 is signed by 0 of the 1 roots of statement 2")


@case("freeze: an expired index is refused with the words a player can act on")
def expired_index(c):
    c.serve(usual(), expires=STALE)
    c.refused(f"the release expired on {STALE}; the update site has not been refreshed")


@case("freeze: the same release signed again with a new expiry is taken")
def refreshed_index(c):
    c.serve(usual(), expires=STALE, release=4)
    c.refused("the release expired on")
    c.serve(usual(), expires=FRESH, release=4)
    c.ok()


@case("freeze: an expired key statement is refused")
def expired_statement(c):
    c.serve([statement(1, [ROOT1], [REL1], [ROOT1], expires=STALE)])
    c.refused(f"the key statement 1 expired on {STALE}")


@case("freeze without expiry: an index from before expiries, once statements exist, is refused")
def index_without_claims(c):
    c.serve(usual(), edit=lambda index: [index.pop(field) for field in ("expires", "release")])
    c.refused("the index gives no release number, expiry or product")


@case("mix and match: an index of one release with another release's manifest under its name")
def mix_and_match(c):
    c.serve(usual(), tree="b")
    site = c.site.folder
    with open(os.path.join(site, "files.txt"), encoding="utf-8") as file:
        names = json.load(file)["manifests"]
    with open(os.path.join(c.table.trees["a"], "files_client.txt"), "rb") as source:
        replaced = source.read()
    with open(os.path.join(site, names["client"]), "wb") as file:
        file.write(replaced)
    c.refused("manifest")


@case("mix and match: one release's index beside another's signatures")
def mixed_signature(c):
    c.serve(usual(), tree="b", release=3)
    with open(os.path.join(c.site.folder, "files.txt.signatures"), "rb") as file:
        signatures = file.read()
    c.serve(usual(), tree="a", release=2)
    with open(os.path.join(c.site.folder, "files.txt.signatures"), "wb") as file:
        file.write(signatures)
    c.refused("signature verification failed")


@case("rotation of the release key: statement 2 names REL2 alone, which then signs")
def release_key_rotation(c):
    c.serve(usual(), release=1)
    c.ok()
    c.serve(usual() + [statement(2, [ROOT1], [REL2], [ROOT1])], signers=(REL2,), release=2, tree="b")
    c.ok("b")


@case("revocation: a key that statement 2 dropped signs a newer release")
def revoked_key_newer_release(c):
    c.serve(usual() + [statement(2, [ROOT1], [REL2], [ROOT1])], signers=(REL2,), release=2)
    c.ok()
    c.serve(usual() + [statement(2, [ROOT1], [REL2], [ROOT1])], signers=(REL1,), release=50, tree="b")
    c.refused("no release key of key statement 2 signed it")


@case("a leaked release key with the old statement that named it, to a folder that has seen the next")
def leaked_key_old_statement(c):
    c.serve(usual() + [statement(2, [ROOT1], [REL2], [ROOT1])], signers=(REL2,), release=2)
    c.ok()
    c.serve(usual(), signers=(REL1,), release=3, keys=1, tree="b")
    c.refused("no release key of key statement 2 signed it")


@case("a statement the index needs that the site does not serve")
def statement_withheld(c):
    c.serve(usual(), keys=2)
    c.refused("signed under key statement 2, which the site does not serve")


@case("fast-forward: a leaked key signed release 2^63-1; without a reset the folder is locked out")
def fast_forward_locked(c):
    c.serve(usual(), release=TOP)
    c.ok()
    c.serve(usual() + [statement(2, [ROOT1], [REL2], [ROOT1])], signers=(REL2,), release=30, tree="b")
    c.refused(f"release 30 is older than release {TOP}")


@case("fast-forward: the rotation statement's release_reset lets the folder take release 30 again")
def fast_forward_reset(c):
    c.serve(usual(), release=TOP)
    c.ok()
    c.serve(usual() + [statement(2, [ROOT1], [REL2], [ROOT1], reset=30)], signers=(REL2,), release=30, tree="b")
    c.ok("b")
    c.serve(usual() + [statement(2, [ROOT1], [REL2], [ROOT1], reset=30)], signers=(REL2,), release=29)
    c.refused("release 29 is older than release 30")


@case("a rollback on purpose: a higher release holding the older contents is taken")
def rollback_on_purpose(c):
    c.serve(usual(), release=7, tree="b")
    c.ok("b")
    c.serve(usual(), release=8, tree="a")
    c.ok("a")


@case("root rotation 1-of-1: statement 2 signed by the old and the new root moves trust to ROOT2")
def root_rotation(c):
    c.serve(usual() + [statement(2, [ROOT2], [REL2], [ROOT1, ROOT2])], signers=(REL2,))
    c.ok()


@case("root rotation not signed by the old root")
def rotation_without_old_root(c):
    c.serve(usual() + [statement(2, [ROOT2], [REL2], [ROOT2])], signers=(REL2,))
    c.refused("key statement 2 is signed by 0 of the 1 roots of statement 1 it needs")


@case("root rotation not signed by the new root")
def rotation_without_new_root(c):
    c.serve(usual() + [statement(2, [ROOT2], [REL2], [ROOT1])], signers=(REL2,))
    c.refused("key statement 2 is signed by 0 of the 1 of its own roots it needs")


@case("a launcher several roots behind walks the chain ROOT1 to ROOT5 in one check")
def several_roots_behind(c):
    roots = [ROOT1, ROOT2, ROOT3, ROOT4, ROOT5]
    chain = usual() + [statement(v, [roots[v - 1]], [REL3], [roots[v - 2], roots[v - 1]]) for v in range(2, 6)]
    c.serve(chain, signers=(REL3,))
    c.ok()


@case("a launcher built after the move to ROOT2 starts, on a fresh folder, at the statement that named ROOT2")
def built_with_later_root(c):
    c.root = ROOT2
    c.serve(usual() + [statement(2, [ROOT2], [REL2], [ROOT1, ROOT2])], signers=(REL2,))
    c.ok()


@case("a statement naming that later root but not signed by it is refused")
def later_root_not_signing(c):
    c.root = ROOT2
    c.serve(usual() + [statement(2, [ROOT2], [REL2], [ROOT1])], signers=(REL2,))
    c.refused("key statement 2 is signed by 0 of the 1 of its own roots it needs")


@case("threshold raised to 2 of 3, then a statement with one root's signature is refused")
def threshold_raised(c):
    three = [ROOT1, ROOT2, ROOT3]
    chain = usual() + [statement(2, three, [REL1], [ROOT1, ROOT2, ROOT3], threshold=2)]
    c.serve(chain, release=1)
    c.ok()
    c.serve(chain + [statement(3, three, [REL2], [ROOT2], threshold=2)], signers=(REL2,), release=2, tree="b")
    c.refused("key statement 3 is signed by 1 of the 2 roots of statement 2 it needs")


@case("threshold lowered from 2 to 1, signed by two of the old roots")
def threshold_lowered(c):
    three = [ROOT1, ROOT2, ROOT3]
    chain = usual() + [statement(2, three, [REL1], three, threshold=2),
                       statement(3, three, [REL2], [ROOT1, ROOT3], threshold=1)]
    c.serve(chain, signers=(REL2,))
    c.ok()


@case("one root signing twice counts once toward a threshold of 2")
def same_root_twice(c):
    two = [ROOT1, ROOT2]
    chain = usual() + [statement(2, two, [REL1], [ROOT1, ROOT2], threshold=2)]
    line_only = statement(3, two, [REL2], [], threshold=2).split(b"\n")[0]
    chain.append(statement(3, two, [REL2], [ROOT1, ROOT1], threshold=2, line=line_only))
    c.serve(chain, signers=(REL2,))
    c.refused("key statement 3 is signed by 1 of the 2 roots of statement 2 it needs")


@case("the old root alone after a rotation cannot sign the next statement")
def old_root_after_rotation(c):
    chain = usual() + [statement(2, [ROOT2], [REL2], [ROOT1, ROOT2]), statement(3, [ROOT1], [REL1], [ROOT1])]
    c.serve(chain, signers=(REL1,))
    c.refused("key statement 3 is signed by 0 of the 1 roots of statement 2 it needs")


@case("a statement served under the wrong number (keys/2.txt holding version 3)")
def statement_out_of_order(c):
    c.serve({1: usual()[0], 2: statement(3, [ROOT1], [REL2], [ROOT1])}, signers=(REL2,), keys=1)
    c.refused("refused keys/2.txt: it holds key statement 3")


@case("an index for another product of the same operator")
def other_product(c):
    c.serve(usual(), product="other-game")
    c.refused("the release is for other-game, not for quorl")


@case("an index for another channel of the same product")
def other_channel(c):
    c.serve(usual(), channel="test")
    c.refused("the release is for the channel \"test\", not for \"live\"")


@case("an endlessly long statement is read no further than 64 KiB")
def endless_statement(c):
    c.serve({1: b"{" + b" " * (8 << 20)}, keys=0, signers=(ROOT1,))
    c.refused("larger than 65536 bytes")


@case("a statement whose version wraps past 2^64")
def wrapping_version(c):
    line = json.dumps({"type": "quorl key statement", "version": 2**64, "expires": FRESH,
                       "roots": [ROOT1.public], "threshold": 1, "release_keys": [REL1.public]},
                      separators=(",", ":")).encode()
    c.serve({1: statement(0, [], [], [ROOT1], line=line)}, keys=0, signers=(ROOT1,))
    c.refused("invalid keys/1.txt")


@case("a statement at version 2^63, past the range every reader holds")
def top_version(c):
    line = json.dumps({"type": "quorl key statement", "version": 2**63, "expires": FRESH,
                       "roots": [ROOT1.public], "threshold": 1, "release_keys": [REL1.public]},
                      separators=(",", ":")).encode()
    c.serve({1: statement(0, [], [], [ROOT1], line=line)}, keys=0, signers=(ROOT1,))
    c.refused("invalid statement version 9223372036854775808")


@case("an index whose release number is 2^63")
def top_release(c):
    c.serve(usual(), release=2**63)
    c.refused("invalid value for `release`")


@case("an unreadable trust state is a first run, not an error")
def damaged_state(c):
    c.serve(usual(), release=5)
    c.ok()
    with open(os.path.join(c.game, ".quorl_trust.json"), "w") as file:
        file.write("{ not json")
    c.serve(usual(), release=5)
    c.ok()


@case("what deleting the trust state gives up: the folder takes an older release again")
def deleted_state(c):
    c.serve(usual(), release=5, tree="b")
    c.ok("b")
    c.forget_state()
    c.serve(usual(), release=4, tree="a")
    c.ok("a")


@case("a clock set back: an expired index passes, an older release still does not")
def clock_set_back(c):
    if not c.table.faketime:
        raise Skipped("faketime is not installed, or the program is not a Linux one")
    c.serve(usual(), release=10)
    c.ok()
    c.environment.update(FAKETIME="-3d", LD_PRELOAD=c.table.faketime, ASAN_OPTIONS="verify_asan_link_order=0")
    c.serve(usual(), release=11, expires=STALE, tree="b")
    c.ok("b")
    c.serve(usual(), release=9, expires=utc(-2.5))
    c.refused("release 9 is older than release 11")


@case("a check during a release switch every 0.05 s: 24 checks, none fails, none mixed")
def release_switch(c):
    table, site = c.table, c.site.folder
    # Uploads that keep what earlier releases put there: both trees at once.
    c.serve(usual())
    shutil.copytree(table.trees["b"], site, dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns("files.txt*", "keys"))
    indexes = {}
    for tree in ("a", "b"):
        with open(os.path.join(table.trees[tree], "files.txt"), encoding="utf-8") as file:
            indexes[tree] = json.load(file)
    stop = threading.Event()
    switches = []

    def switch():
        number = 1
        while not stop.is_set():
            number += 1
            index = dict(indexes["ab"[number % 2]], release=number, expires=FRESH, product="quorl",
                         channel="live", keys=1)
            data = json.dumps(index, indent=2).encode()
            for name, content in (("files.txt.signatures", signature_lines(data, [REL1])), ("files.txt", data)):
                with open(os.path.join(site, name + ".part"), "wb") as file:
                    file.write(content)
                os.replace(os.path.join(site, name + ".part"), os.path.join(site, name))
            switches.append(number)
            time.sleep(0.05)

    def checks(worker, outcomes):
        for round in range(8):
            game = os.path.join(table.work, f"game-switch-{worker}-{round}")
            shutil.copytree(table.clients["a"], game)
            os.remove(os.path.join(game, table.files[round % len(table.files)]))
            command = table.quorl + ["check", "--root", os.path.relpath(game, table.work),
                                     "--base-url", c.site.url, "--public-key", ROOT1.public]
            result = subprocess.run(command, cwd=table.work, capture_output=True, text=True, encoding="utf-8",
                                    errors="replace", timeout=300)
            whole = client_files(game)
            if result.returncode != 0:
                outcomes.append(f"{game} failed:\n{result.stdout}{result.stderr}")
            elif whole not in (client_files(table.clients["a"]), client_files(table.clients["b"])):
                outcomes.append(f"{game} is whole on neither release")
            else:
                outcomes.append(None)

    switcher = threading.Thread(target=switch)
    switcher.start()
    outcomes = []
    workers = [threading.Thread(target=checks, args=(worker, outcomes)) for worker in range(3)]
    try:
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    finally:
        stop.set()
        switcher.join()
    problems = [outcome for outcome in outcomes if outcome]
    if len(outcomes) != 24 or problems:
        raise Failure(f"{len(problems)} of {len(outcomes)} checks went wrong over {len(switches)} switches:\n"
                      + "\n".join(problems[:3]))


class Skipped(Exception):
    pass


def publish(quorl, client, out, work):
    environment = dict(os.environ, QUORL_SIGNING_SEED_HEX=REL1.seed.hex())
    subprocess.run(quorl + ["publish", "--client", client, "--out", out, "--base-url", ""], cwd=work,
                   env=environment, check=True, capture_output=True)


class Table:
    def __init__(self, quorl, work):
        self.quorl, self.work = quorl, work
        self.environment = dict(os.environ)
        # A preloaded library sets the clock back for Linux programs only.
        library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
        with open(shutil.which(quorl[0]) or quorl[0], "rb") as program:
            linux_program = program.read(4) == b"\x7fELF"
        self.faketime = library if linux_program and os.path.exists(library) else None
        self.clients = {"a": os.path.join(work, "client-a"), "b": os.path.join(work, "client-b")}
        self.trees = {"a": os.path.join(work, "tree-a"), "b": os.path.join(work, "tree-b")}
        subprocess.run([sys.executable, os.path.join(REPO, "scripts", "make_sample_client.py"), "client-a",
                        "--files", "6", "--size", "300K", "--seed", "9"], cwd=work, check=True,
                       capture_output=True)
        shutil.copytree(self.clients["a"], self.clients["b"])
        files = sorted(os.path.relpath(os.path.join(p, n), self.clients["a"])
                       for p, _, names in os.walk(self.clients["a"]) for n in names)
        self.files = files
        self.first_file = files[0]
        with open(os.path.join(self.clients["b"], files[-1]), "r+b") as file:
            file.write(b"release b")
        for name in ("a", "b"):
            publish(quorl, f"client-{name}", f"tree-{name}", work)


def run_cases(table, cases, jobs):
    """Each worker serves its own site; the outcomes come back in the table's order."""
    outcomes = {}
    pending = list(cases)
    lock = threading.Lock()

    def worker(number):
        folder = os.path.join(table.work, f"site-{number}")
        os.makedirs(folder)
        site = Site(folder)
        try:
            while True:
                with lock:
                    if not pending:
                        return
                    name, shows, run = pending.pop(0)
                try:
                    run(Case(table, site, name))
                    outcome = ("ok", None)
                except Skipped as skipped:
                    outcome = ("skipped", str(skipped))
                except Failure as failure:
                    outcome = ("FAILED", str(failure))
                outcomes[name] = outcome
        finally:
            site.shutdown()

    threads = [threading.Thread(target=worker, args=(number,)) for number in range(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return [(name, shows, *outcomes[name]) for name, shows, _ in cases]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("quorl", help="the command that runs quorl")
    parser.add_argument("--work", help="keep the cases' folders here")
    parser.add_argument("--only", help="run only the case of this name")
    parser.add_argument("--jobs", type=int, default=2, help="cases at a time, each on its own site (default 2)")
    options = parser.parse_args()
    quorl = shlex.split(options.quorl)
    if len(quorl) == 1:
        quorl = [os.path.abspath(quorl[0])]
    work = options.work or tempfile.mkdtemp(prefix="quorl-trust-")
    os.makedirs(work, exist_ok=True)
    table = Table(quorl, work)
    started = time.monotonic()
    cases = [case for case in CASES if not options.only or case[0] == options.only]
    results = run_cases(table, cases, max(1, options.jobs))
    for name, shows, outcome, detail in results:
        print(f"{outcome:7} {name}: {shows}" + (f"\n        {detail}" if detail else ""))
    counts = {outcome: sum(1 for result in results if result[2] == outcome) for outcome in ("ok", "skipped", "FAILED")}
    print(f"{counts['ok']} of {len(results)} cases as expected, {counts['skipped']} skipped, {counts['FAILED']} failed,"
          f" in {time.monotonic() - started:.0f} s")
    if not options.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if counts["FAILED"] else 0


if __name__ == "__main__":
    sys.exit(main())
