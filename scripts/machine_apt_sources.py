#!/usr/bin/env python3
"""The machine's own apt entries of its own release, read from its apt
configuration (deb822 and one-line forms), so that no archive host is ever
written in a script of the project.

Usage: machine_apt_sources.py archive    the first deb entry's URI of the release
       machine_apt_sources.py deb-src    deb822 deb-src stanzas made from every
                                         deb entry of the release, its updates
                                         and its security updates, nothing else

QUORL_APT_ETC names the folder that holds os-release and apt/ (/etc when unset).
"""
import glob
import os
import re
import sys

ETC = os.environ.get("QUORL_APT_ETC", "/etc")


def release_codename():
    fields = dict(re.findall(r'^(\w+)="?([^"\n]*)"?$', open(f"{ETC}/os-release").read(), re.M))
    return fields.get("VERSION_CODENAME", "")


def release_suites(codename):
    # Backports are left out: they are newer upstream versions that a machine
    # takes package by package, not the release the libraries are meant to
    # follow.
    return {codename, f"{codename}-updates", f"{codename}-security"}


def deb_entries():
    """Every enabled deb entry as (uri, suites, components, signed_by), in apt's order."""
    for path in sorted(glob.glob(f"{ETC}/apt/sources.list.d/*.sources")):
        for stanza in re.split(r"\n\s*\n", open(path).read()):
            fields = dict(re.findall(r"^([A-Za-z-]+):[ \t]*(.*)$", stanza, re.M))
            if "deb" in fields.get("Types", "").split() and fields.get("Enabled", "yes").lower() != "no":
                yield fields["URIs"].split()[0], fields.get("Suites", "").split(), fields.get("Components"), \
                    fields.get("Signed-By")
    for path in [f"{ETC}/apt/sources.list"] + sorted(glob.glob(f"{ETC}/apt/sources.list.d/*.list")):
        try:
            lines = open(path).read().splitlines()
        except OSError:
            continue
        for line in lines:
            match = re.match(r"^\s*deb\s+(\[[^]]*\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
            if match:
                options, uri, suite, components = match.groups()
                signed = re.search(r"signed-by=(\S+?)[\s\]]", options or "")
                yield uri, [suite], components or None, signed.group(1) if signed else None


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("archive", "deb-src"):
        sys.exit(__doc__)
    codename = release_codename()
    if sys.argv[1] == "archive":
        for uri, suites, _, _ in deb_entries():
            if codename in suites:
                print(uri)
                return
        sys.exit(f"no deb entry for {codename} in the machine's apt sources")
    stanzas = []
    wanted = release_suites(codename)
    for uri, suites, components, signed_by in deb_entries():
        ours = [suite for suite in suites if suite in wanted]
        if ours:
            stanza = ["Types: deb-src", f"URIs: {uri}", f"Suites: {' '.join(ours)}"]
            if components:
                stanza.append(f"Components: {components}")
            if signed_by:
                stanza.append(f"Signed-By: {signed_by}")
            stanzas.append("\n".join(stanza))
    print("\n\n".join(stanzas))


if __name__ == "__main__":
    main()
