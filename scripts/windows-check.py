#!/usr/bin/env python3
"""Compiles the Windows-only code paths with the mingw-w64 cross compiler.

No Windows build runs here, so every source file with a Q_OS_WIN branch is
compiled syntax-only for Windows (x86_64-w64-mingw32-g++-posix -fsyntax-only)
with the include folders and definitions its Linux build uses, and the
runner's resource script is compiled with windres. Files that only a
Windows build compiles (WINDOWS_ONLY_SOURCES) take the flags of a file of
the same target that the Linux build compiles. That catches a misspelt
Win32 call, a wrong type or a missing include; it does not link.

usage: windows-check.py <build folder>   (a configured build: the compile
commands and generated headers come from it)
Exit 77 when the cross tools are missing (CTest shows the test as skipped).
"""
import concurrent.futures
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

ROOT = pathlib.Path(__file__).resolve().parent.parent
CXX = "x86_64-w64-mingw32-g++-posix"
WINDRES = "x86_64-w64-mingw32-windres"
# The cross compiler must not see the host's /usr/include (glibc, the Linux
# system headers), so the header-only pieces the sources take from it are
# offered through a folder of links instead.
SYSTEM_INCLUDE = pathlib.Path("/usr/include")
LINKED_HEADERS = ["nlohmann", "sodium", "sodium.h", "archive.h", "archive_entry.h", "qrencode.h"]
HOST_ONLY_FOLDERS = {"/usr/include", "/usr/include/x86_64-linux-gnu"}
MKSPECS_LINUX = "/mkspecs/linux-g++"
MKSPECS_WINDOWS = "/mkspecs/win32-g++"
# Plain C++ files that only a Windows build compiles, each with a file of
# the same target whose Linux compile command gives the flags.
WINDOWS_ONLY_SOURCES = [
    ("src/runtime/helper/wfp_block_win.cpp", "src/runtime/helper/wfp_block.cpp"),
]
# Resource scripts with the build folder that holds their generated header.
RESOURCE_SCRIPTS = [("src/runner/quorvel.rc", "src/runner/generated")]
# What the runner's manifest must say: run as the invoking user, per-monitor
# DPI awareness version 2, Windows 10.
MANIFEST = "src/runner/quorvel.manifest"
MANIFEST_EXPECTED = [
    ("{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel", "level", "asInvoker"),
    ("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness", None, "PerMonitorV2"),
    ("{urn:schemas-microsoft-com:compatibility.v1}supportedOS", "Id", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
]


def windows_sources():
    """Every source file under src/ with a Windows-only branch, and every
    Windows-only file, each with the file whose compile command it takes."""
    found = []
    for path in sorted((ROOT / "src").rglob("*.cpp")):
        if "Q_OS_WIN" in path.read_text(encoding="utf-8", errors="replace"):
            found.append((path, path))
    for source, sibling in WINDOWS_ONLY_SOURCES:
        found.append((ROOT / source, ROOT / sibling))
    return found


def cross_flags(command):
    """The include folders and definitions of one host compile command,
    turned into the cross compiler's."""
    args = shlex.split(command)
    flags = []
    i = 0
    while i < len(args):
        arg = args[i]
        value = None
        if arg in ("-I", "-isystem", "-D", "-include"):
            value = args[i + 1] if i + 1 < len(args) else ""
            i += 2
        elif arg.startswith(("-I", "-D")):
            value = arg[2:]
            arg = arg[:2]
            i += 1
        else:
            i += 1
            continue
        if arg in ("-I", "-isystem"):
            if value.rstrip("/") in HOST_ONLY_FOLDERS:
                continue
            value = value.replace(MKSPECS_LINUX, MKSPECS_WINDOWS)
        flags += [arg, value]
    return flags


def manifest_problems():
    """The manifest parses and says what the runner needs."""
    try:
        tree = ElementTree.parse(ROOT / MANIFEST)
    except (OSError, ElementTree.ParseError) as error:
        return [f"{MANIFEST}: {error}"]
    problems = []
    for tag, attribute, expected in MANIFEST_EXPECTED:
        values = [(node.get(attribute) if attribute else (node.text or "").strip()) for node in tree.iter(tag)]
        if values != [expected]:
            problems.append(f"{MANIFEST}: {tag.split('}')[1]} is {values}, expected [{expected!r}]")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = pathlib.Path(sys.argv[1]).resolve()
    missing = [tool for tool in (CXX, WINDRES) if shutil.which(tool) is None]
    if missing:
        print("windows check: not installed: " + ", ".join(missing) + " (scripts/setup.sh installs them)")
        # Where no test may skip (CI), a missing compiler fails the check.
        return 1 if os.environ.get("QUORVEL_NO_SKIPS") == "1" else 77
    commands_file = build / "compile_commands.json"
    if not commands_file.is_file():
        print(f"windows check: {commands_file} is missing (configure the build first)", file=sys.stderr)
        return 2
    commands = {}
    for entry in json.loads(commands_file.read_text(encoding="utf-8")):
        command = entry.get("command") or shlex.join(entry.get("arguments", []))
        commands[str(pathlib.Path(entry["directory"], entry["file"]).resolve())] = command

    failures = manifest_problems()
    for problem in failures:
        print(f"windows check {problem}")
    skipped = 0
    with tempfile.TemporaryDirectory(prefix="quorvel-windows-check-") as scratch:
        links = pathlib.Path(scratch, "include")
        links.mkdir()
        for name in LINKED_HEADERS:
            if (SYSTEM_INCLUDE / name).exists():
                (links / name).symlink_to(SYSTEM_INCLUDE / name)

        jobs = []
        for source, flags_from in windows_sources():
            command = commands.get(str(flags_from))
            if command is None:
                # A build limited to some folders (QUORVEL_FOLDERS) does not compile it.
                print(f"windows check {source.relative_to(ROOT)}: skipped (not part of this build)")
                skipped += 1
                continue
            argv = [CXX, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra",
                    *cross_flags(command), "-isystem", str(links), str(source)]
            jobs.append((source.relative_to(ROOT), argv))
        for script, generated in RESOURCE_SCRIPTS:
            rc = ROOT / script
            jobs.append((rc.relative_to(ROOT),
                         [WINDRES, "--input-format=rc", "--output-format=coff", "-I", str(rc.parent),
                          "-I", str(build / generated), "-i", str(rc), "-o", str(pathlib.Path(scratch, rc.stem + ".res"))]))

        def run(job):
            name, argv = job
            started = time.monotonic()
            result = subprocess.run(argv, cwd=build, capture_output=True, text=True)
            return name, result, time.monotonic() - started

        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            for name, result, seconds in pool.map(run, jobs):
                output = (result.stdout + result.stderr).strip()
                state = "ok" if result.returncode == 0 else "FAILED"
                print(f"windows check {name}: {state} ({seconds:.1f} s)")
                if output:
                    print(output)
                if result.returncode != 0:
                    failures.append(str(name))

    compiled = len(jobs) - sum(1 for failure in failures if not failure.startswith(MANIFEST))
    print(f"windows check: {compiled} of {len(jobs)} files compile for Windows"
          + (f", {skipped} not part of this build" if skipped else ""))
    for failure in failures:
        print(f"  failed: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
