#!/usr/bin/env python3
"""A player's first install on Windows, under Wine: QuorlSetup.exe, then the
installed launcher's first update, from nothing.

Usage: first_install_under_wine.py --setup SETUP --launcher EXE --ca CA --site DIR --port PORT
                                   --quorl LINUX_QUORL --linux-launcher PROGRAM --work DIR

SETUP was made around EXE, the player build for the site http://127.0.0.1:PORT
(served from DIR) and the test key, both signed with a certificate that CA
issued. In the Wine prefix of the environment, installer_under_wine.run()
installs silently into a folder whose path is over 200 characters long and,
before it uninstalls, this checks that:
  1. the installed launcher and uninstaller are signed (they verify against CA);
  2. the installed launcher, started from its folder on a virtual display as
     the Start-menu shortcut starts it, brings the secondary launcher, and its
     update button installs the whole client into the empty folder, byte for
     byte (b3sum against the release's manifest);
  3. its window then matches the Linux launcher's after the same first
     install from an empty folder: the same status line and bars.
The uninstall that follows must keep what the launcher installed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import installer_under_wine  # noqa: E402
import launcher_under_wine as under_wine  # noqa: E402
from launcher_under_wine import Display, copy_matches, expect_same_rendering, fail, wait_for  # noqa: E402

REPO = Path(__file__).resolve().parents[2]


def verify_signed(ca, *programs):
    for program in programs:
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", program],
                                capture_output=True, text=True)
        if result.returncode != 0:
            fail(f"{program} is not signed by the test CA:\n{result.stdout}{result.stderr}")
    print(f"first_install: {', '.join(Path(program).name for program in programs)} installed signed")


def end_wine_session():
    """Ends every program of the prefix and its wineserver."""
    for command in (["wineserver", "-k"], ["wineserver", "-w"]):
        subprocess.run(command, capture_output=True)


def publish_if_empty(site, quorl, work):
    """The site of the launcher test serves a release already; alone, this
    publishes one."""
    if (site / "files.txt").exists():
        return
    client = work / "client"
    subprocess.run([sys.executable, REPO / "scripts/make_sample_client.py", client, "--files", "40", "--size", "3M"],
                   check=True, capture_output=True)
    subprocess.run([quorl, "publish", "--client", client, "--out", site, "--base-url", ""], check=True,
                   capture_output=True, env=dict(os.environ, QUORL_SIGNING_SEED_HEX=under_wine.TEST_SEED))


def first_update(display, command, folder, manifest, name, environment):
    """Starts COMMAND in FOLDER, clicks update once the secondary launcher is
    in place, waits for the whole client, and grabs the window."""
    process = subprocess.Popen(command, cwd=folder, env=environment)
    try:
        window = display.find_window("Quorl Launcher", 120)
        wait_for(f"{name}: the secondary launcher", (folder / "Launcher-Secundario.exe").exists, 120)
        time.sleep(2)  # the pair check's status settles; the update button is enabled
        display.click(window, under_wine.UPDATE_BUTTON)
        wait_for(f"{name}: the whole client", lambda: copy_matches(folder, manifest), 300)
        time.sleep(2)
        display.park(window)
        return display.grab(window, name)
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
        wait_for(f"{name}: the window to close", lambda: display.window_absent("Quorl Launcher"), 30)


def main():
    parser = argparse.ArgumentParser()
    for name in ("setup", "launcher", "ca", "site", "port", "quorl", "linux_launcher", "work"):
        parser.add_argument("--" + name.replace("_", "-"), required=True)
    args = parser.parse_args()
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    site = Path(args.site)
    publish_if_empty(site, args.quorl, work)
    manifest = site / "files_client.txt"
    url = f"http://127.0.0.1:{args.port}"

    display = Display(work)
    try:
        # The Linux launcher's first install from an empty folder: the window to compare with.
        linux_folder = work / "linux-first-install"
        linux_folder.mkdir()
        shutil.copy2(args.linux_launcher, linux_folder / "QuorlLauncher")
        linux_done = first_update(display, [linux_folder / "QuorlLauncher", url, under_wine.TEST_KEY], linux_folder,
                                  manifest, "linux-first-install", dict(display.env, QT_QPA_PLATFORM="xcb"))

        def launcher_step(installation):
            verify_signed(args.ca, installation.launcher, installation.uninstaller)
            # A session that began without a display keeps the null driver's
            # desktop for as long as its wineserver lives (see launcher_under_wine).
            end_wine_session()
            environment = dict(display.env, WINEDEBUG="-all", QSG_RHI_BACKEND="opengl")
            wine_done = first_update(display, ["wine", installation.launcher], installation.folder, manifest,
                                     "wine-first-install", environment)
            expect_same_rendering(wine_done, linux_done)
            print(f"first_install: the installed launcher installed the whole client into "
                  f"{installation.windows_folder}; its window matches the Linux launcher's")
            end_wine_session()

        installation = installer_under_wine.run(args.setup, args.launcher, work / "setup",
                                                installer_under_wine.project_version(),
                                                launcher_step=launcher_step)
        if not copy_matches(installation.folder, manifest):
            fail("the uninstall did not keep the client the launcher installed")
        print("first_install: the uninstall kept the client the launcher installed")
    finally:
        display.close()


if __name__ == "__main__":
    main()
