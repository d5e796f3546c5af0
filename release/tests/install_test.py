#!/usr/bin/python3
"""The installer as a user runs it, under a Wine prefix of its own (made fresh each run):

  install_test.py --setup SETUP.exe --zip ZIP --probe release_probe.exe --version V --work DIR
                  --scripts DIR

Into an existing plug-in folder of a host (holding another plug-in), silently, with
/S /D=...: exactly the release's files appear, there and nowhere else in the prefix, and the
Add/Remove Programs entry; the installed m4a-encode encodes a file; the installed plug-in
answers a host; every binary states the version. The uninstaller, run as the system's list of
programs runs it, leaves only its own copy in the temporary folder, which the next restart
removes; after it the prefix's files are as before the installation, the host's other
plug-in untouched.
"""

import argparse
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HOST = "C:\\Program Files\\Audio Host\\Plugins"
KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\m4a-aac-plugin"
# Wine rewrites its registry files on every start: their contents are its own churn.
REGISTRY = {"./system.reg", "./user.reg", "./userdef.reg"}

failures = []
started = time.monotonic()


def stage(name):
    print("install_test: %s (at %.1f s)" % (name, time.monotonic() - started), flush=True)


def check(ok, message):
    if not ok:
        failures.append(message)
        print("FAILED: " + message, flush=True)
    return ok


class Wine:
    def __init__(self, work, scripts):
        self.prefix = os.path.join(work, "wine")
        env = dict(os.environ, M4A_WINEPREFIX=self.prefix)
        # The project's quiet settings, and a prefix made the project's way.
        out = subprocess.run(["bash", "-c", 'source "$0/wine-env.sh" && m4a_prepare_wine_prefix'
                              ' && env -0', scripts], env=env, stdout=subprocess.PIPE, check=True)
        self.env = dict(v.split("=", 1) for v in out.stdout.decode().split("\0") if "=" in v)

    def run(self, *args, timeout=120):
        """Exit status, stdout and stderr of a Windows program. Its output goes to files, not
        pipes: Wine's helper processes would hold a pipe open until the server ends."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            code = subprocess.run(["wine"] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout).returncode
            text = []
            for f in (out, err):
                f.seek(0)
                text.append(f.read().decode("utf-8", "replace").replace("\r\n", "\n"))
        return code, text[0], text[1]

    def settle(self):
        """Waits until every process of the prefix has ended (an uninstaller's copy too)."""
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=120)

    def unix(self, windows_path):
        drive, rest = windows_path.split(":", 1)
        assert drive.upper() == "C"
        return os.path.join(self.prefix, "drive_c", *[p for p in rest.split("\\") if p])

    def tree(self):
        """Every folder, file and link of the prefix, with each file's size and digest."""
        entries = {}
        for folder, dirs, files in os.walk(self.prefix):
            rel = "." + folder[len(self.prefix):]
            if rel == "./dosdevices":
                dirs[:] = []
            for d in dirs:
                path = os.path.join(folder, d)
                entries[rel + "/" + d + "/"] = "link" if os.path.islink(path) else "folder"
            for f in files:
                path = os.path.join(folder, f)
                name = rel + "/" + f
                if os.path.islink(path):
                    entries[name] = "-> " + os.readlink(path)
                elif name in REGISTRY:
                    entries[name] = "registry"
                else:
                    with open(path, "rb") as h:
                        entries[name] = hashlib.sha256(h.read()).hexdigest()
        return entries

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env)


def difference(before, after):
    added = sorted(k for k in after if k not in before)
    removed = sorted(k for k in before if k not in after)
    changed = sorted(k for k in after if k in before and after[k] != before[k])
    return added, removed, changed


def expected_install(zip_names, prefix_rel):
    """The installed layout of the zip's files: plugin\\ into the plug-in folder, the rest into
    its subfolder m4a-aac-plugin, the uninstaller beside the plug-in."""
    files = {}
    for name in zip_names:
        if name.startswith("plugin/"):
            files[prefix_rel + "/" + name[len("plugin/"):]] = name
        else:
            files[prefix_rel + "/m4a-aac-plugin/" + name] = name
    files[prefix_rel + "/m4a-aac-plugin-uninstall.exe"] = None
    folders = {prefix_rel + "/m4a-aac-plugin/", prefix_rel + "/m4a-aac-plugin/m4a-encode/"}
    return files, folders


def registry_values(wine):
    code, out, _ = wine.run("reg", "query", KEY)
    if code != 0:
        return None
    values = {}
    for line in out.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2]
    return values


def main():
    parser = argparse.ArgumentParser()
    for option in ("setup", "zip", "probe", "version", "work", "scripts"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    stage("a Wine prefix of its own")
    wine = Wine(args.work, args.scripts)
    try:
        run(wine, args)
    finally:
        wine.stop()
    if failures:
        sys.exit("%d check(s) failed" % len(failures))
    print("the release installs, works and uninstalls as a user runs it")


def run(wine, args):
    host = wine.unix(HOST)
    os.makedirs(host)
    with open(os.path.join(host, "enc_other.dll"), "wb") as f:
        f.write(b"another plug-in of the host\n")
    wine.settle()
    before = wine.tree()
    host_rel = "." + host[len(wine.prefix):]

    stage("installing silently into " + HOST)
    # Silently, as a script would: /D= last, unquoted within the argument.
    code, out, err = wine.run(winpath(args.setup), "/S", "/D=" + HOST)
    wine.settle()
    check(code == 0, "setup /S exited %d: %s%s" % (code, out, err))
    installed = wine.tree()
    with zipfile.ZipFile(args.zip) as z:
        zipped = {n: hashlib.sha256(z.read(n)).hexdigest() for n in z.namelist()}
    files, folders = expected_install(zipped, host_rel)
    added, removed, changed = difference(before, installed)
    check(set(added) == set(files) | folders,
          "the installation added other files than the release's:\n  unexpected %s\n  missing %s"
          % (sorted(set(added) - set(files) - folders), sorted(set(files) | folders - set(added))))
    check(not removed and not changed, "the installation removed %s, changed %s" % (removed,
                                                                                   changed))
    for path, name in files.items():
        if name and path in installed:
            check(installed[path] == zipped[name], "%s differs from the zip's %s" % (path, name))

    values = registry_values(wine) or {}
    uninstaller = HOST + "\\m4a-aac-plugin-uninstall.exe"
    check(values.get("DisplayName") == "MP4 AAC encoder plug-in" and
          values.get("DisplayVersion") == args.version and
          values.get("InstallLocation") == HOST and
          values.get("UninstallString") == '"%s"' % uninstaller and
          values.get("QuietUninstallString") == '"%s" /S' % uninstaller,
          "the Add/Remove Programs entry: %s" % values)

    stage("the installed files")
    encoder_dir = HOST + "\\m4a-aac-plugin\\m4a-encode"
    check_versions(wine, args, [HOST + "\\" + n for n in ("enc_m4a.dll", "enc_aac.dll",
                                                          "libmp4v2.dll")] +
                   [encoder_dir + "\\" + n for n in ("m4a-encode.exe", "enc_m4a.dll")] +
                   [uninstaller])
    code, out, err = wine.run(winpath(args.probe), "plugin", HOST + "\\enc_m4a.dll")
    check(code == 0 and "format M4A \ndescription MP4 AAC v1.0\nindex 1 00000000\n" in out,
          "the installed plug-in answered a host: exit %d, %s%s" % (code, out, err))
    check_encoding(wine, args, encoder_dir)
    wine.settle()
    used = wine.tree()
    check(difference(installed, used) == ([], [], []),
          "using the installed files changed the prefix: %s" % (difference(installed, used),))

    # As the system's list of programs uninstalls it: the quiet command it keeps. The
    # uninstaller runs as a copy of itself in the temporary folder, which NSIS has deleted at the
    # next restart (so does Wine whenever a prefix's server starts anew).
    stage("uninstalling")
    command = shlex.split(values.get("QuietUninstallString", '"%s" /S' % uninstaller),
                          posix=False)
    code, out, err = wine.run(command[0].strip('"'), *command[1:])
    wine.settle()
    check(code == 0, "the uninstaller exited %d: %s%s" % (code, out, err))
    wine.run("wineboot", "-r")
    wine.settle()
    check(registry_values(wine) is None, "the Add/Remove Programs entry is still there")
    wine.settle()
    after = wine.tree()
    check(difference(before, after) == ([], [], []),
          "after the uninstaller and a restart, the prefix is not as before the installation: "
          "added, removed, changed %s" % (difference(before, after),))


def winpath(unix_path):
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def check_versions(wine, args, paths):
    code, out, _ = wine.run(winpath(args.probe), "version", winpath(args.setup))
    check("FileVersion %s\n" % args.version in out, "the installer's version: %s" % out)
    for path in paths:
        code, out, err = wine.run(winpath(args.probe), "version", path)
        check(code == 0 and "fixed %s.0\n" % args.version in out and
              "FileVersion %s\n" % args.version in out,
              "%s's version resource: %s%s" % (path, out, err))
    code, out, err = wine.run(HOST + "\\m4a-aac-plugin\\m4a-encode\\m4a-encode.exe", "-V")
    check(code == 0 and out == "m4a-encode %s\n" % args.version,
          "m4a-encode -V: exit %d, %r %s" % (code, out, err))


def check_encoding(wine, args, encoder_dir):
    wav = os.path.join(args.work, "tone.wav")
    m4a = os.path.join(args.work, "tone.m4a")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=3:sample_rate=44100", "-ac", "2",
                    "-c:a", "pcm_s16le", wav], check=True)
    code, out, err = wine.run(encoder_dir + "\\m4a-encode.exe", "-b", "96", winpath(wav),
                              winpath(m4a))
    if not check(code == 0 and os.path.exists(m4a),
                 "the installed m4a-encode: exit %d, %s%s" % (code, out, err)):
        return
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=codec_name,channels,sample_rate,duration", "-of",
                            "default=nw=1", m4a], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fields = dict(l.split("=", 1) for l in probe.stdout.decode().split() if "=" in l)
    check(probe.returncode == 0 and not probe.stderr and fields.get("codec_name") == "aac" and
          fields.get("channels") == "2" and fields.get("sample_rate") == "44100" and
          abs(float(fields.get("duration", 0)) - 3.0) < 0.001,
          "ffprobe on the installed m4a-encode's output: %s %s" % (fields, probe.stderr))


if __name__ == "__main__":
    main()
