#!/usr/bin/python3
"""Two makings of the release from the same files give the same bytes, whatever the files'
times and wherever they are made:

  reproducible_test.py --dist DIR --work DIR -- MAKE_RELEASE_COMMAND...
"""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    outs = []
    for turn, stamp in (("a", 1000000000), ("b", 1700000000)):
        dist = os.path.join(args.work, turn, "dist")
        shutil.copytree(args.dist, dist)
        for name in os.listdir(dist):
            os.utime(os.path.join(dist, name), (stamp, stamp))
        out = os.path.join(args.work, turn, "out")
        subprocess.run(args.command + ["--dist", dist, "--work", os.path.join(args.work, turn),
                                       "--out", out], check=True)
        outs.append(out)
    made = sorted(n for n in os.listdir(outs[0]) if n.endswith((".zip", ".exe")))
    if len(made) != 2 or made != sorted(os.listdir(outs[1])):
        sys.exit("the two makings gave %s and %s" % (made, sorted(os.listdir(outs[1]))))
    different = [n for n in made if not filecmp.cmp(os.path.join(outs[0], n),
                                                    os.path.join(outs[1], n), shallow=False)]
    if different:
        sys.exit("not the same bytes twice: %s" % different)
    print("the same bytes twice: %s" % ", ".join(made))


if __name__ == "__main__":
    main()
