#!/usr/bin/python3
"""Checks of the release's zip against what it should hold:

  check_release.py files    --zip ZIP --readme README.md --dist DIR
  check_release.py licences --zip ZIP --maps DIR --objdump OBJDUMP --build DIR

files: the zip's file list is the table of the README's "Installing into a host", its
binaries are the build's, its text files have Windows line ends.
licences: what each binary contains, read from its linker map, is what THIRD-PARTY.txt says
it contains; every part's licence travels where its terms ask; no LGPL part is linked
statically; the binaries import system DLLs only and carry no link time.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import zipfile

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
        print("FAILED: " + message, flush=True)
    return ok


def readme_table(readme):
    """The file names in the first column of the tables of the README's section."""
    text = open(readme, encoding="utf-8").read()
    section = re.search(r"^## Installing into a host\n(.*?)(?=^## )", text, re.S | re.M)
    if not check(section, "README.md has no section 'Installing into a host'"):
        return set()
    names = set()
    in_zip_table = False
    for line in section.group(1).splitlines():
        if line.startswith("| in the zip"):
            in_zip_table = True
            continue
        if not line.startswith("|"):
            in_zip_table = False
            continue
        cell = line.split("|")[1]
        if in_zip_table:
            names.update(re.findall(r"`([^`]+)`", cell))
    return names


def check_files(args):
    with zipfile.ZipFile(args.zip) as z:
        names = z.namelist()
        documented = readme_table(args.readme)
        check(documented, "README.md's section has no table headed 'in the zip'")
        check(set(names) == documented,
              "the zip and the README's table differ:\n  only in the zip: %s\n  only in the "
              "README: %s" % (sorted(set(names) - documented), sorted(documented - set(names))))
        check(len(names) == len(set(names)), "the zip holds a name twice")
        for name in names:
            data = z.read(name)
            base = os.path.basename(name)
            if name.endswith(".txt"):
                check(data.count(b"\n") > 0 and data.count(b"\n") == data.count(b"\r\n"),
                      "%s has lines not ended in CR LF" % name)
            if base.endswith((".dll", ".exe")):
                with open(os.path.join(args.dist, base), "rb") as f:
                    check(f.read() == data, "%s is not the build's %s" % (name, base))
            info = z.getinfo(name)
            check(info.date_time == (1980, 1, 1, 0, 0, 0), "%s has a build's time" % name)
        guide = z.read("README.txt").decode("ascii")
        check(m4a_version_in(args.zip) in guide, "README.txt does not name the version")


def m4a_version_in(zip_path):
    return re.match(r"m4a-aac-plugin-(.+)-win32\.zip$", os.path.basename(zip_path)).group(1)


# The parts a binary may contain, by the archive its code came from. Each: licence kind, and
# the files its terms need beside the binary ("./" = in the binary's folder) or at the zip's
# root. An archive of none of these is a part nobody has looked at: the check fails.
PARTS = {
    "FDK-AAC": (r"/libfdk-aac\.a$", "FDK", ["./FDK-AAC-LICENSE.txt"]),
    "libFLAC": (r"/libFLAC\.a$", "BSD-3-Clause", ["./libFLAC-LICENSE.txt"]),
    "libebur128": (r"/libebur128\.a$", "MIT", ["./libebur128-LICENSE.txt"]),
    # LGPL 2.1 or MPL 1.1, taken under the MPL: its licence and where its source is.
    "TagLib": (r"/libtag\.a$", "MPL-1.1", ["./TagLib-LICENSE.txt", "./TagLib-SOURCE.txt"]),
    "MinGW-w64 runtime": (r"/i686-w64-mingw32/lib/(\.\./lib/)?lib(mingw32|mingwex|msvcrt|"
                          r"moldname)\.a$|/(crt2|dllcrt2)\.o$", "ZPL-2.1",
                          ["MinGW-w64-LICENSE.txt"]),
    "winpthreads": (r"/lib(win)?pthread\.a$", "MIT", ["MinGW-w64-LICENSE.txt"]),
    "libgcc": (r"/libgcc(_eh)?\.a$|/crtbegin\.o$|/crtend\.o$", "GPL-3.0-with-GCC-exception",
               ["GCC-RUNTIME-LICENSE.txt"]),
    "libstdc++": (r"/libstdc\+\+\.a$", "GPL-3.0-with-GCC-exception",
                  ["GCC-RUNTIME-LICENSE.txt"]),
}
# Words each licence file must hold: the text it claims to be.
LICENCE_TEXTS = {
    "FDK-AAC-LICENSE.txt": "Software License for The Fraunhofer FDK AAC Codec Library",
    "libFLAC-LICENSE.txt": "Xiph.Org Foundation",
    "libebur128-LICENSE.txt": "Permission is hereby granted",
    "TagLib-LICENSE.txt": "MOZILLA PUBLIC LICENSE",
    "TagLib-SOURCE.txt": "apt-get source taglib=",
    "MinGW-w64-LICENSE.txt": "mingw-w64-libraries/winpthreads",
    "GCC-RUNTIME-LICENSE.txt": "GCC RUNTIME LIBRARY EXCEPTION",
}
STATIC_LGPL_ALLOWED = False  # an LGPL part ships as a DLL of its own, or not at all
# The LGPL parts shipped as DLLs of their own: the DLL, its import library (which holds no
# code of theirs), and the files its terms need beside it.
LGPL_DLLS = {
    "libsndfile": ("libsndfile-1.dll", r"/libsndfile\.dll\.a$",
                   ["./libsndfile-LICENSE.txt", "./libsndfile-SOURCE.txt"]),
    "libsoxr": ("libsoxr.dll", r"/libsoxr\.dll\.a$",
                ["./libsoxr-LICENSE.txt", "./libsoxr-SOURCE.txt"]),
}
LICENCE_TEXTS.update({
    "libsndfile-LICENSE.txt": "GNU LESSER GENERAL PUBLIC LICENSE",
    "libsndfile-SOURCE.txt": "apt-get source libsndfile=",
    "libsoxr-LICENSE.txt": "GNU LESSER GENERAL PUBLIC LICENSE",
    "libsoxr-SOURCE.txt": "apt-get source libsoxr=",
})
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "version.dll"}


def contained_parts(map_path, build):
    """The parts whose code the linker took into the binary, from its map."""
    text = open(map_path, encoding="utf-8", errors="replace").read()
    # The members pulled from archives, and the start-up objects loaded by path.
    inputs = set(re.findall(r"^(\S+\.a)\(", text, re.M))
    inputs |= set(re.findall(r"^LOAD (\S+\.o)$", text, re.M))
    parts, unknown = set(), set()
    for path in inputs:
        if not path.startswith("/") or path.startswith(os.path.normpath(build) + "/"):
            continue  # our own libraries, named from the build folder
        if path.endswith(".o") and not re.search(r"/(crt2|dllcrt2|crtbegin|crtend)\.o$", path):
            continue  # our objects
        if any(re.search(implib, path) for _, implib, _ in LGPL_DLLS.values()):
            continue  # calls into a shipped DLL, no code of its own
        for part, (pattern, _, _) in PARTS.items():
            if re.search(pattern, path):
                parts.add(part)
                break
        else:
            # Import libraries of system DLLs hold no code of others.
            m = re.search(r"/i686-w64-mingw32/lib/(?:\.\./lib/)?lib(\w+)\.a$", path)
            if not (m and m.group(1).lower() + ".dll" in SYSTEM_DLLS):
                unknown.add(path)
    return parts, unknown


def third_party_listing(text):
    """THIRD-PARTY.txt's lines 'file: part, part, ...'."""
    listing = {}
    for line in text.splitlines():
        m = re.match(r"^(\S+\.(?:dll|exe)): (.+)$", line)
        if m:
            listing[m.group(1)] = set(p.strip() for p in m.group(2).split(","))
    return listing


def check_licences(args):
    z = zipfile.ZipFile(args.zip)
    names = set(z.namelist())
    third_party = z.read("THIRD-PARTY.txt").decode("utf-8").replace("\r\n", "\n")
    listing = third_party_listing(third_party)
    binaries = sorted(n for n in names if n.endswith((".dll", ".exe")))
    shipped = {dll: part for part, (dll, _, _) in LGPL_DLLS.items()}
    ours = {os.path.basename(n) for n in binaries} - set(shipped)
    check(ours == {"enc_m4a.dll", "enc_aac.dll", "libmp4v2.dll", "m4a-encode.exe"},
          "the zip's binaries are not exactly our four and the LGPL DLLs: %s" % sorted(ours))
    check(set(listing) == ours | set(shipped), "THIRD-PARTY.txt lists %s, the zip holds %s" %
          (sorted(listing), sorted(ours | set(shipped))))
    # Each LGPL DLL: beside the program, its own part, its terms beside it, system DLLs alone.
    for part, (dll, _, needs) in sorted(LGPL_DLLS.items()):
        where = "m4a-encode/" + dll
        if not check(where in names, "the zip has no %s" % where):
            continue
        check(listing.get(dll, set()) >= {part}, "THIRD-PARTY.txt does not say %s is %s" %
              (dll, part))
        check(re.search(r"^%s$" % re.escape(part), third_party, re.M),
              "THIRD-PARTY.txt has no entry for %s" % part)
        for need in needs:
            name = "m4a-encode/" + need[2:]
            if check(name in names, "%s needs %s in the zip" % (where, name)):
                check(LICENCE_TEXTS[need[2:]].encode() in z.read(name),
                      "%s is not the text it is named for" % name)
        imports = subprocess.run([args.objdump, "-p", os.path.join(args.build, "dist", dll)],
                                 stdout=subprocess.PIPE, check=True).stdout.decode()
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", imports)}
        check(dlls <= SYSTEM_DLLS, "%s imports DLLs beyond the system's: %s" %
              (dll, sorted(dlls - SYSTEM_DLLS)))
    for base in sorted(ours):
        map_path = os.path.join(args.maps, os.path.splitext(base)[0] + ".map")
        if not check(os.path.exists(map_path), "no linker map %s" % map_path):
            continue
        parts, unknown = contained_parts(map_path, args.build)
        check(not unknown, "%s contains code of parts THIRD-PARTY.txt knows nothing of: %s"
              % (base, sorted(unknown)))
        check(listing.get(base) == parts,
              "%s contains %s; THIRD-PARTY.txt says %s" % (base, sorted(parts),
                                                           sorted(listing.get(base, []))))
        for part in parts:
            _, kind, needs = PARTS[part]
            check(STATIC_LGPL_ALLOWED or not kind.startswith("LGPL"),
                  "%s links the LGPL part %s statically" % (base, part))
            check(re.search(r"^%s$" % re.escape(part), third_party, re.M),
                  "THIRD-PARTY.txt has no entry for %s" % part)
            for copy in (n for n in binaries if os.path.basename(n) == base):
                folder = os.path.dirname(copy)
                for need in needs:
                    where = (folder + "/" + need[2:]) if need.startswith("./") else need
                    if check(where in names, "%s (%s) needs %s in the zip" % (copy, part,
                                                                              where)):
                        check(LICENCE_TEXTS[os.path.basename(where)].encode() in z.read(where),
                              "%s is not the text it is named for" % where)
        data = z.read(next(n for n in binaries if os.path.basename(n) == base))
        check(pe_timestamp(data) == 0, "%s carries a link time" % base)
        imports = subprocess.run([args.objdump, "-p", os.path.join(args.build, "dist", base)],
                                 stdout=subprocess.PIPE, check=True).stdout.decode()
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", imports)}
        allowed = SYSTEM_DLLS | (set(shipped) if base == "m4a-encode.exe" else set())
        check(dlls <= allowed, "%s imports DLLs beyond the system's and the LGPL ones: %s" %
              (base, sorted(dlls - allowed)))


def pe_timestamp(data):
    header = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, header + 8)[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["files", "licences"])
    for option in ("zip", "readme", "dist", "maps", "objdump", "build"):
        parser.add_argument("--" + option)
    args = parser.parse_args()
    (check_files if args.what == "files" else check_licences)(args)
    if failures:
        sys.exit("%d check(s) failed" % len(failures))
    print("the release's %s are in order" % args.what)


if __name__ == "__main__":
    main()
