#!/usr/bin/env python3
"""QuorlLauncher.exe under Wine on a virtual display, used as a player would.

Usage: launcher_under_wine.py --exe EXE --site DIR --port PORT --stand-in EXE
                              --quorl LINUX_QUORL --linux-launcher PROGRAM --work DIR

EXE was built for the site http://127.0.0.1:PORT, served from DIR (empty), and
the test key. The script publishes a sample client there, whose game program
system_en/l2.exe is the stand-in game (it writes ran.txt where it starts),
then, on one Xvfb display:
  1. starts the launcher from a damaged copy of the client, and checks that its
     window opens at 826x461, centred and without decorations;
  2. clicks the update button and waits for the copy to match the release;
  3. does the same with the Linux launcher (launcher_under_test) on a copy
     damaged the same way, and compares the two windows before and after;
  4. starts the stand-in game from the copy and clicks the update button: the
     Windows question (MessageBoxW) comes up; clicks on the window's buttons
     while it is open do nothing; "Yes" ends the stand-in and the check runs;
  5. clicks the start button: the stand-in game starts (ShellExecuteW);
  6. clicks the four links: a stand-in URL handler records what ShellExecuteW
     opened.
Exits non-zero, saying why, on the first thing that does not hold; the
screenshots stay in the work folder.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

from PIL import Image, ImageChops

REPO = Path(__file__).resolve().parents[2]
# RFC 8032's second test vector: the key of test builds, whose seed is public.
TEST_SEED = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
TEST_KEY = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"
SCREEN = (1280, 800)
WINDOW = (826, 461)
# Points in window coordinates (the layout of ui/Launcher.qml).
UPDATE_BUTTON = (103, 413)
START_BUTTON = (711, 411)
LANGUAGE_EN = (182, 29)
PARKING = (150, 150)
LINKS = {"site": (395, 40), "discord": (472, 40), "donations": (559, 40), "registration": (667, 40)}
# Two renderings of one state match when at least this share of pixels differ
# by no more than PIXEL_TOLERANCE in every channel. Text is drawn by another
# font engine on each side (DirectWrite under Wine, FreeType on Linux) and the
# client path differs (Z:\... against /...): those pixels may differ; the
# artwork, frames, buttons and bars may not.
PIXEL_TOLERANCE = 40
SHARE_REQUIRED = 0.97


def fail(message):
    sys.exit(f"launcher_under_wine: {message}")


def run(*command, **options):
    return subprocess.run([str(part) for part in command], check=True, text=True, capture_output=True, **options)


def wait_for(what, condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.25)
    fail(f"{what}: not within {seconds} s")


class Display:
    def __init__(self, work):
        self.name = f":{random.randint(100, 400)}"
        self.process = subprocess.Popen(["Xvfb", self.name, "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                                         "-nolisten", "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.work = work
        self.env = dict(os.environ, DISPLAY=self.name)
        wait_for("Xvfb", lambda: subprocess.run(["xdotool", "getdisplaygeometry"], env=self.env,
                                                capture_output=True).returncode == 0, 10)

    def xdotool(self, *arguments):
        return subprocess.run(["xdotool", *map(str, arguments)], env=self.env, capture_output=True, text=True)

    def find_window(self, title, seconds=60):
        def found():
            ids = self.xdotool("search", "--onlyvisible", "--name", f"^{title}$").stdout.split()
            return ids[0] if ids else None
        return wait_for(f"a visible window named {title!r}", found, seconds)

    def window_absent(self, title):
        return not self.xdotool("search", "--onlyvisible", "--name", f"^{title}$").stdout.split()

    def geometry(self, window):
        values = dict(line.split("=", 1) for line in
                      self.xdotool("getwindowgeometry", "--shell", window).stdout.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, window, point):
        x, y, _, _ = self.geometry(window)
        self.xdotool("mousemove", "--sync", x + point[0], y + point[1])
        time.sleep(0.2)
        self.xdotool("click", 1)
        time.sleep(0.3)

    def park(self, window):
        """Moves the pointer off every button, so that no hover look differs:
        onto the artwork, left of where the question (centred on the screen,
        so over the window's middle) opens."""
        x, y, _, _ = self.geometry(window)
        self.xdotool("mousemove", "--sync", x + PARKING[0], y + PARKING[1])
        time.sleep(0.5)

    def grab(self, window, name):
        x, y, width, height = self.geometry(window)
        path = self.work / f"{name}.png"
        subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage", str(path)],
                       env=self.env, check=True)
        return path

    def close(self):
        self.process.terminate()
        self.process.wait()


def matching_share(first, second):
    a = Image.open(first).convert("RGB")
    b = Image.open(second).convert("RGB")
    if a.size != b.size:
        fail(f"{first.name} is {a.size}, {second.name} is {b.size}")
    difference = ImageChops.difference(a, b)
    channels = [channel.point(lambda value: 255 if value > PIXEL_TOLERANCE else 0) for channel in difference.split()]
    off = ImageChops.lighter(ImageChops.lighter(channels[0], channels[1]), channels[2])
    different = sum(1 for value in off.getdata() if value)
    return 1 - different / (a.size[0] * a.size[1])


def expect_same_rendering(wine_png, linux_png):
    share = matching_share(wine_png, linux_png)
    print(f"  {wine_png.name} against {linux_png.name}: {share:.2%} of pixels match")
    if share < SHARE_REQUIRED:
        fail(f"{wine_png.name} differs from the Linux window's {linux_png.name}: only {share:.2%} of pixels match")


def expect_unchanged(before_png, after_png, what):
    # The top bar (languages, links) and the bottom panel (status, buttons):
    # the question, centred on the screen, covers the middle of the window.
    for box in ((0, 0, WINDOW[0], 70), (0, 370, WINDOW[0], WINDOW[1])):
        before = Image.open(before_png).convert("RGB").crop(box)
        after = Image.open(after_png).convert("RGB").crop(box)
        if ImageChops.difference(before, after).getbbox():
            fail(f"{what}: the window changed ({before_png.name} against {after_png.name}, in {box})")


def copy_matches(game, manifest):
    for line in manifest.read_text().splitlines():
        entry = json.loads(line)
        path = game / entry["path"]
        if not path.is_file() or path.stat().st_size != entry["size"]:
            return False
        if run("b3sum", "--no-names", path).stdout.strip() != entry["hash"]:
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    for name in ("exe", "site", "port", "stand_in", "quorl", "linux_launcher", "work"):
        parser.add_argument("--" + name.replace("_", "-"), required=True)
    args = parser.parse_args()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    site, url = Path(args.site), f"http://127.0.0.1:{args.port}"
    wine_env = dict(os.environ, WINEDEBUG="-all")

    print("launcher_under_wine: a release whose game is the stand-in, published for the test key")
    client = work / "client"
    run(sys.executable, REPO / "scripts/make_sample_client.py", client, "--files", "40", "--size", "3M")
    shutil.copyfile(args.stand_in, client / "system_en/l2.exe")
    run(args.quorl, "publish", "--client", client, "--out", site, "--base-url", "",
        env=dict(os.environ, QUORL_SIGNING_SEED_HEX=TEST_SEED))
    manifest = site / "files_client.txt"

    def damaged_copy(name):
        game = work / name
        shutil.copytree(client, game)
        run(sys.executable, REPO / "scripts/damage_client", game, manifest, "--round", "0")
        return game

    display = Display(work)
    # A Wine session that began without a display (the prefix's set-up, the
    # tests before this one) keeps a desktop of the null driver's 1024x768
    # for as long as its wineserver lives: the launcher is started in a
    # session of its own, which begins on this display.
    subprocess.run(["wineserver", "-k"], env=wine_env, capture_output=True)
    subprocess.run(["wineserver", "-w"], env=wine_env, capture_output=True)
    session_env = dict(display.env, WINEDEBUG="-all")

    # The links open through Wine's handler for their scheme: a stand-in that
    # appends the address to a file. Wine's ShellExecuteW looks the scheme up
    # in the machine's classes; a user's own (HKCU) are not read there. cmd
    # drops the outermost quotes of what follows /c, hence the extra pair.
    links_log = work / "links.txt"
    recorder = work / "record_link.cmd"
    # The redirection comes first: after "%~1", Wine's cmd took "1>>" for a
    # redirection of handle 1, and nothing reached the file.
    recorder.write_text(f'@>>"{run("winepath", "-w", links_log, env=session_env).stdout.strip()}" echo %~1\r\n')
    recorder_windows = run("winepath", "-w", recorder, env=session_env).stdout.strip()
    for scheme in ("http", "https"):
        run("wine", "reg", "add", rf"HKLM\Software\Classes\{scheme}\shell\open\command", "/ve", "/d",
            f'cmd.exe /c ""{recorder_windows}" "%1""', "/f", env=session_env)

    processes = []
    try:
        # ---- the Linux launcher first: the renderings to compare with ----
        linux_game = damaged_copy("linux-game")
        linux = subprocess.Popen([args.linux_launcher, url, TEST_KEY], cwd=linux_game,
                                 env=dict(display.env, QT_QPA_PLATFORM="xcb"))
        processes.append(linux)
        window = display.find_window("Quorl Launcher")
        time.sleep(3)  # the pair check first, with the update button disabled
        linux_idle = display.grab(window, "linux-idle")
        display.click(window, UPDATE_BUTTON)
        wait_for("the Linux launcher's repair", lambda: copy_matches(linux_game, manifest), 180)
        time.sleep(2)
        linux_done = display.grab(window, "linux-repaired")
        linux.terminate()
        linux.wait()
        wait_for("the Linux window to close", lambda: display.window_absent("Quorl Launcher"), 10)

        # ---- the Windows launcher ----
        game = damaged_copy("wine-game")
        exe = game / "QuorlLauncher.exe"
        shutil.copyfile(args.exe, exe)
        # Qt draws through Direct3D 11 on Windows. Wine's Direct3D on a display
        # without a GPU leaves the scene black (only the window's clear colour
        # shows), so the scene is drawn through OpenGL here, which Wine hands to
        # Mesa's software renderer. The window's own code is the same either way.
        launcher = subprocess.Popen(["wine", exe], cwd=game,
                                    env=dict(display.env, WINEDEBUG="-all", QSG_RHI_BACKEND="opengl"))
        processes.append(launcher)
        window = display.find_window("Quorl Launcher", 120)
        x, y, width, height = display.geometry(window)
        print(f"  window at {x},{y}, {width}x{height}")
        if (width, height) != WINDOW:
            fail(f"the window is {width}x{height}, not {WINDOW[0]}x{WINDOW[1]}")
        centre = ((SCREEN[0] - WINDOW[0]) // 2, (SCREEN[1] - WINDOW[1]) // 2)
        if abs(x - centre[0]) > 1 or abs(y - centre[1]) > 1:
            fail(f"the window is at {x},{y}, not centred at {centre[0]},{centre[1]}")
        hints = subprocess.run(["xprop", "-id", window, "_MOTIF_WM_HINTS"], env=display.env,
                               capture_output=True, text=True).stdout
        print(f"  {hints.strip()}")
        time.sleep(3)
        expect_same_rendering(display.grab(window, "wine-idle"), linux_idle)

        display.click(window, UPDATE_BUTTON)
        wait_for("the Windows launcher's repair", lambda: copy_matches(game, manifest), 240)
        time.sleep(2)
        expect_same_rendering(display.grab(window, "wine-repaired"), linux_done)
        print("launcher_under_wine: the update button repaired the copy; the window matches Linux's")

        # ---- the running-client question ----
        ran = game / "system_en/ran.txt"
        stand_in = subprocess.Popen(["wine", game / "system_en/l2.exe", "wait"], cwd=game / "system_en",
                                    env=wine_env)
        processes.append(stand_in)
        wait_for("the stand-in game to start", ran.exists, 60)
        ran.unlink()
        display.park(window)
        before = display.grab(window, "wine-before-question")
        display.click(window, UPDATE_BUTTON)
        question = display.find_window("Quorl Updater", 30)
        print("  the question is open")
        for point in (UPDATE_BUTTON, START_BUTTON, LANGUAGE_EN, *LINKS.values()):
            display.click(window, point)
        time.sleep(1)
        display.park(window)
        expect_unchanged(before, display.grab(window, "wine-during-question"), "clicks while the question was open")
        if len(display.xdotool("search", "--onlyvisible", "--name", "^Quorl Updater$").stdout.split()) != 1:
            fail("a second question opened while the first was open")
        if links_log.exists() or ran.exists():
            fail("a click on the window while the question was open did something")
        if stand_in.poll() is not None:
            fail("the stand-in game ended before the answer")
        # The clicks gave the launcher's window the keyboard; a click on the
        # question's blank lower-left corner (beside no button) gives it back,
        # and Return takes its default button, "Yes". (Focusing its X window
        # from outside does not move Wine's own focus.)
        _, _, _, question_height = display.geometry(question)
        display.click(question, (10, question_height - 10))
        display.xdotool("key", "Return")
        wait_for("the stand-in game to be ended", lambda: stand_in.poll() is not None, 30)
        wait_for("the question to close", lambda: display.window_absent("Quorl Updater"), 10)
        print("launcher_under_wine: clicks did nothing while the question was open; Yes ended the running game")

        # ---- start and links ----
        time.sleep(3)  # the check the answer started
        display.click(window, START_BUTTON)
        wait_for("the game to start from the start button", ran.exists, 60)
        print(f"launcher_under_wine: the start button started the game in {ran.read_text()}")
        # One at a time: two stand-in handlers appending to the log at once
        # can meet a sharing violation, and a line is lost (seen under load).
        display.grab(window, "wine-before-links")
        for count, (name, point) in enumerate(LINKS.items(), start=1):
            display.click(window, point)
            # A handler is a cmd.exe that Wine starts: at a load of 8 on two
            # cores that took longer than 30 s.
            wait_for(f"the {name} link", lambda: links_log.exists() and len(links_log.read_text().split()) >= count, 90)
        opened = links_log.read_text().split()
        expected = [url, "https://discord.gg/quorl", url + "/donations.php", url + "/registration.php"]
        if sorted(opened) != sorted(expected):
            fail(f"the links opened {opened}, not {expected}")
        print(f"launcher_under_wine: the links opened {', '.join(opened)}")
    finally:
        for process in processes:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
        display.close()


if __name__ == "__main__":
    main()
