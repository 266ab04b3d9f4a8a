#!/usr/bin/env python3
"""The rollout keeps each server's working folder below orvex_work_root,
whatever the server is called in the inventory ("../../../escape", "..").

    tests/fleet/work_dir_test.py [--build-dir DIR]   (default: $BUILD_DIR, else build/ of this tree)

Runs orvex.patch.rollout in check mode against servers that do not answer
(127.0.0.1:1): the dry run fails, but only after its working folder was
made. Needs ansible-playbook on PATH (else exit 77, skipped) and DIR's
orvex-pack for the sample package.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLLECTION = os.path.join(ROOT, "integrations", "ansible")
# Each with the folder it must get. A failed server stops the rollout, so
# each runs on its own.
NAMES = {"../../../escape": "_._.._.._escape", "..": "_."}
SKIPPED = 77


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    build_dir = os.path.abspath(parser.parse_args().build_dir)
    playbook_cmd = shutil.which("ansible-playbook")
    if not playbook_cmd:
        print("ansible-playbook not found: skipped")
        return SKIPPED
    scratch = tempfile.mkdtemp(prefix="orvex-workdir-")
    try:
        package = subprocess.run(
            [os.path.join(ROOT, "examples", "make_package.sh"), build_dir, os.path.join(scratch, "package")],
            check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout.strip().splitlines()[-1]
        control = os.path.join(scratch, "a", "b", "c", "control")
        collections = os.path.join(control, "collections")
        os.makedirs(os.path.join(collections, "ansible_collections", "orvex"))
        os.symlink(COLLECTION, os.path.join(collections, "ansible_collections", "orvex", "patch"))
        home = os.path.join(control, "home")
        os.makedirs(home)
        work_root = os.path.join(control, "work")
        env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
        env.update(HOME=home, ANSIBLE_COLLECTIONS_PATH=collections, ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="false",
                   ANSIBLE_LOCAL_TEMP=os.path.join(control, "tmp"), ANSIBLE_NOCOLOR="1",
                   ANSIBLE_RETRY_FILES_ENABLED="false", LC_ALL="C.UTF-8")
        inventory = os.path.join(control, "hosts.yml")
        for name, folder in NAMES.items():
            with open(inventory, "w") as f:
                f.write("---\norvex_servers:\n  hosts:\n    %s: {orvex_address: '127.0.0.1:1'}\n" % json.dumps(name))
                f.write("  vars:\n    orvex_password: x\n    orvex_timeout_minutes: 0\n"
                        "    orvex_work_root: %s\n" % json.dumps(work_root))
            proc = subprocess.run([playbook_cmd, "-i", inventory, "--check", "-e", "orvex_package=" + package,
                                   "orvex.patch.rollout"],
                                  cwd=control, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, universal_newlines=True, timeout=300)
            made = os.path.join(work_root, folder)
            # What the run left outside its own folder: a folder named after
            # the server, or a dry run's log or report anywhere else.
            outside = []
            for where, dirs, files in os.walk(scratch):
                inside = [os.path.join(work_root, f) for f in NAMES.values()]
                if any(where == d or where.startswith(d + os.sep) for d in inside) or where.startswith(package):
                    continue
                outside += [os.path.join(where, d) for d in dirs
                            if "escape" in d and os.path.join(where, d) not in inside]
                outside += [os.path.join(where, f) for f in files if f.startswith("dryrun")]
            print("%s: working folder %s made: %s; outside it: %s"
                  % (name, folder, os.path.isfile(os.path.join(made, "dryrun.log")), outside))
            if not os.path.isfile(os.path.join(made, "dryrun.log")) or outside:
                print(proc.stdout)
                print("FAIL")
                return 1
        print("ok")
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
