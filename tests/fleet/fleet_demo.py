#!/usr/bin/env python3
"""A fleet of twenty orvexd servers on 127.0.0.1 and the rollout playbook
against it, for people to see what a rollout says:

    tests/fleet/fleet_demo.py [--build-dir DIR] [--forks N] [--timeout-minutes M]

The fleet: servers that need the sample package, two that have it already,
one whose PCFileName the package does not fit, one of another system version,
two switched off (nothing listens at their address) and one that refuses the
second patch. Runs `--check --diff`, then the real rollout, and prints each
playbook's output, its wall time, the summary, and the report of the server
the package does not fit. Every orvexd it starts is stopped at the end (and
dies with it); nothing listens beyond 127.0.0.1. Needs what fleet_test.py
needs (exit 77 without ansible-playbook).
"""

import argparse
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet_test  # noqa: E402  the servers and the control node of the fleet test

NAMES = ["srv%02d" % n for n in range(1, 21)]
UP_TO_DATE = {"srv05", "srv12"}
OTHER_PCFILE = {"srv07"}
OTHER_SYSTEM = {"srv14"}
SWITCHED_OFF = {"srv09", "srv17"}
FAILING = {"srv18"}


class DemoServer(fleet_test.Server):
    def profile(self, faulty, fits=True):
        profile = fleet_test.Server.profile(self, faulty, fits)
        if self.name in UP_TO_DATE:
            profile["files"]["/not-scsi0/persist/patchInfo"] = "1-AAA\r\n1-ABC1234\r\n2-DEF5678\r\n"
        if self.name in OTHER_SYSTEM:
            profile["dictionary"]["XJ7_SYSTEM"]["OXRSYSVERNUM"] = "16"
        return profile


def closed_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", os.path.join(fleet_test.ROOT, "build")))
    parser.add_argument("--forks", type=int, default=20)
    parser.add_argument("--timeout-minutes", type=int, default=None,
                        help="orvex_timeout_minutes (default: the playbook's, 1)")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    playbook_cmd = shutil.which("ansible-playbook")
    vault_cmd = shutil.which("ansible-vault")
    if not playbook_cmd or not vault_cmd:
        print("SKIPPED: ansible-playbook not found")
        return fleet_test.SKIPPED
    orvexd = os.path.join(build_dir, "orvexd", "orvexd")

    scratch = tempfile.mkdtemp(prefix="orvex-fleet-demo.")
    password = "Demo-" + secrets.token_hex(12)
    servers = []
    try:
        package = subprocess.run(
            [os.path.join(fleet_test.ROOT, "examples", "make_package.sh"), build_dir,
             os.path.join(scratch, "package")],
            check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout.strip().splitlines()[-1]
        addresses = {}
        for name in NAMES:
            if name in SWITCHED_OFF:
                addresses[name] = "127.0.0.1:%d" % closed_port()
                continue
            server = DemoServer(name, orvexd, os.path.join(scratch, "servers", name), password)
            servers.append(server)
            server.start(faulty=name in FAILING, fits=name not in OTHER_PCFILE)
            addresses[name] = server.address

        control = os.path.join(scratch, "control")
        collections = os.path.join(control, "collections")
        inventory = os.path.join(control, "inventory")
        os.makedirs(os.path.join(collections, "ansible_collections", "orvex"))
        os.symlink(fleet_test.COLLECTION, os.path.join(collections, "ansible_collections", "orvex", "patch"))
        os.makedirs(os.path.join(control, "home"))
        os.makedirs(os.path.join(inventory, "group_vars", "orvex_servers"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
        env.update(HOME=os.path.join(control, "home"), ANSIBLE_COLLECTIONS_PATH=collections,
                   ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="false", ANSIBLE_NOCOLOR="1",
                   ANSIBLE_LOCAL_TEMP=os.path.join(control, "ansible-local"),
                   ANSIBLE_RETRY_FILES_ENABLED="false", LC_ALL="C.UTF-8")
        env.pop("ORVEX_PASSWORD", None)
        vault_pass = os.path.join(control, "vault-pass")
        with open(vault_pass, "w") as f:
            f.write(secrets.token_hex(16) + "\n")
        vaulted = subprocess.run(
            [vault_cmd, "encrypt_string", "--vault-password-file", vault_pass, "--stdin-name", "orvex_password"],
            input=password, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
            env=env, cwd=control, check=True, timeout=60).stdout
        with open(os.path.join(inventory, "group_vars", "orvex_servers", "vault.yml"), "w") as f:
            f.write("---\n" + vaulted)
        work_root = os.path.join(control, "work")
        with open(os.path.join(inventory, "group_vars", "orvex_servers", "main.yml"), "w") as f:
            f.write("---\norvex_user: admin\norvex_work_root: %s\n" % json.dumps(work_root))
        with open(os.path.join(inventory, "hosts.yml"), "w") as f:
            f.write("---\norvex_servers:\n  hosts:\n")
            for name in NAMES:
                f.write("    %s:\n      orvex_address: %s\n" % (name, json.dumps(addresses[name])))

        extra = ["-f", str(args.forks)]
        if args.timeout_minutes is not None:
            extra += ["-e", "orvex_timeout_minutes=%d" % args.timeout_minutes]

        def playbook(label, *more):
            cmd = [playbook_cmd, "-i", inventory, "--vault-password-file", vault_pass,
                   "-e", "orvex_package=" + package, "orvex.patch.rollout"] + extra + list(more)
            started = time.monotonic()
            proc = subprocess.run(cmd, cwd=control, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  universal_newlines=True, timeout=1800)
            seconds = time.monotonic() - started
            print("==== %s: ansible-playbook orvex.patch.rollout %s" % (label, " ".join(extra + list(more))))
            print(proc.stdout.rstrip())
            print("==== %s: exit %d, wall time %.1f s" % (label, proc.returncode, seconds))
            with open(os.path.join(work_root, "summary.csv")) as f:
                print("==== %s: summary.csv" % label)
                print(f.read().rstrip())
            print(flush=True)

        print("fleet: %d servers; up to date %s; other PCFileName %s; other system version %s; "
              "switched off %s; failing %s; forks %d"
              % (len(NAMES), sorted(UP_TO_DATE), sorted(OTHER_PCFILE), sorted(OTHER_SYSTEM),
                 sorted(SWITCHED_OFF), sorted(FAILING), args.forks), flush=True)
        playbook("check", "--check", "--diff")
        playbook("rollout", "--diff")
        refused = sorted(OTHER_PCFILE)[0]
        print("==== the report of %s (%s)" % (refused, os.path.join(work_root, refused, "dryrun.json")))
        with open(os.path.join(work_root, refused, "dryrun.json")) as f:
            print(f.read().rstrip())
    finally:
        for s in servers:
            s.stop()
        if os.environ.get("ORVEX_FLEET_KEEP") == "1":
            print("kept scratch folder:", scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
