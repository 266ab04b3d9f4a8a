#!/usr/bin/env python3
"""Staged rollout of the sample package to eight real orvexd servers through
the orvex.patch Ansible collection (integrations/ansible/playbooks/rollout.yml).

    tests/fleet/fleet_test.py [--build-dir DIR]     (default: $BUILD_DIR, else build/ of this tree)

Needs DIR/app/orvex-patch, DIR/orvexd/orvexd, DIR/tools/orvex-encrypt and
ansible-playbook on PATH; without ansible-playbook it says so and exits 77
(skipped). Everything listens on 127.0.0.1 only; everything it starts is
stopped at the end. ORVEX_FLEET_KEEP=1 keeps the scratch folder.

Runs, in order:
  1. --check on a fresh fleet: no download reaches any server;
  2. a real rollout with restart, where one server of the second batch fails:
     the canary goes first and alone, the batches follow in order, the third
     batch receives nothing;
  3. after the fault is fixed: servers that have the package get nothing
     (changed=0), the others get it, read back (-verify, the module's default);
  4. orvex.patch.facts on the whole fleet: every server's facts, nothing sent;
  5. a signed package altered after signing, with a keyring and the installed
     program: the rollout stops before the first batch, no server hears a call;
  6. the intact signed package: verified, every server up to date, each dry
     run by the installed program reading the package with -package;
  7. a fleet with an offline server, one the package does not fit and one
     failing delivery: only the failure counts against the threshold, the
     summary tells the three apart and says why; counting offline servers
     stops the rollout.
Step 3 begins with --check --diff, which must predict exactly what the real
run then sends (a server with one of the two patches receives both).
Throughout, the password must show up in no process argument list, and
afterwards in no file or log of the control node.
"""

import argparse
import ctypes
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLLECTION = os.path.join(ROOT, "integrations", "ansible")
SERVERS = ["srv%d" % n for n in range(1, 9)]
FAULTY = "srv3"  # second batch: [srv1], [srv2, srv3], [srv4 .. srv8]
BATCHES = [["srv1"], ["srv2", "srv3"], ["srv4", "srv5", "srv6", "srv7", "srv8"]]
PATCHES = ["1-ABC1234", "2-DEF5678"]
PLAYBOOK_TIMEOUT = 180
SKIPPED = 77

failures = []
passes = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    (passes if condition else failures).append(what)
    return condition


def _die_with_parent():
    # A test killed by its runner must not leave servers behind.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Server(object):
    def __init__(self, name, orvexd, folder, password):
        self.name = name
        self.orvexd = orvexd
        self.folder = folder
        self.state = os.path.join(folder, "state")
        self.profile_path = os.path.join(folder, "profile.json")
        self.journal = os.path.join(self.state, "journal.jsonl")
        self.password = password
        self.proc = None
        self.address = None
        os.makedirs(self.state)

    def profile(self, faulty, fits=True):
        with open(os.path.join(ROOT, "examples", "orvexd-profile.json")) as f:
            profile = json.load(f)
        profile["serverName"] = "Orvex-" + self.name
        profile["users"][0]["password"] = self.password
        # Quick jobs and restarts keep the rollout short.
        profile["processing"] = [
            {"status": "spooling", "seconds": 0.05},
            {"status": "ripping", "seconds": 0.1},
            {"status": "done printing", "seconds": 0},
        ]
        profile["restartSeconds"] = 1
        profile["faults"] = []
        if faulty:
            profile["faults"] = [{"call": "DL_openSession", "match": {"document": PATCHES[1]}, "status": -1}]
        if not fits:
            profile["attributes"]["PCFileName"] = '"X900"'
        return profile

    def start(self, faulty=False, fits=True):
        with open(self.profile_path, "w") as f:
            json.dump(self.profile(faulty, fits), f)
        out = open(os.path.join(self.folder, "orvexd.out"), "w+")
        err = open(os.path.join(self.folder, "orvexd.err"), "a")
        self.proc = subprocess.Popen(
            [self.orvexd, "--profile", self.profile_path, "--state", self.state, "--listen", "127.0.0.1:0"],
            stdin=subprocess.DEVNULL, stdout=out, stderr=err, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            out.seek(0)
            m = re.search(r"^orvexd listening on (\S+)$", out.read(), re.M)
            if m:
                self.address = m.group(1)
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("%s: orvexd did not start" % self.name)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def journal_lines(self):
        try:
            with open(self.journal) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def installed(self):
        path = os.path.join(self.state, "files", "not-scsi0", "persist", "patchInfo")
        with open(path) as f:
            return [line.strip() for line in f if line.strip()]


class Watcher(object):
    """While a playbook runs: stamps every new journal line with the time it
    appeared, and looks for the password in every process's argument list and
    in the files of the control node's scratch folders."""

    def __init__(self, servers, password, scan_dirs):
        self.servers = servers
        self.password = password.encode()
        self.scan_dirs = scan_dirs
        self.offsets = {s.name: 0 for s in servers}
        self.events = []  # (time, server, journal entry)
        self.leaks = []
        self.programs_seen = 0
        self.programs = []  # their argument lists
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._poll_journals()

    def _run(self):
        rounds = 0
        while not self._stop.is_set():
            self._poll_journals()
            self._poll_processes()
            if rounds % 5 == 0:
                self._poll_files()
            rounds += 1
            time.sleep(0.03)

    def _poll_journals(self):
        now = time.monotonic()
        for s in self.servers:
            try:
                with open(s.journal, "rb") as f:
                    f.seek(self.offsets[s.name])
                    data = f.read()
            except FileNotFoundError:
                continue
            end = data.rfind(b"\n") + 1
            self.offsets[s.name] += end
            for line in data[:end].splitlines():
                if line.strip():
                    self.events.append((now, s.name, json.loads(line)))

    def _poll_processes(self):
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read()
            except OSError:
                continue
            words = args.split(b"\0")
            if os.path.basename(words[0]) == b"orvex-patch" and b"-noui" in words:
                self.programs_seen += 1
                self.programs.append(args.replace(b"\0", b" "))
            if self.password in args:
                self.leaks.append("argument list of process %s: %r" % (pid, args[:200]))

    def _poll_files(self):
        for folder in self.scan_dirs:
            self.leaks.extend(files_holding(folder, self.password))


def files_holding(folder, needle, skip=()):
    found = []
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            if path in skip:
                continue
            try:
                with open(path, "rb") as f:
                    if needle in f.read():
                        found.append("file " + path)
            except OSError:
                pass
    return found


def recap(output):
    """PLAY RECAP counters per host: {host: {"ok": n, "changed": n, ...}}."""
    table = {}
    for m in re.finditer(r"^(\S+)\s+:\s+((?:\w+=\d+\s*)+)$", output, re.M):
        table[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
    return table


def read_summary(path):
    with open(path) as f:
        return {r["server"]: r for r in (json.loads(line) for line in f if line.strip())}


def make_pki(folder):
    """A root CA and a code-signing certificate under it, with openssl."""
    os.makedirs(folder)
    with open(os.path.join(folder, "signer.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    for args in (
            ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc",
             "-keyout", "root.key", "-out", "root.pem", "-days", "2", "-subj", "/CN=Fleet Root",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
            ["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc",
             "-keyout", "signer.key", "-out", "signer.csr", "-subj", "/CN=Fleet Signer"],
            ["x509", "-req", "-in", "signer.csr", "-CA", "root.pem", "-CAkey", "root.key",
             "-CAcreateserial", "-days", "2", "-extfile", "signer.ext", "-out", "signer.pem"]):
        subprocess.run(["openssl"] + args, cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    return folder


def first_last(events, server, calls=None):
    times = [t for t, s, e in events if s == server and (calls is None or e["call"].startswith(calls))]
    return (min(times), max(times)) if times else None


def batches_in_order(events):
    """Whether every batch's journal lines all came before the next batch's."""
    windows = []
    for batch in BATCHES:
        times = [t for t, s, _ in events if s in batch]
        if times:
            windows.append((min(times), max(times)))
    return len(windows) > 0 and all(a[1] < b[0] for a, b in zip(windows, windows[1:])), len(windows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    build_dir = os.path.abspath(parser.parse_args().build_dir)

    playbook_cmd = shutil.which("ansible-playbook")
    vault_cmd = shutil.which("ansible-vault")
    ansible_cmd = shutil.which("ansible")
    if not playbook_cmd or not vault_cmd or not ansible_cmd:
        print("SKIPPED: ansible-playbook not found; install Debian's ansible-core "
              "(./run test installs it)")
        return SKIPPED
    # The Python that runs Ansible (its first line), for the modules too.
    with open(playbook_cmd) as f:
        shebang = f.readline()[2:].split()
    python = shebang[1] if os.path.basename(shebang[0]) == "env" else shebang[0]
    orvexd = os.path.join(build_dir, "orvexd", "orvexd")
    for binary in (os.path.join(build_dir, "app", "orvex-patch"), orvexd):
        if not os.access(binary, os.X_OK):
            print("FAIL %s is not built" % binary)
            return 1

    scratch = tempfile.mkdtemp(prefix="orvex-fleet.")
    print("scratch folder:", scratch, flush=True)
    password = "Fleet-" + secrets.token_hex(12)
    servers = []
    try:
        package = subprocess.run(
            [os.path.join(ROOT, "examples", "make_package.sh"), build_dir, os.path.join(scratch, "package")],
            check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout.strip().splitlines()[-1]

        for name in SERVERS:
            server = Server(name, orvexd, os.path.join(scratch, "servers", name), password)
            servers.append(server)
            server.start(faulty=(name == FAULTY))
        by_name = {s.name: s for s in servers}

        # The control node: an isolated home, Ansible's temporary folders and
        # the collection found through ANSIBLE_COLLECTIONS_PATH.
        control = os.path.join(scratch, "control")
        home = os.path.join(control, "home")
        collections = os.path.join(control, "collections")
        inventory = os.path.join(control, "inventory")
        os.makedirs(os.path.join(collections, "ansible_collections", "orvex"))
        os.symlink(COLLECTION, os.path.join(collections, "ansible_collections", "orvex", "patch"))
        os.makedirs(home)
        os.makedirs(os.path.join(inventory, "group_vars", "orvex_servers"))
        env = dict(os.environ)
        for k in list(env):
            if k.startswith("ANSIBLE_"):
                del env[k]
        env.update(
            HOME=home,
            ANSIBLE_COLLECTIONS_PATH=collections,
            ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="false",
            ANSIBLE_LOCAL_TEMP=os.path.join(control, "ansible-local"),
            ANSIBLE_REMOTE_TEMP=os.path.join(control, "ansible-remote"),
            ANSIBLE_LOG_PATH=os.path.join(control, "ansible.log"),
            ANSIBLE_NOCOLOR="1",
            ANSIBLE_RETRY_FILES_ENABLED="false",
            # Ansible refuses to start under a locale that is not UTF-8.
            LC_ALL="C.UTF-8",
        )
        env.pop("ORVEX_PASSWORD", None)

        vault_pass = os.path.join(control, "vault-pass")
        with open(vault_pass, "w") as f:
            f.write(secrets.token_hex(16) + "\n")
        # The password reaches ansible-vault on standard input, never as an argument.
        vaulted = subprocess.run(
            [vault_cmd, "encrypt_string", "--vault-password-file", vault_pass, "--stdin-name", "orvex_password"],
            input=password, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
            env=env, cwd=control, check=True, timeout=60).stdout
        with open(os.path.join(inventory, "group_vars", "orvex_servers", "vault.yml"), "w") as f:
            f.write("---\n" + vaulted)
        work_root = os.path.join(control, "work")
        summary_dir = os.path.join(control, "summary")
        with open(os.path.join(inventory, "group_vars", "orvex_servers", "main.yml"), "w") as f:
            f.write("---\norvex_user: admin\norvex_work_root: %s\norvex_summary_dir: %s\n"
                    % (json.dumps(work_root), json.dumps(summary_dir)))

        def write_hosts():
            with open(os.path.join(inventory, "hosts.yml"), "w") as f:
                f.write("---\norvex_servers:\n  hosts:\n")
                for s in servers:
                    f.write("    %s:\n      orvex_address: %s\n" % (s.name, json.dumps(s.address)))

        write_hosts()
        watcher = Watcher(servers, password, [home, control])

        def run(label, cmd, extra_env=None):
            print("== %s" % label, flush=True)
            mark = len(watcher.events)
            started = time.monotonic()
            watcher.start()
            try:
                proc = subprocess.run(cmd, cwd=control, env=dict(env, **(extra_env or {})),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, universal_newlines=True,
                                      timeout=PLAYBOOK_TIMEOUT)
            finally:
                watcher.stop()
            seconds = time.monotonic() - started
            log = os.path.join(control, "%s.out" % re.sub(r"\W+", "-", label))
            with open(log, "w") as f:
                f.write(proc.stdout)
            print("   exit %d after %.1f s; output in %s" % (proc.returncode, seconds, log), flush=True)
            return proc, watcher.events[mark:]

        def playbook(label, *extra):
            proc, events = run(label, [playbook_cmd, "-i", inventory, "--vault-password-file", vault_pass,
                                       "-e", "orvex_package=" + package, "orvex.patch.rollout"] + list(extra))
            print("\n".join(l for l in proc.stdout.splitlines() if re.match(r"^srv\d\s+:", l)), flush=True)
            return proc, events, recap(proc.stdout)

        summary_path = os.path.join(summary_dir, "summary.jsonl")

        # 1. Check mode on a fresh fleet.
        proc, events, table = playbook("check on a fresh fleet", "--check", "-v")
        check(proc.returncode == 0, "check run succeeds")
        check(not [e for _, _, e in events if e["call"].startswith("DL_")],
              "check run: no DL_ call in any journal")
        check(all(table.get(n, {}).get("changed") == 1 for n in SERVERS),
              "check run: every server would change (changed=1)")
        ordered, reached = batches_in_order(events)
        check(ordered and reached == 3, "check run: the three batches ran in order")
        summary = read_summary(summary_path)
        check(all(summary[n]["status"] == "would-deliver" for n in SERVERS),
              "check run: summary says would-deliver for every server")

        # 2. Real rollout; srv3 fails its second patch.
        proc, events, table = playbook("rollout with a failing server", "-e", "orvex_restart=restart")
        check(proc.returncode != 0, "rollout with a failure ends with a non-zero exit")
        dl = {n: first_last(events, n, "DL_") for n in SERVERS}
        whole = {n: first_last(events, n) for n in SERVERS}
        check(dl["srv1"] is not None and all(dl[n] is not None for n in BATCHES[1]),
              "canary and second batch received downloads")
        others = [whole[n][0] for n in SERVERS[1:] if whole[n]]
        check(whole["srv1"] is not None and others and whole["srv1"][1] < min(others),
              "the canary went first and alone: its journal lines all came before any other server's")
        ordered, reached = batches_in_order(events)
        check(ordered and reached == 2, "batches 1 and 2 ran in order, batch 3 never started")
        for n in BATCHES[2]:
            check(not [e for _, s, e in events if s == n and e["call"].startswith("DL_")],
                  "%s (third batch) received nothing after the failure" % n)
        check(table.get(FAULTY, {}).get("failed") == 1, "%s is reported failed" % FAULTY)
        for n in ["srv1", "srv2"]:
            check(table.get(n, {}).get("changed") == 1 and table[n].get("failed") == 0,
                  "%s delivered (changed=1)" % n)
            check(by_name[n].installed()[-2:] == PATCHES, "%s has both patches installed" % n)
            check(any(s == n and e["call"] == "SERVER_restart" for _, s, e in events),
                  "%s restarted after its delivery" % n)
        check(not any(s == FAULTY and e["call"] == "SERVER_restart" for _, s, e in events),
              "%s, which failed, was not restarted" % FAULTY)
        summary = read_summary(summary_path)
        expected = dict({n: "delivered" for n in ["srv1", "srv2"]}, srv3="failed",
                        **{n: "not-reached" for n in BATCHES[2]})
        check({n: r["status"] for n, r in summary.items()} == expected,
              "summary after the stopped rollout: %s" % {n: r["status"] for n, r in summary.items()})
        check(summary["srv1"]["batch"] == 1 and summary["srv2"]["batch"] == 2, "summary numbers the batches")

        # 3. The fault is fixed (srv3 comes back without it, on a new port).
        by_name[FAULTY].stop()
        by_name[FAULTY].start(faulty=False)
        write_hosts()
        # Check mode says what the real run then does: srv3, which has the
        # first patch, receives both again.
        proc, events, table = playbook("check with diff after the fix", "--check", "--diff")
        check(proc.returncode == 0, "check run with --diff succeeds")
        check(not [e for _, _, e in events if e["call"].startswith("DL_")], "check run with --diff sends nothing")
        predicted = {n: r["would_send"] for n, r in read_summary(summary_path).items()}
        check(predicted[FAULTY] == PATCHES and all(predicted[n] == [] for n in ["srv1", "srv2"]),
              "check run: %s would receive both patches, srv1 and srv2 nothing: %s" % (FAULTY, predicted))
        check(re.search(r"^\+%s$" % PATCHES[1], proc.stdout, re.M) is not None
              and "%s: installed patches after a delivery (expected)" % by_name[FAULTY].address in proc.stdout,
              "the diff shows the installed patches a delivery leaves")
        seen_programs = len(watcher.programs)
        proc, events, table = playbook("rollout after the fix")
        check(proc.returncode == 0, "rollout after the fix succeeds")
        # The inventory sets no orvex_verify: the module's own default reads
        # every delivered patch back.
        deliveries = set(tuple(a.split()) for a in watcher.programs[seen_programs:]
                         if b"-dryrun" not in a.split() and any(s.address.encode() in a for s in servers))
        check(deliveries and all(b"-verify" in a for a in deliveries),
              "every delivery ran with -verify (%d seen)" % len(deliveries))
        for n in ["srv1", "srv2"]:
            check(table.get(n, {}).get("changed") == 0, "%s already had the package: changed=0" % n)
            check(not [e for _, s, e in events if s == n and e["call"].startswith("DL_")],
                  "%s received nothing the second time" % n)
        for n in SERVERS[2:]:
            check(table.get(n, {}).get("changed") == 1, "%s delivered: changed=1" % n)
            check(set(PATCHES) <= set(by_name[n].installed()), "%s has both patches installed" % n)
        ordered, reached = batches_in_order(events)
        check(ordered and reached == 3, "the three batches ran one after the other, in order")
        summary = read_summary(summary_path)
        expected = dict({n: "up-to-date" for n in ["srv1", "srv2"]}, **{n: "delivered" for n in SERVERS[2:]})
        check({n: r["status"] for n, r in summary.items()} == expected,
              "summary after the fix: %s" % {n: r["status"] for n, r in summary.items()})
        check({n: r["sent"] for n, r in summary.items()} == predicted,
              "the real run sent exactly what the check run said it would")
        with open(os.path.join(summary_dir, "summary.csv")) as f:
            lines = f.read().splitlines()
        check(len(lines) == 1 + len(SERVERS) and lines[0].startswith("server,address,batch,status"),
              "summary.csv has a header and one line per server")

        # 4. The facts module on the whole fleet (ad hoc, one JSON result a line).
        proc, events = run("facts of the fleet", [
            ansible_cmd, "orvex_servers", "-i", inventory, "--vault-password-file", vault_pass,
            "-c", "local", "-e", "ansible_pipelining=true", "-e", "ansible_python_interpreter=" + python,
            "-m", "orvex.patch.facts",
            "-a", "package=%s host={{ orvex_address }} password={{ orvex_password }} "
                  "work_dir={{ orvex_work_root }}/{{ inventory_hostname }}" % package],
            {"ANSIBLE_LOAD_CALLBACK_PLUGINS": "1", "ANSIBLE_STDOUT_CALLBACK": "oneline"})
        check(proc.returncode == 0, "facts run succeeds")
        check(not [e for _, _, e in events if e["call"].startswith("DL_")], "facts run sends nothing")
        hosts = {m.group(1): json.loads(m.group(2))
                 for m in re.finditer(r"^(\S+) \| \w+ => (\{.*\})$", proc.stdout, re.M)}
        facts = {n: hosts.get(n, {}).get("ansible_facts", {}).get("orvex_server", {}) for n in SERVERS}
        check(all(f.get("name") == "Orvex-" + n and set(PATCHES) <= set(f.get("installed_patches", []))
                  and f.get("address") == by_name[n].address for n, f in facts.items()),
              "orvex_server of every server names it and lists both patches")
        check(all([p.get("verdict") for p in f.get("patches", [])] == ["already-installed"] * 2
                  for f in facts.values()),
              "orvex_server judges both patches already installed everywhere")

        # 5. A signed package altered after signing stops the rollout before batch 1.
        pack = os.path.join(build_dir, "bin", "orvex-pack")
        installed = os.path.join(build_dir, "lib", "orvex-patch", "orvex-patch")
        pki = make_pki(os.path.join(scratch, "pki"))
        signed = os.path.join(scratch, "signed-package")
        tampered = os.path.join(scratch, "tampered-package")
        shutil.copytree(package, signed)
        subprocess.run([pack, "sign", signed, "--key", os.path.join(pki, "signer.key"),
                        "--cert", os.path.join(pki, "signer.pem")], check=True, stdout=subprocess.DEVNULL,
                       timeout=120)
        shutil.copytree(signed, tampered)
        with open(os.path.join(tampered, "patches", "1-ABC1234.bin"), "ab") as f:
            f.write(b"tampered")
        trusted = ["-e", "orvex_keyring=" + os.path.join(pki, "root.pem"), "-e", "orvex_program=" + installed]
        seen_programs = len(watcher.programs)
        proc, events, table = playbook("rollout of a tampered package", "-e", "orvex_package=" + tampered,
                                       *trusted)
        check(proc.returncode != 0, "the tampered package's rollout fails")
        check(not events, "no server heard a single call (%d journal lines)" % len(events))
        # Other tests' programs may run on the machine meanwhile: only ours count.
        ours = [a for a in watcher.programs[seen_programs:]
                if any(s.address.encode() in a for s in servers)]
        check(not ours, "no orvex-patch ran against any server%s" % "".join("; saw %r" % a for a in ours[:3]))
        check("file patches/1-ABC1234.bin altered" in proc.stdout,
              "the refusal says which file was altered")
        check(not any(table.get(n, {}).get("changed") for n in SERVERS), "no server changed")

        # 6. The intact signed package: verified, then every server is up to date.
        proc, events, table = playbook("rollout of the signed package", "-e", "orvex_package=" + signed,
                                       *trusted)
        check(proc.returncode == 0, "the signed package's rollout succeeds")
        check(all(table.get(n, {}).get("changed") == 0 for n in SERVERS), "every server already had it")
        check(not [e for _, _, e in events if e["call"].startswith("DL_")], "nothing was sent again")
        logs = {}
        for n in SERVERS:
            with open(os.path.join(work_root, n, "dryrun.log"), "rb") as f:
                logs[n] = f.read().decode("utf-8", "replace")
        check(all(("VerifyPackage: %s/ verified: 8 files, signed by CN=Fleet Signer" % signed) in log
                  and ("ReadPatchInfo:INI file path %s/patches.ini" % signed) in log for log in logs.values()),
              "every dry run verified the package and read it with -package")

        # 7. A fleet with a server switched off (srv3), one the package does
        # not fit (srv2) and one failing delivery (srv7), everything sent
        # again: only the failure counts, so every batch runs.
        by_name["srv2"].stop()
        by_name["srv2"].start(fits=False)
        by_name["srv3"].stop()
        by_name["srv7"].stop()
        by_name["srv7"].start(faulty=True)
        write_hosts()
        quick = ["-e", "orvex_timeout_minutes=0", "-e", "orvex_force=true"]
        proc, events, table = playbook("rollout past an offline and a misfit server", *quick)
        check(proc.returncode != 0, "the failed delivery fails the rollout")
        ordered, reached = batches_in_order(events)
        check(reached == 3, "offline and not-applicable servers of batch 2 stop nothing: batch 3 ran")
        summary = read_summary(summary_path)
        expected = dict({n: "delivered" for n in SERVERS}, srv2="not-applicable", srv3="unreachable",
                        srv7="failed")
        check({n: r["status"] for n, r in summary.items()} == expected,
              "summary tells them apart: %s" % {n: r["status"] for n, r in summary.items()})
        check("connection refused by %s" % by_name["srv3"].address in summary["srv3"]["message"],
              "the offline server's message says why: %s" % summary["srv3"]["message"])
        check("PCFileName: the patch wants X100, the server has X900" in summary["srv2"]["message"],
              "the misfit server's message names the gate and both values: %s" % summary["srv2"]["message"])
        check(table.get("srv2", {}).get("failed") == 0 and table.get("srv3", {}).get("failed") == 0
              and table.get("srv7", {}).get("failed") == 1,
              "only the failed delivery counts as a failed host")
        proc, events, table = playbook("check counting offline servers", "--check", "-e",
                                       "orvex_fail_unreachable=true", *quick)
        ordered, reached = batches_in_order(events)
        check(proc.returncode != 0 and reached == 2,
              "with orvex_fail_unreachable the offline server stops the rollout after its batch")

        # The password: never in an argument list, a file or a log of the control node.
        check(watcher.programs_seen > 0, "the watcher saw orvex-patch processes run")
        leaks = watcher.leaks + files_holding(control, password.encode())
        # The servers' own profiles hold their user database; their journals must not.
        for s in servers:
            leaks += files_holding(s.folder, password.encode(), skip={s.profile_path})
        check(not leaks, "the password appears in no argument list, file or log%s" %
              ("" if not leaks else ": " + "; ".join(sorted(set(leaks))[:5])))
    finally:
        for s in servers:
            s.stop()
        keep = os.environ.get("ORVEX_FLEET_KEEP") == "1"
        if keep or failures:
            print("kept scratch folder:", scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)

    print("fleet: %d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
