#!/usr/bin/env python3
"""QuorlSetup.exe under Wine, used as a player would.

Usage: installer_under_wine.py --launcher EXE --work DIR [--installer SETUP] [--version X.Y.Z]

Runs in the Wine prefix of the environment (WINEPREFIX, WINEARCH=win64). Without
--installer it makes one around EXE with scripts/make_installer, with a sign
command that keeps a copy of what it is given: the uninstaller, then the
installer, which must come out of the build as signed, and the uninstaller
must be installed as signed. Then:
  1. the manifests of the installer (and of the uninstaller it writes) ask for
     no elevation and allow long paths (scripts/check_windows_manifest);
  2. a silent install into a folder whose Windows path is over 200 characters
     long and holds a space: the launcher is there byte for byte, with the
     uninstaller, the Start-menu shortcut (target and working folder) and the
     uninstall key of the current user;
  3. the launcher step, when a caller gives one (see run());
  4. the registered silent uninstall: the launcher, uninstaller, shortcut and
     key are gone, and everything else in the folder (game files put there
     beforehand) is kept as it was;
  5. an uninstall told to delete the game's files (/DELETEGAMEFILES): the
     game's folders and files and the launcher's .quorl_* go, the player's own
     files beside them stay;
  6. the language Setup picks from the system's, for each locale that can be
     made here (localedef): the LANGID it records under the uninstall key.
Exits non-zero, saying why, on the first thing that does not hold.

From other code: run(installer, launcher, work, version, launcher_step=step)
does all of it and calls step(installation) between install and uninstall,
with the Installation's folder (Linux path), windows_folder, launcher,
uninstaller and shortcut; the step must leave nothing running from the folder.
install(), check_installed(), uninstall() and check_uninstalled() are the
pieces. Programs started in the prefix get wine_environment().
"""
import argparse
import filecmp
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorl"
LAUNCHER = "QuorlLauncher.exe"
UNINSTALLER = "Uninstall Quorl.exe"
SHORTCUT = "Quorl Launcher.lnk"
LONG_PATH = 200
UNINSTALL_SECONDS = 120
STARTED = time.monotonic()
# Locale, the LANGID Setup must pick, and why.
LANGUAGES = [
    ("pt_BR", 1046, "Brazil: Portuguese (Brazil), matched exactly"),
    ("pt_PT", 2070, "Portugal: Portuguese, matched exactly"),
    ("uk_UA", 1058, "Ukrainian, matched exactly"),
    ("ru_RU", 1049, "Russian, matched exactly"),
    ("es_ES", 1034, "Spain's modern sort (3082): Spanish, matched by its primary language"),
    ("de_DE", 1033, "German is none of the six: English, the first inserted"),
]


def fail(message):
    sys.exit(f"installer_under_wine: {message}")


def step(message):
    print(f"installer_under_wine: [{time.monotonic() - STARTED:.0f}s] {message}", flush=True)


def wine_environment(extra=None):
    """The environment for Wine: the caller's, without Wine's Start-menu
    integration, which would copy the shortcut into this machine's desktop
    menus."""
    environment = dict(os.environ)
    overrides = [part for part in environment.get("WINEDLLOVERRIDES", "").split(";") if part]
    environment["WINEDLLOVERRIDES"] = ";".join(overrides + ["winemenubuilder.exe=d"])
    environment.update(extra or {})
    return environment


def wine(*arguments, extra_environment=None, check=True):
    # Output into files, not pipes: a program may start Wine's desktop
    # process, which inherits its handles and outlives it by seconds.
    with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
        command = ["wine", *map(str, arguments)]
        status = subprocess.run(command, env=wine_environment(extra_environment), stdout=stdout,
                                stderr=stderr).returncode
        outputs = []
        for stream in (stdout, stderr):
            stream.seek(0)
            outputs.append(stream.read().decode(errors="replace"))
    result = subprocess.CompletedProcess(command, status, *outputs)
    if check and result.returncode != 0:
        fail(f"wine {' '.join(map(str, arguments))} ended with status {result.returncode}: {result.stderr.strip()}")
    return result


def windows_path(path):
    return subprocess.run(["winepath", "-w", str(path)], env=wine_environment(), check=True,
                          capture_output=True, text=True).stdout.strip()


def unix_path(path):
    return Path(subprocess.run(["winepath", "-u", path], env=wine_environment(), check=True,
                               capture_output=True, text=True).stdout.strip())


def registry_values(key):
    """The values of KEY, DWORDs as int; None when it does not exist."""
    result = wine("reg", "query", key, check=False)
    if result.returncode != 0:
        return None
    values = {}
    for line in result.stdout.splitlines():
        found = re.match(r"^    (.+?)    (REG_\w+)    ?(.*?)\r?$", line)
        if found:
            name, kind, data = found.groups()
            values[name] = int(data, 16) if kind == "REG_DWORD" else data
    return values


def read_shortcut(path):
    """(target, working folder) of a .lnk file (MS-SHLLINK): the target from
    its LinkInfo's local path, the folder from its strings."""
    data = path.read_bytes()
    if data[:4] != b"L\0\0\0":
        fail(f"{path} is not a shortcut")
    flags = struct.unpack_from("<I", data, 0x14)[0]
    offset = 0x4C
    if flags & 0x01:  # HasLinkTargetIDList
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    target = None
    if flags & 0x02:  # HasLinkInfo
        size, header_size, info_flags, _, base_offset = struct.unpack_from("<5I", data, offset)
        if info_flags & 0x01:
            if header_size >= 0x24:
                unicode_offset = struct.unpack_from("<I", data, offset + 0x1C)[0]
                text = data[offset + unicode_offset:].decode("utf-16-le", errors="replace")
                target = text.split("\0", 1)[0]
            else:
                target = data[offset + base_offset:].split(b"\0", 1)[0].decode("latin-1")
        offset += size
    unicode = bool(flags & 0x80)
    strings = {}
    # NAME_STRING, RELATIVE_PATH, WORKING_DIR, COMMAND_LINE_ARGUMENTS, ICON_LOCATION
    for bit, name in ((0x04, "name"), (0x08, "relative"), (0x10, "working"), (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, offset)[0]
            width = 2 if unicode else 1
            raw = data[offset + 2:offset + 2 + count * width]
            # Wine counts the terminating NUL in; the format does not.
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            offset += 2 + count * width
    return target, strings.get("working")


def start_menu_programs():
    appdata = wine("cmd", "/c", "echo %APPDATA%").stdout.strip()
    return unix_path(appdata) / "Microsoft" / "Windows" / "Start Menu" / "Programs"


def long_folder(base, length=LONG_PATH):
    """A folder under BASE whose Windows path is at least LENGTH characters,
    made of nested folders of ordinary length, one with a space."""
    base = Path(base)
    prefix = len(windows_path(base))
    folder, level = base / "Quorl games", 0
    while prefix + len(str(folder)) - len(str(base)) < length:
        level += 1
        folder = folder / f"level-{level:02d}-of-a-deep-install-folder"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def snapshot(folder):
    """Every file (its size and hash) and folder under FOLDER, by relative path."""
    contents = {}
    for path in sorted(folder.rglob("*")):
        relative = path.relative_to(folder).as_posix()
        if path.is_dir():
            contents[relative + "/"] = None
        else:
            digest = hashlib.blake2b()
            with path.open("rb") as stream:
                for chunk in iter(lambda: stream.read(1 << 20), b""):
                    digest.update(chunk)
            contents[relative] = (path.stat().st_size, digest.hexdigest())
    return contents


def put_files(folder, relative_paths):
    for relative in relative_paths:
        path = folder / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(f"{relative}\n".encode())


@dataclass
class Installation:
    folder: Path  # as seen from Linux
    windows_folder: str
    launcher: Path
    uninstaller: Path
    shortcut: Path


def install(installer, folder, extra_environment=None):
    """Silent install into FOLDER (a Linux path). /D= goes last and unquoted,
    as a command line carries it; Wine would quote a word with a space, so
    the path's words are passed apart."""
    windows_folder = windows_path(folder)
    wine(installer, "/S", *f"/D={windows_folder}".split(" "), extra_environment=extra_environment)
    return Installation(Path(folder), windows_folder, Path(folder) / LAUNCHER, Path(folder) / UNINSTALLER,
                        start_menu_programs() / SHORTCUT)


def check_installed(installation, launcher, version):
    if not installation.launcher.is_file() or not filecmp.cmp(installation.launcher, launcher, shallow=False):
        fail(f"{installation.launcher} is missing or differs from {launcher}")
    if not installation.uninstaller.is_file():
        fail(f"no uninstaller at {installation.uninstaller}")
    if not installation.shortcut.is_file():
        fail(f"no shortcut at {installation.shortcut}")
    launcher_path = f"{installation.windows_folder}\\{LAUNCHER}"
    target, working = read_shortcut(installation.shortcut)
    if (target, working) != (launcher_path, installation.windows_folder):
        fail(f"the shortcut starts {target!r} in {working!r}, not {launcher_path!r} in {installation.windows_folder!r}")

    values = registry_values(UNINSTALL_KEY)
    if values is None:
        fail(f"no key {UNINSTALL_KEY}")
    uninstaller = f'"{installation.windows_folder}\\{UNINSTALLER}"'
    expected = {
        "DisplayName": "Quorl Launcher",
        "DisplayVersion": version,
        "Publisher": "Quorl",
        "DisplayIcon": f"{launcher_path},0",
        "InstallLocation": installation.windows_folder,
        "UninstallString": uninstaller,
        "QuietUninstallString": f"{uninstaller} /S",
        "NoModify": 1,
        "NoRepair": 1,
        "EstimatedSize": (launcher.stat().st_size + 1023) // 1024,
    }
    wrong = {name: values.get(name) for name, value in expected.items() if values.get(name) != value}
    if wrong:
        fail(f"{UNINSTALL_KEY}: {wrong}, expected {({name: expected[name] for name in wrong})}")
    if not isinstance(values.get("Language"), int):
        fail(f"{UNINSTALL_KEY}: no Language DWORD in {values}")


def uninstall(*options):
    """Runs the registered silent uninstall (with OPTIONS after it). Its
    program copies itself elsewhere and returns at once; the copy deletes
    the uninstall key last, so its going marks the end."""
    values = registry_values(UNINSTALL_KEY)
    if values is None:
        fail(f"nothing to uninstall: no key {UNINSTALL_KEY}")
    found = re.fullmatch(r'"([^"]+)"(.*)', values["QuietUninstallString"])
    if not found:
        fail(f"QuietUninstallString {values['QuietUninstallString']!r} is not a quoted program and its options")
    wine(found.group(1), *found.group(2).split(), *options)
    deadline = time.monotonic() + UNINSTALL_SECONDS
    while registry_values(UNINSTALL_KEY) is not None:
        if time.monotonic() > deadline:
            fail(f"the uninstaller did not end within {UNINSTALL_SECONDS} s")
        time.sleep(0.5)


def check_uninstalled(installation, kept):
    """The installer's own things are gone and the folder holds KEPT (a
    snapshot()) and nothing else; with KEPT empty the folder is gone too."""
    for path in (installation.launcher, installation.uninstaller, installation.shortcut):
        if path.exists():
            fail(f"{path} is still there after the uninstall")
    if not kept:
        if installation.folder.exists():
            fail(f"{installation.folder} is still there, holding {sorted(snapshot(installation.folder))}")
        return
    left = snapshot(installation.folder) if installation.folder.exists() else {}
    if left != kept:
        fail(f"after the uninstall, deleted: {sorted(kept.keys() - left.keys())}; "
             f"added: {sorted(left.keys() - kept.keys())}; "
             f"changed: {sorted(name for name in kept.keys() & left.keys() if kept[name] != left[name])}")


def engine_names():
    """The game's top-level folders and the launcher's fixed file names, read
    from the engine, so that a name it gains fails here until the
    uninstaller knows it too."""
    paths = (REPO / "src/lib/format/manifest_paths.cpp").read_text()
    block = re.search(r"versioned_directories \{(.*?)\};", paths, re.S)
    folders = re.findall(r'"([^"]+)"', block.group(1)) if block else []
    names = dict(re.findall(r'inline constexpr std::string_view (\w+) = "([^"]+)";',
                            (REPO / "include/quorl/release_names.hpp").read_text()))
    if len(folders) != 12 or "secondary_launcher_executable" not in names:
        fail("the game's folder names were not found in manifest_paths.cpp and release_names.hpp")
    return folders, names


def check_manifests(*programs):
    checked = subprocess.run([sys.executable, REPO / "scripts/check_windows_manifest", *programs],
                             capture_output=True, text=True)
    if checked.returncode != 0:
        fail(checked.stderr.strip() or checked.stdout.strip())


def make_installer(launcher, version, work):
    """Makes the installer with a sign command that keeps a copy of each
    file it is given, and checks it was given the uninstaller, then the
    installer. Returns (installer, the uninstaller as signed)."""
    signed = work / "signed"
    signed.mkdir(parents=True, exist_ok=True)
    recorder = work / "record-signing"
    recorder.write_text('#!/bin/sh\nset -e\ndir=$(dirname "$0")/signed\nn=$(wc -l <"$dir/calls" 2>/dev/null || echo 0)\n'
                        'cp "$1" "$dir/$n.exe"\necho "$1" >>"$dir/calls"\n')
    recorder.chmod(0o755)
    installer = work / "QuorlSetup.exe"
    subprocess.run([REPO / "scripts/make_installer", "--launcher", launcher, "--version", version,
                    "--out", installer, "--sign", recorder], check=True)
    calls = (signed / "calls").read_text().splitlines()
    if len(calls) != 2 or Path(calls[1]) != installer.resolve() or Path(calls[0]) == installer.resolve():
        fail(f"the sign command was given {calls}, not the uninstaller and then {installer}")
    if not filecmp.cmp(signed / "1.exe", installer, shallow=False):
        fail("the installer changed after it was signed")
    return installer, signed / "0.exe"


def check_delete_game_files(installer, folder):
    """/DELETEGAMEFILES: the game's folders (deep paths too), its second
    launcher and every .quorl_* go; the player's files, near names included,
    stay, and so does the folder holding them, and what a game folder that
    is a link points to."""
    folders, names = engine_names()
    deep = "/".join(["a-folder-deep-inside-the-game"] * 8)
    game = [f"{name}/{deep}/file.dat" for name in folders] + [
        names["secondary_launcher_executable"], names["hash_cache_file"], names["run_lock_file"],
        f"{names['temporary_folder']}/0123.zst.download", ".quorl_of_a_later_version/state"]
    players = ["Screenshots/shot 1.bmp", "notes.txt", "system_en.backup/l2.exe", "MapsOld/x.unr", ".quorlrc",
               "Launcher-Secundario.exe.bak"]
    # A game folder that is a link (a junction to another disk, say): what
    # it points to may hold more than this game, and must stay.
    linked = "Textures"
    outside = folder.parent / f"{folder.name}, the folder {linked} points to"
    put_files(outside, ["shared.dat"])
    game = [path for path in game if not path.startswith(f"{linked}/")]
    put_files(folder, players)
    kept = snapshot(folder)
    put_files(folder, game)
    os.symlink(outside, folder / linked)
    installation = install(installer, folder)
    uninstall("/DELETEGAMEFILES")
    if not (outside / "shared.dat").is_file():
        fail(f"/DELETEGAMEFILES deleted what the linked game folder {linked} points to")
    # Windows removes a junction itself; Wine keeps a Unix link it stands for.
    if (folder / linked).is_symlink():
        (folder / linked).unlink()
    check_uninstalled(installation, kept)


def check_languages(installer, launcher, version, work):
    locales = work / "locales"
    locales.mkdir(exist_ok=True)
    folder = work / "language"
    installed = None
    for name, expected, reason in LANGUAGES:
        locale = f"{name}.UTF-8"
        made = subprocess.run(["localedef", "-i", name, "-f", "UTF-8", locales / locale], capture_output=True)
        if made.returncode not in (0, 1) or not (locales / locale).exists():
            step(f"SKIPPED the language of {locale}: localedef cannot make it here")
            continue
        environment = {"LOCPATH": str(locales), "LC_ALL": locale, "LANG": locale}
        installed = install(installer, folder, environment)
        picked = (registry_values(UNINSTALL_KEY) or {}).get("Language")
        if picked != expected:
            fail(f"under {locale} Setup spoke {picked}, not {expected} ({reason})")
        step(f"under {locale} Setup speaks {picked}: {reason}")
    if installed:
        check_installed(installed, launcher, version)
        uninstall()
        check_uninstalled(installed, {})


def run(installer, launcher, work, version, launcher_step=None, signed_uninstaller=None):
    """Install, LAUNCHER_STEP(installation) when given, the silent uninstall,
    then the deleting uninstall and the languages. WORK is a fresh folder.
    SIGNED_UNINSTALLER, when given, is what the installed one must be."""
    work = Path(work)
    launcher = Path(launcher)
    check_manifests(installer)

    installation = install(installer, long_folder(work))
    step(f"installed into {installation.windows_folder} ({len(installation.windows_folder)} characters)")
    check_installed(installation, launcher, version)
    check_manifests(installation.uninstaller)
    if signed_uninstaller and not filecmp.cmp(installation.uninstaller, signed_uninstaller, shallow=False):
        fail(f"{installation.uninstaller} is not the uninstaller the sign command was given")
    if launcher_step:
        launcher_step(installation)

    folders, names = engine_names()
    game = [f"{names['game_folder']}/{names['game_executable']}", "Maps/x.unr",
            names["secondary_launcher_executable"], names["hash_cache_file"]]
    put_files(installation.folder, [name for name in game if not (installation.folder / name).exists()])
    kept = snapshot(installation.folder)
    for own in (LAUNCHER, UNINSTALLER):
        del kept[own]
    uninstall()
    check_uninstalled(installation, kept)
    step("the silent uninstall removed what Setup put there and kept the game's files")

    check_delete_game_files(installer, work / "shared folder")
    step("/DELETEGAMEFILES removed the game's files and kept the player's")
    check_languages(installer, launcher, version, work)
    return installation


def project_version():
    """The version the build gives the programs (CMakeLists.txt's project())."""
    return re.search(r"project\(Quorl VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text()).group(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--installer", type=Path)
    parser.add_argument("--version")
    arguments = parser.parse_args()
    version = arguments.version or project_version()
    arguments.work.mkdir(parents=True, exist_ok=True)
    work = arguments.work.resolve()
    installer = arguments.installer
    signed_uninstaller = None
    if installer is None:
        installer, signed_uninstaller = make_installer(arguments.launcher, version, work)
    run(installer, arguments.launcher, work, version, signed_uninstaller=signed_uninstaller)
    step("every check passed")


if __name__ == "__main__":
    main()
