#!/usr/bin/python3
"""Makes the release from a build's files: the zip and the installer.

  make_release.py --version V --dist DIR --source DIR --third-party FILE --work DIR --out DIR
                  [--makensis PROGRAM]

The zip's tree is staged in WORK/stage (text files with Windows line ends), then written to
OUT/m4a-aac-plugin-V-win32.zip with fixed times and in a fixed order, so the same files give
the same bytes; makensis builds OUT/m4a-aac-plugin-V-setup.exe from the same tree.
"""

import argparse
import os
import shutil
import subprocess
import sys
import zipfile

# The zip's files in their order: (path in the zip, where it comes from). "dist:" is the
# build's dist folder, "source:" the tree, "toolchain:" a file the build machine's MinGW-w64
# packages install, "made:" a file made here.
PLUGIN = ["enc_m4a.dll", "enc_aac.dll", "libmp4v2.dll", "FDK-AAC-LICENSE.txt"]
ENCODER = ["m4a-encode.exe", "enc_m4a.dll", "enc_aac.dll", "libmp4v2.dll", "FDK-AAC-LICENSE.txt",
           "libFLAC-LICENSE.txt", "TagLib-LICENSE.txt", "TagLib-SOURCE.txt",
           "libebur128-LICENSE.txt",
           "libsndfile-1.dll", "libsndfile-LICENSE.txt", "libsndfile-SOURCE.txt",
           "libsoxr.dll", "libsoxr-LICENSE.txt", "libsoxr-SOURCE.txt"]
DOCUMENTS = [
    ("README.txt", "source:release/guide.txt"),
    ("LICENSE.txt", "source:LICENSE"),
    ("THIRD-PARTY.txt", "third-party"),
    ("MinGW-w64-LICENSE.txt", "toolchain:/usr/share/doc/mingw-w64-i686-dev/copyright"),
    ("GCC-RUNTIME-LICENSE.txt", "made:gcc-runtime"),
]
MANIFEST = ([("plugin/" + f, "dist:" + f) for f in PLUGIN] +
            [("m4a-encode/" + f, "dist:" + f) for f in ENCODER] + DOCUMENTS)

# 1980-01-01 00:00, the earliest time a zip entry holds: no build's clock in the archive.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)

GCC_COPYRIGHT = "/usr/share/doc/gcc-mingw-w64-i686-posix-runtime/copyright"
GPL3 = "/usr/share/common-licenses/GPL-3"


def fail(message):
    sys.exit("make_release: " + message)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        fail("cannot read %s: %s" % (path, e.strerror))


def gcc_runtime_licence():
    """libgcc's and libstdc++'s terms: the runtime library exception as the toolchain states
    it, then the GPL it adds to."""
    text = read(GCC_COPYRIGHT).decode("utf-8")
    start = text.find("GCC RUNTIME LIBRARY EXCEPTION")
    end_mark = "requirements of the license of GCC."
    end = text.find(end_mark, start)
    if start < 0 or end < 0:
        fail("%s does not hold the GCC Runtime Library Exception" % GCC_COPYRIGHT)
    exception = text[start:end + len(end_mark)]
    intro = ("libgcc and libstdc++ (GCC's runtime libraries, linked statically into every DLL\n"
             "and program of this release by MinGW-w64 GCC) are licensed under the GNU General\n"
             "Public License version 3 with the GCC Runtime Library Exception, version 3.1.\n"
             "The exception lets programs compiled with GCC be conveyed under terms of their\n"
             "own choice. Its text, as the compiler's package states it, then the GPL's.\n\n")
    return (intro + exception + "\n\n\n").encode("utf-8") + read(GPL3)


def source_bytes(origin, args):
    kind, _, name = origin.partition(":")
    if kind == "dist":
        return read(os.path.join(args.dist, name))
    if kind == "source":
        return read(os.path.join(args.source, name)).replace(b"@VERSION@",
                                                             args.version.encode())
    if kind == "toolchain":
        return read(name)
    if kind == "third-party":
        return read(args.third_party)
    if origin == "made:gcc-runtime":
        return gcc_runtime_licence()
    fail("unknown origin " + origin)


def windows_lines(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def stage(args):
    root = os.path.join(args.work, "stage")
    shutil.rmtree(root, ignore_errors=True)
    files = []
    for name, origin in MANIFEST:
        data = source_bytes(origin, args)
        if name.endswith(".txt"):
            data = windows_lines(data)
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        files.append((name, data))
    return root, files


def write_zip(path, files):
    temporary = path + ".part"
    with zipfile.ZipFile(temporary, "w") as z:
        for name, data in files:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS attributes, as a Windows archiver writes them
            info.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE
            z.writestr(info, data, compresslevel=9)
    os.replace(temporary, path)


def nsis_files(root, files):
    """The installer's file lists: a macro per part to install and to remove it, by name."""
    parts = {
        "Plugin": ("plugin/", "$INSTDIR"),
        "Encoder": ("m4a-encode/", "$INSTDIR\\m4a-aac-plugin\\m4a-encode"),
        "Documents": ("", "$INSTDIR\\m4a-aac-plugin"),
    }
    lines = ["; Made by release/make_release.py from the release's file list."]
    for part, (prefix, target) in parts.items():
        names = [n for n, _ in files if n.startswith(prefix) and (prefix or "/" not in n)]
        size = sum(len(d) for n, d in files if n in names)
        lines.append("!define %s_KB %d" % (part.upper(), (size + 1023) // 1024))
        lines.append("!macro Install%s" % part)
        lines.append('    SetOutPath "%s"' % target)
        for n in names:
            lines.append('    File "%s"' % os.path.join(root, *n.split("/")))
        lines.append("!macroend")
        lines.append("!macro Uninstall%s" % part)
        for n in names:
            lines.append('    Delete "%s\\%s"' % (target, n[len(prefix):]))
        lines.append("!macroend")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("version", "dist", "source", "third-party", "work", "out"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--makensis", default="makensis")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    root, files = stage(args)
    base = os.path.join(args.out, "m4a-aac-plugin-%s" % args.version)
    write_zip(base + "-win32.zip", files)

    listing = os.path.join(args.work, "files.nsh")
    with open(listing, "w") as f:
        f.write(nsis_files(root, files))
    setup = base + "-setup.exe"
    command = [args.makensis, "-V2", "-NOCD", "-DVERSION=" + args.version, "-DSTAGE=" + root,
               "-DFILES=" + listing, "-DOUTFILE=" + setup + ".part",
               os.path.join(args.source, "release", "installer.nsi")]
    if subprocess.call(command) != 0:
        fail("makensis failed: " + " ".join(command))
    os.replace(setup + ".part", setup)


if __name__ == "__main__":
    main()
