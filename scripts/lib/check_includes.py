"""Checks that the C++ sources keep to the layers. Prints one line for each fault."""

import graphlib
import re
import sys
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# The third-party headers, by prefix, and the folders whose .cpp files wrap them.
WRAPPERS = {
    "absl/": ["src/base/"],
    "alsa/": ["src/desktop/dictation/"],
    "audioclient.h": ["src/desktop/dictation/"],
    "archive": ["src/platform/archive/"],
    "boost/asio": ["src/platform/", "tests/support/"],
    "boost/beast": ["src/platform/", "tests/support/"],
    "boost/url": ["src/base/", "src/platform/httpx/"],
    "brotli/": ["src/desktop/frame/posix/", "cmake/tools/"],
    "curl/": ["src/platform/httpx/"],
    "glib.h": ["src/desktop/frame/posix/"],
    "gumbo.h": ["src/platform/html/"],
    "gtk/": ["src/desktop/frame/posix/"],
    "immintrin.h": ["src/os/"],
    "libayatana-appindicator/": ["src/desktop/frame/posix/"],
    "libpq-fe.h": ["src/platform/db/"],
    "libxml/": ["src/platform/xml/"],
    "mmdeviceapi.h": ["src/desktop/dictation/"],
    "openssl/": ["src/base/", "src/platform/", "tests/support/"],
    "re2/": ["src/base/"],
    "tree_sitter/": ["src/platform/goparse/"],
    "utf8proc.h": ["src/base/"],
    "webkit2/": ["src/desktop/frame/posix/"],
    "whisper.h": ["src/dictation/whisper/"],
    "zlib.h": ["src/platform/archive/"],
}
UNSOUND = {
    "barrier": "loses wake-ups in MinGW 12; use base/sync.h",
    "latch": "loses wake-ups in MinGW 12; use base/sync.h",
    "regex": "overflows the stack on long input; use base/regex.h",
}
TEST_LIBRARIES = ("benchmark/", "gmock/", "gtest/")
SYSTEM_SWITCH = "src/base/system.h"
SYSTEM_FOLDER = re.compile(r"^(src/os|src/desktop|tests)/(.*/)?(posix|windows)/")

INCLUDE = re.compile(r'\s*#\s*include\s*([<"])(.+?)[>"]')
CONDITIONAL = re.compile(r"\s*#\s*(if|ifdef|ifndef)\b")
RAW_STRING = re.compile(r'R"(\w*)\(.*?\)\1"', re.DOTALL)


def read_areas():
    """Maps each area to the areas it may include, itself among them, as the build declares them."""
    areas = {}
    declarations = re.findall(r"^qv_area\((\w+)([^)]*)\)", (ROOT / "src/CMakeLists.txt").read_text(), re.M)
    for name, arguments in declarations:
        uses = re.search(r"USES([a-z_\s]*)", arguments)
        areas[name] = {name}.union(*(areas[used] for used in (uses[1].split() if uses else [])))
    return areas


def is_test(path):
    return path.startswith(("tests/", "bench/", "fuzz/")) or re.search(r"(_test|testing)\.(h|cpp)$", path)


def area_of(path):
    return path.split("/")[1] if path.startswith("src/") else None


def package_of(path):
    """The first folder below the area, or the area for the files at its top. A file named after a
    folder beside it is that folder's front door."""
    stem = Path(path).with_suffix("")
    folder = stem if (ROOT / stem).is_dir() else stem.parent
    folders = [name for name in folder.parts[1:] if name not in ("posix", "windows")]
    return "/".join(folders[:2])


def external_fault(path, header):
    if header in UNSOUND:
        return f"<{header}> {UNSOUND[header]}"
    if re.fullmatch(r"[a-z_]+", header) or header.startswith("fmt/"):
        return None
    if header.startswith(TEST_LIBRARIES):
        return None if is_test(path) else f"<{header}> is for tests"
    if path.startswith("bench/"):
        return None  # A reference may go round the wrappers.
    for prefix, folders in WRAPPERS.items():
        if header.startswith(prefix):
            if path.endswith(".cpp") and path.startswith(tuple(folders)):
                return None
            return f"<{header}> belongs in the .cpp files of its wrapper in {' or '.join(folders)}"
    if SYSTEM_FOLDER.match(path):
        return None
    return f"<{header}> belongs in a posix/ or windows/ folder of src/os"


def internal_fault(path, target, areas):
    if is_test(target) and not is_test(path):
        return f"{target} is for tests"
    if SYSTEM_FOLDER.match(target) and not SYSTEM_FOLDER.match(path):
        return f"{target} is private to the code of one system"
    area, used = area_of(path), area_of(target)
    if area in areas and used:
        # Every test program links the test kit, and the platform area with it.
        allowed = areas[area] | areas["platform"] if is_test(path) else areas[area]
        if used not in allowed:
            return f"{area} may not include {used}; see src/CMakeLists.txt"
    return None


def resolve(header):
    if header.startswith("fuzz/") and (ROOT / header).is_file():
        return header
    return next((f"{top}/{header}" for top in ("src", "tests") if (ROOT / top / header).is_file()), None)


def code_lines(path):
    """The numbered lines of a file, with the contents of raw strings blanked."""
    text = (ROOT / path).read_text(errors="replace")
    return enumerate(RAW_STRING.sub(lambda match: "\n" * match[0].count("\n"), text).split("\n"), 1)


def check_file(path, areas, packages):
    """Yields the file's faults and records in `packages` what its package includes, and where."""
    if path.startswith("src/") and area_of(path) not in areas:
        yield f"{path}: src/CMakeLists.txt declares no such area"
    for number, line in code_lines(path):
        fault = None
        include = INCLUDE.match(line)
        if CONDITIONAL.match(line) and area_of(path) != "os" and path != SYSTEM_SWITCH:
            fault = "conditional compilation belongs in src/os; ask os::kWindows"
        elif include and include[1] == "<":
            fault = external_fault(path, include[2])
        elif include and (target := resolve(include[2])):
            fault = internal_fault(path, target, areas)
            if not fault and area_of(path) and not is_test(path) and package_of(path) != package_of(target):
                packages[package_of(path)].setdefault(package_of(target), f"{path}:{number}")
        elif include:
            fault = f'"{include[2]}" is not a path below src/ or tests/'
        if fault:
            yield f"{path}:{number}: {fault}"


def check_cycles(packages):
    while True:
        try:
            graphlib.TopologicalSorter(packages).prepare()
            return
        except graphlib.CycleError as error:
            cycle = error.args[1][::-1]
        places = [packages[user].pop(used) for user, used in zip(cycle, cycle[1:])]
        yield f"packages include each other: {' -> '.join(cycle)} ({', '.join(places)})"


def main(paths):
    areas = read_areas()
    packages = defaultdict(dict)
    faults = [fault for path in paths for fault in check_file(path, areas, packages)]
    faults += check_cycles(packages)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
