#!/usr/bin/env bash
# The launcher's start-up beside the least Qt Quick program that shows the same
# window (bench/minimal_quick_window: 826x461, the launcher's background, its
# QML built the way ui/ builds the launcher's), on a private Xvfb display, with
# each of two scene-graph back ends: software, and OpenGL on Mesa's software
# rasteriser. For each program and back end:
#
#   time to the first frame: from the spawn to the first line of Qt's
#       qt.scenegraph.time.renderloop category on stderr, which the render
#       loop writes once a frame is presented; nothing in the programs is
#       added for the measure. OpenGL runs on the basic render loop, as the
#       software back end does: the threaded loop logs a pass of its render
#       thread that draws nothing before the first real frame, and on two
#       loaded cores its hand-over between threads is noise;
#   processor time by then: every thread's, from /proc/PID/task/*/schedstat,
#       which other work on the machine hardly moves;
#   peak resident memory: VmHWM of /proc/PID/status, read once the window has
#       been up for --settle seconds.
#
# The launcher is launcher_under_test (tests/launcher): the start-up of
# QuorlLauncher (run_launcher, its window, its background pair check) with the
# site given on the command line, here a closed port on 127.0.0.1; a test
# build's QuorlLauncher would look its fixed site up in the DNS instead. Both
# programs are copied into a temporary folder and started there, so the
# launcher's game root is a folder that holds nothing but itself.
# The runs alternate between the programs, after one run of each that is not
# counted (page cache, Mesa's shader cache under the temporary folder).
# Variables the script does not set pass through: QML_DISABLE_DISK_CACHE=1,
# for one, times the launcher with its QML compiled at run time.
#
# Usage: bench/launcher_startup.sh BUILD_FOLDER [--runs 10] [--settle 2]
# BUILD_FOLDER holds a build with the launcher and the tests
# (the targets launcher_under_test and minimal_quick_window).
set -euo pipefail

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
[ $# -ge 1 ] || { sed -n '2,33p' "$0" >&2; exit 2; }
build=$(cd "$1" 2>/dev/null && pwd) || { echo "$1: no such build folder" >&2; exit 1; }
shift
runs=10 settle=2
bench_options "usage: $0 BUILD_FOLDER [--runs 10] [--settle 2]" runs settle -- "$@"
case $runs in
    '' | *[!0-9]* | 0) echo "--runs takes a whole number above 0" >&2; exit 2 ;;
esac
case $settle in
    '' | *[!0-9.]* | *.*.*) echo "--settle takes seconds" >&2; exit 2 ;;
esac
bench_require_tools Xvfb python3 uptime
launcher=$build/tests/launcher/launcher_under_test
floor=$build/bench/minimal_quick_window
for program in "$launcher" "$floor"; do
    [ -x "$program" ] || { echo "$program not found: build the target $(basename "$program") first" >&2; exit 1; }
done
# The build's own key: the pair check never gets as far as a signature.
public_key=$(sed -n 's/^QUORL_RELEASE_PUBLIC_KEY:STRING=//p' "$build/CMakeCache.txt")
[ -n "$public_key" ] || { echo "$build/CMakeCache.txt names no QUORL_RELEASE_PUBLIC_KEY" >&2; exit 1; }

load_before=$(uptime)
python3 - "$launcher" "$floor" "$public_key" "$runs" "$settle" <<'PY'
import os, select, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

launcher, floor, public_key, runs, settle = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
FRAME_DEADLINE = 60

def closed_port():
    # Bound and released: nothing listens there afterwards, so the launcher's
    # connection is refused at once.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]

def start_display(folder):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=[write_end], cwd=folder,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], 10)
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            xvfb.kill()
            sys.exit("Xvfb did not report a display")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()

def cpu_seconds(pid):
    # Every thread's time on a processor so far (the first field of schedstat,
    # in nanoseconds): the work done, whatever else the machine runs.
    total = 0
    for thread in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{thread}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9

def run(command, folder, env):
    """Seconds to the first frame line, processor seconds by then, peak
    resident KiB, and the OpenGL renderer when the log names it."""
    started = time.monotonic()
    process = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stream, pending, lines = process.stderr.fileno(), b"", []
    first_frame, cpu, settled, renderer = None, 0.0, None, ""
    try:
        while True:
            now = time.monotonic()
            if first_frame is None and now - started > FRAME_DEADLINE:
                raise RuntimeError(f"no frame within {FRAME_DEADLINE} s")
            if settled is not None and now >= settled:
                break
            limit = (settled if settled is not None else started + FRAME_DEADLINE) - now
            ready, _, _ = select.select([stream], [], [], max(limit, 0))
            if not ready:
                continue
            chunk = os.read(stream, 65536)
            if not chunk:
                raise RuntimeError(f"exited with status {process.wait()} before the window settled")
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for line in complete:
                text = line.decode(errors="replace")
                lines.append(text)
                if "RENDERER:" in text:
                    renderer = text.split("RENDERER:", 1)[1].split(" VERSION:")[0].strip()
                if first_frame is None and text.startswith("qt.scenegraph.time.renderloop:") \
                        and "rendered" in text:
                    first_frame = time.monotonic() - started
                    cpu = cpu_seconds(process.pid)
                    settled = time.monotonic() + settle
        with open(f"/proc/{process.pid}/status") as status:
            peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    except (RuntimeError, OSError, StopIteration) as error:
        process.kill()
        process.wait()
        tail = "\n".join(lines[-20:])
        sys.exit(f"{os.path.basename(command[0])}: {error}\n{tail}")
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    process.stderr.close()
    return first_frame, cpu, peak, renderer

work = tempfile.mkdtemp(prefix="quorl-startup.")
xvfb = None
try:
    programs = {}
    for name, path, arguments in (("launcher", launcher, [f"http://127.0.0.1:{closed_port()}", public_key]),
                                  ("floor", floor, [])):
        folder = os.path.join(work, name)
        os.mkdir(folder)
        copy = shutil.copy2(path, folder)
        programs[name] = ([copy, *arguments], folder)
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)
    xvfb, display = start_display(work)

    controlled = ("QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QSG_RENDER_LOOP", "QSG_INFO", "QT_QPA_PLATFORM",
                  "QT_LOGGING_RULES", "LIBGL_ALWAYS_SOFTWARE", "WAYLAND_DISPLAY")
    base = {key: value for key, value in os.environ.items() if key not in controlled}
    base.update(DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime,
                XDG_CACHE_HOME=os.path.join(work, "cache"),
                QT_LOGGING_RULES="qt.scenegraph.time.renderloop.debug=true")
    backends = {
        "software": dict(base, QT_QUICK_BACKEND="software"),
        "opengl": dict(base, QSG_RHI_BACKEND="opengl", QSG_RENDER_LOOP="basic", LIBGL_ALWAYS_SOFTWARE="1"),
    }

    renderer = ""
    for backend, env in backends.items():
        for name, (command, folder) in programs.items():
            info = dict(env, QSG_INFO="1", QT_LOGGING_RULES=env["QT_LOGGING_RULES"] + ";qt.rhi.general.debug=true")
            renderer = run(command, folder, info)[3] or renderer
    times = {(backend, name): [] for backend in backends for name in programs}
    processor = {key: [] for key in times}
    memory = {key: [] for key in times}
    for index in range(runs):
        for backend, env in backends.items():
            order = list(programs) if index % 2 == 0 else list(reversed(programs))
            for name in order:
                command, folder = programs[name]
                seconds, cpu, kib, _ = run(command, folder, env)
                times[backend, name].append(seconds * 1000)
                processor[backend, name].append(cpu * 1000)
                memory[backend, name].append(kib / 1024)
        print(f"round {index + 1}/{runs} done", file=sys.stderr)
finally:
    if xvfb is not None:
        xvfb.terminate()
        xvfb.wait()
    shutil.rmtree(work, ignore_errors=True)

def figure(values):
    return f"{statistics.median(values):6.1f} ({min(values):.1f}-{max(values):.1f})"

labels = {"launcher": "launcher", "floor": "floor (minimal Qt Quick)"}
print(f"{runs} runs each, alternating; OpenGL renderer: {renderer or 'not reported'}")
print(f"{'back end':9} {'program':25} {'first frame ms (min-max)':>26} {'CPU by then ms (min-max)':>26} "
      f"{'peak RSS MiB (min-max)':>24}")
for backend in backends:
    for name in programs:
        key = backend, name
        print(f"{backend:9} {labels[name]:25} {figure(times[key]):>26} {figure(processor[key]):>26} "
              f"{figure(memory[key]):>24}")
    # The goals are on the wall time and the memory; the processor time, which
    # the machine's other work hardly moves, says how much of a gap is ours.
    ratios = []
    for table, target in ((times, 1.2), (processor, None), (memory, 1.3)):
        ratio = statistics.median(table[backend, "launcher"]) / statistics.median(table[backend, "floor"])
        verdict = "" if target is None else f" {'ok' if ratio <= target else 'OVER'} (<= {target})"
        ratios.append(f"{ratio:.2f}{verdict}")
    print(f"{backend:9} {'launcher / floor, medians':25} {ratios[0]:>26} {ratios[1]:>26} {ratios[2]:>24}")
PY
echo "load before: $load_before"
echo "load after:  $(uptime)"
