#!/usr/bin/env python3
"""What the player build's checks read: scripts/check_windows_manifest on
manifests that each lack one setting, and scripts/size_report on a small
link map with what must not count (sections the linker dropped, debug
sections, .bss) and what must (a long section name wrapped onto the next
line, archive members, a program's own objects)."""
import importlib.util
import sys
from importlib.machinery import SourceFileLoader
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"


def script(name):
    """A script of scripts/ (no .py) as a module."""
    loader = SourceFileLoader(name, str(SCRIPTS / name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    loader.exec_module(module)
    return module


manifest_check = script("check_windows_manifest")
size_report = script("size_report")

OURS = (SCRIPTS.parent / "src/bin/windows/Quorl.manifest").read_text()

MANIFEST_CASES = [
    ("ours", OURS, []),
    ("elevated", OURS.replace('level="asInvoker"', 'level="requireAdministrator"'), ["execution level"]),
    ("short paths", OURS.replace(">true</longPathAware>", ">false</longPathAware>"), ["long-path"]),
    ("system DPI", OURS.replace(">PerMonitorV2<", ">System<"), ["DPI awareness"]),
    ("no Windows 10", OURS.replace("8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a", "1f676c76-80e1-4239-95bb-83d0f6d0da78"),
     ["Windows 10 and 11"]),
    ("not XML", "<assembly", ["not XML"]),
]

MAP = """Archive member included to satisfy reference by file (symbol)

Discarded input sections

 .text$_ZN5Dropped      0x0000000000000000     0x9999 /q/libQt6Gui.a(qdropped.cpp.obj)

Memory Configuration

Linker script and memory map

.text           0x0000000140001000    0x2000
 .text          0x0000000140001000      0x100 CMakeFiles/QuorlLauncher.dir/main.cpp.obj
                0x0000000140001000                main
 .text$_ZN6QImage4loadERK7QStringPKcRK6QFlagsIN2Qt19ImageConversionFlagEE
                0x0000000140001100      0x200 /q/libQt6Gui.a(qimage.cpp.obj)
 *fill*         0x0000000140001300       0x10
 .text          0x0000000140001310       0x40 /q/libQt6Gui.a(qpainter.cpp.obj)
.rdata          0x0000000140003000     0x1000
 .rdata         0x0000000140003000       0x80 /q/libzstd.a(zstd_compress.o)
.bss            0x0000000140005000     0x4000
 .bss           0x0000000140005000     0x4000 /q/libQt6Gui.a(qimage.cpp.obj)
.debug_info     0x0000000140009000    0x90000
 .debug_info    0x0000000140009000    0x90000 CMakeFiles/QuorlLauncher.dir/main.cpp.obj
"""
MAP_WANTED = {"QuorlLauncher (own objects)": 0x100, "libQt6Gui.a": 0x240, "libzstd.a": 0x80}


def main():
    failures = 0
    for name, manifest, wanted in MANIFEST_CASES:
        problems = manifest_check.problems_of_manifest(manifest.encode())
        if len(problems) != len(wanted) or not all(w in p for w, p in zip(wanted, problems)):
            print(f"FAIL: manifest {name}: {problems}, wanted {wanted}", file=sys.stderr)
            failures += 1
        else:
            print(f"ok: manifest {name}: {problems or 'accepted'}")
    sizes = dict(size_report.sizes_by_library(MAP))
    if sizes != MAP_WANTED:
        print(f"FAIL: size report {sizes}, wanted {MAP_WANTED}", file=sys.stderr)
        failures += 1
    else:
        print("ok: size report counts what the program holds and nothing the linker dropped")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
