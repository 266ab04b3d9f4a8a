# -*- coding: utf-8 -*-
# Shared by the orvex.patch modules: runs the silent orvex-patch program of a
# package folder against one server and reads the report it writes.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re
import shutil
import signal
import threading

PROGRAM_NAME = "orvex-patch"
PATCH_LIST_NAME = "patches.ini"
PASSWORD_VARIABLE = "ORVEX_PASSWORD"

# What the program's exit codes mean when no report says it better.
# BEGIN GENERATED exit-meanings: made from core/exit_status.h by orvex-exit-table; do not edit
EXIT_MEANINGS = {
    0: "delivered",
    1: "failed",
    2: "connection",
    3: "access-denied",
    4: "usage",
    5: "server-prerequisite",
    6: "server-mismatch",
    7: "out-of-memory",
    8: "installed-patches",
    9: "device",
    10: "printers",
    11: "read-failure",
    13: "not-administrator",
}
# END GENERATED exit-meanings

ALREADY_INSTALLED = "already-installed"

# The program splits its command line at these characters, so a host or user
# name holding one would turn into other options.
_SEPARATORS = re.compile(r"[ ,\t\r\n]")


class OrvexError(Exception):
    """A problem found before or around a run, reported as the task's msg."""


def check_token(name, value):
    if not value:
        raise OrvexError("%s must not be empty" % name)
    if _SEPARATORS.search(value):
        raise OrvexError("%s must not contain spaces, commas, tabs or line breaks: %r" % (name, value))


def safe_folder_name(name):
    """A name usable as one folder of its own: no separators, and never "." or ".."."""
    return re.sub(r"^\.", "_", re.sub(r"[^A-Za-z0-9._-]", "_", name))


def default_work_dir(host):
    return os.path.join(os.path.expanduser("~"), ".orvex-patch", safe_folder_name(host))


def program_path(package):
    program = os.path.join(package, PROGRAM_NAME)
    if not os.path.isdir(package):
        raise OrvexError("package folder %s does not exist" % package)
    if not os.path.isfile(os.path.join(package, PATCH_LIST_NAME)):
        raise OrvexError("package folder %s holds no %s" % (package, PATCH_LIST_NAME))
    if not (os.path.isfile(program) and os.access(program, os.X_OK)):
        raise OrvexError("package folder %s holds no executable %s" % (package, PROGRAM_NAME))
    return program


# Signed packages ------------------------------------------------------------
# A package's own program cannot vouch for its package: with a keyring the
# installed program reads the package with -package and verifies it, and
# orvex-pack verify checks it once before a rollout.

KEYRING_VARIABLE = "ORVEX_KEYRING"
SYSTEM_KEYRING = "/etc/orvex-patch/keyring.pem"
INSTALLED_PROGRAM = "/usr/lib/orvex-patch/orvex-patch"
PACK_NAME = "orvex-pack"


def configured_keyring(keyring):
    """The keyring the program takes: the given one, else $ORVEX_KEYRING, else
    the system keyring when it exists; None without one."""
    if keyring:
        return os.path.abspath(keyring)
    if os.environ.get(KEYRING_VARIABLE):
        return os.environ[KEYRING_VARIABLE]
    return SYSTEM_KEYRING if os.path.lexists(SYSTEM_KEYRING) else None


class Program(object):
    """The program that runs against the servers and how it finds the package."""

    def __init__(self, path, package=None, keyring=None):
        self.path = path
        self.package = package  # for -package; None: the program's own folder
        self.keyring = keyring  # for -keyring; None: the program's own choice

    def arguments(self):
        args = []
        if self.package:
            args += ["-package", self.package]
        if self.keyring:
            args += ["-keyring", self.keyring]
        return args


def choose_program(package, program=None, keyring=None):
    """The given program (run with -package), else with a keyring the
    installed program when there is one, else the package's own."""
    own = program_path(package)
    keyring = os.path.abspath(keyring) if keyring else None
    if program:
        if not (os.path.isfile(program) and os.access(program, os.X_OK)):
            raise OrvexError("program %s is not an executable file" % program)
        return Program(program, os.path.abspath(package), keyring)
    if configured_keyring(keyring) and os.access(INSTALLED_PROGRAM, os.X_OK):
        return Program(INSTALLED_PROGRAM, os.path.abspath(package), keyring)
    return Program(own, None, keyring)


def find_pack(orvex_pack=None, program=None):
    """orvex-pack: as given, else beside the given program (../../bin, as the
    Debian package and a build tree lay them out), else on PATH."""
    candidates = [orvex_pack] if orvex_pack else []
    if not orvex_pack and program:
        candidates.append(os.path.join(os.path.dirname(program), "..", "..", "bin", PACK_NAME))
    if not orvex_pack:
        candidates.append(shutil.which(PACK_NAME))
    for candidate in candidates:
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    raise OrvexError("%s not found%s: install the orvex-pack Debian package or give orvex_pack"
                     % (PACK_NAME, " at %s" % orvex_pack if orvex_pack else ""))


def verify_package(module, orvex_pack, package, keyring, timeout):
    """orvex-pack verify: (verified, its line of output)."""
    run = run_bounded(module, [orvex_pack, "verify", os.path.abspath(package), "--keyring", keyring],
                      timeout)
    if run.timed_out:
        return False, "%s verify did not end within %s and was stopped" % (
            PACK_NAME, minutes_text(timeout))
    return run.code == 0, (run.stdout or run.stderr).strip()


# Bounded runs -----------------------------------------------------------------
# A program that never ends (a server that stops answering mid-call) must not
# hold its fork for ever. One job of a delivery may be followed for an hour,
# so the default leaves room for that and the transfer around it.

DEFAULT_RUN_TIMEOUT_MINUTES = 120
SETSID = "setsid"

# A delivery reads the installed patches back after each job unless told not
# to: a job the server accepted but did not install fails the patch.
DEFAULT_VERIFY = True


class BoundedRun(object):
    """A finished command: exit code (negative: the signal), output, and
    whether it was stopped at its time-out."""

    def __init__(self, code, stdout, stderr, timed_out):
        self.code = code
        self.stdout = stdout
        self.stderr = stderr
        self.timed_out = timed_out


def minutes_text(seconds):
    if seconds % 60 == 0:
        minutes = seconds // 60
        return "%d minute%s" % (minutes, "" if minutes == 1 else "s")
    return "%g second%s" % (seconds, "" if seconds == 1 else "s")


def run_bounded(module, args, timeout, cwd=None, environ=None):
    """Runs args with the module's run_command, stopping it after timeout
    seconds. environ: variables to set, a value of None removes one. The
    command runs in a session of its own so that a time-out kills whatever
    it started too, and leaves nothing running behind the task."""
    setsid = shutil.which(SETSID)
    if not setsid:
        raise OrvexError("%s not found: it is part of util-linux" % SETSID)
    changes = dict(environ or {})
    removed = dict((k, os.environ.pop(k)) for k, v in changes.items() if v is None and k in os.environ)
    state = dict(killed=False)
    timers = []

    def stop(proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
            state["killed"] = True
        except OSError:  # the whole session has ended already
            pass

    def start_timer(proc):
        timer = threading.Timer(timeout, stop, (proc,))
        timer.daemon = True
        timers.append(timer)
        timer.start()

    try:
        # Bytes out, decoded here: a program's stray byte must not fail the task.
        # No expansion of ~ or $: a user or host name is passed as it is.
        code, out, err = module.run_command(
            [setsid] + list(args), cwd=cwd, encoding=None, expand_user_and_vars=False,
            environ_update=dict((k, v) for k, v in changes.items() if v is not None),
            handle_exceptions=False, before_communicate_callback=start_timer)
    finally:
        for timer in timers:
            timer.cancel()
        os.environ.update(removed)
    # A program that ended by itself just before the kill keeps its own result.
    timed_out = state["killed"] and code == -signal.SIGKILL
    return BoundedRun(code, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), timed_out)


def signature_detail(run):
    """Why a package was refused for its signature, for a task's message."""
    reason = ((run.report or {}).get("signature") or {}).get("reason")
    return "; signature: " + reason if reason else ""


def meaning_of(code, report):
    if report:
        meaning = (report.get("exit") or {}).get("meaning")
        if meaning:
            return meaning
    if code < 0:
        return "killed by signal %d" % -code
    if code == 1:
        return "no-report"  # a refused command line or a failure: only a report tells
    return EXIT_MEANINGS.get(code, "unknown")


def describe(code, meaning, text=None):
    if text:
        return "%s (exit code %d): %s" % (meaning, code, text)
    return "%s (exit code %d)" % (meaning, code)


def outcome_of(code, report):
    """What a failed run comes to for a fleet, as the report says it:
    unreachable, not-applicable or failed."""
    outcome = ((report or {}).get("exit") or {}).get("outcome")
    if outcome in ("ok", "unreachable", "not-applicable", "failed"):
        return outcome
    if code == 0:
        return "ok"
    # No report (a refused command line, a killed program): only a
    # connection failure can be told from the exit code.
    return "unreachable" if code == 2 else "failed"


class Run(object):
    """One finished run of the program: exit code, report (or None), output."""

    def __init__(self, mode, code, report, report_path, log_path, stdout, stderr, timeout=None):
        self.mode = mode
        self.timeout = timeout  # seconds, when the run was stopped at its time-out
        self.code = code
        self.report = report
        self.report_path = report_path
        self.log_path = log_path
        self.stdout = stdout
        self.stderr = stderr
        self.meaning = meaning_of(code, report)

    @property
    def patches(self):
        return (self.report or {}).get("patches") or []

    @property
    def server(self):
        return (self.report or {}).get("server")

    @property
    def outcome(self):
        return outcome_of(self.code, self.report)

    def message(self):
        if self.report is not None and self.timeout is None:
            exit_ = self.report.get("exit") or {}
            text = describe(self.code, self.meaning, exit_.get("text"))
            detail = (exit_.get("detail") or {}).get("text")
            return text + ": " + detail if detail else text
        if self.timeout is not None:
            text = ("%s did not end within %s (run_timeout_minutes) and was stopped, with every "
                    "process it started" % (PROGRAM_NAME, minutes_text(self.timeout)))
            if self.mode == "deliver":
                text += "; the server may have received part of the package"
        elif self.code < 0:
            text = "orvex-patch was %s before it wrote a report" % self.meaning
        elif self.code == 1:
            # Without a report, exit code 1 may also be a refused command line.
            text = ("orvex-patch ended with exit code 1 without a report: it refused its command line "
                    "or failed before reporting (before version 1.1 it knows neither -report nor -dryrun)")
        else:
            text = describe(self.code, self.meaning) + "; no report was written"
        detail = (self.stderr or self.stdout or "").strip().splitlines()
        if detail:
            text += "; the program said: " + detail[-1]
        return text


def run_program(module, program, work_dir, host, user, password, mode, timeout_minutes=None,
                restart="none", verify=DEFAULT_VERIFY, run_timeout=DEFAULT_RUN_TIMEOUT_MINUTES * 60):
    """Runs the program (a Program) once in work_dir through the module;
    mode is "dryrun" or "deliver"; run_timeout in seconds."""
    check_token("host", host)
    check_token("user", user)
    if not os.path.isdir(work_dir):
        os.makedirs(work_dir, 0o700)
    report_name = mode + ".json"
    log_name = mode + ".log"
    report_path = os.path.join(work_dir, report_name)
    log_path = os.path.join(work_dir, log_name)
    # A report left by an earlier run must never pass for this run's.
    for stale in (report_path, log_path):
        if os.path.lexists(stale):
            os.remove(stale)

    # Names relative to the working folder: the program splits its command
    # line at spaces and commas, which a folder name may hold.
    args = [program.path, "-noui", "-h", host, "-u", user, "-report", report_name, "-log", log_name]
    args += program.arguments()
    if timeout_minutes is not None:
        args += ["-t", str(timeout_minutes)]
    if mode == "dryrun":
        args.append("-dryrun")
    else:
        if restart == "restart":
            args.append("-restart")
        elif restart == "reboot":
            args.append("-reboot")
        if verify:
            args.append("-verify")

    # The password travels in the environment only: a command line is visible
    # to every user of the machine. Without one, none is inherited either.
    run = run_bounded(module, args, run_timeout, cwd=work_dir, environ={PASSWORD_VARIABLE: password})
    return Run(mode, run.code, read_report(report_path), report_path, log_path, run.stdout, run.stderr,
               timeout=run_timeout if run.timed_out else None)


def read_report(path):
    try:
        with open(path, "rb") as f:
            report = json.loads(f.read().decode("utf-8"))
    except (IOError, OSError, ValueError):
        return None
    if not isinstance(report, dict) or report.get("schema") != 1:
        return None
    return report


def is_installed(patch, server):
    """Whether the server already has the patch, by the program's verdict."""
    if patch.get("verdict") == ALREADY_INSTALLED:
        return True
    installed = (server or {}).get("installed_patches") or []
    wanted = (patch.get("id") or "").lower()
    return bool(wanted) and any(wanted == (i or "").lower() for i in installed)


def _patch_failed(patch):
    return patch.get("result") not in (None, 0) or patch.get("installed") is False


def failed_patches(run):
    """Patches the program attempted that did not end with status 0."""
    return [p.get("id") for p in run.patches if _patch_failed(p)]


def failure_detail(run):
    """Which patches failed and how, for a task's message."""
    parts = []
    for p in run.patches:
        if not _patch_failed(p):
            continue
        if p.get("result") not in (None, 0):
            why = "status %s" % p.get("result")
            if p.get("error"):
                why += ", " + str(p.get("error"))
            parts.append("%s (%s)" % (p.get("id"), why))
        else:
            parts.append("%s (not installed)" % p.get("id"))
    return "; failed patches: " + ", ".join(parts) if parts else ""


def to_send(run):
    """The patches a delivery sends (a dry run: would send), as the report
    lists them; already installed ones are sent again."""
    ids = []
    for p in run.patches:
        listed = p.get("to_send")
        if listed is None:  # a report of an older program
            listed = p.get("verdict") in ("compatible", ALREADY_INSTALLED)
        if listed:
            ids.append(p.get("id"))
    return ids


def installed_diff(host, before, after, after_header):
    """Ansible's diff of a server's installed patches."""
    return {
        "before_header": "%s: installed patches" % host,
        "after_header": "%s: installed patches %s" % (host, after_header),
        "before": "".join("%s\n" % i for i in before),
        "after": "".join("%s\n" % i for i in after),
    }


def verdict_detail(run):
    """Which patches the server cannot take, and why, for a task's message;
    the report's exit detail already says it when there is one."""
    if ((run.report or {}).get("exit") or {}).get("detail"):
        return ""
    parts = []
    for p in run.patches:
        if p.get("verdict") == "incompatible":
            parts.append("%s is incompatible" % p.get("id"))
        elif p.get("verdict") == "missing-prerequisites":
            parts.append("%s lacks %s" % (p.get("id"), ", ".join(p.get("missing_prerequisites") or []) or "prerequisites"))
    return "; " + "; ".join(parts) if parts else ""


def run_facts(run):
    """The facts of a run as the modules return them."""
    report = run.report or {}
    return {
        "mode": run.mode,
        "exit_code": run.code,
        "exit_meaning": run.meaning,
        "exit_detail": ((run.report or {}).get("exit") or {}).get("detail"),
        "server": run.server,
        "patches": run.patches,
        "restart": report.get("restart"),
        "started": report.get("started"),
        "ended": report.get("ended"),
        "report_path": run.report_path,
        "log_path": run.log_path,
        "program": report.get("program"),
        "stdout": run.stdout,
        "stderr": run.stderr,
    }


CONNECTION_ARGS = dict(
    package=dict(type="path", required=True),
    host=dict(type="str", required=True),
    user=dict(type="str", default="admin"),
    password=dict(type="str", no_log=True),
    timeout_minutes=dict(type="int"),
    work_dir=dict(type="path"),
    program=dict(type="path"),
    keyring=dict(type="path"),
)

RUN_ARGS = dict(
    run_timeout_minutes=dict(type="int", default=DEFAULT_RUN_TIMEOUT_MINUTES),
)


def check_connection_args(params):
    """Raises OrvexError for arguments the program would misread."""
    check_token("host", params["host"])
    check_token("user", params["user"])
    minutes = params.get("timeout_minutes")
    if minutes is not None and not 0 <= minutes <= 5:
        raise OrvexError("timeout_minutes must lie between 0 and 5, not %d" % minutes)


def check_run_timeout(params):
    """The time-out of a run in seconds; raises OrvexError for one below a minute."""
    minutes = params["run_timeout_minutes"]
    if minutes < 1:
        raise OrvexError("run_timeout_minutes must be at least 1, not %d" % minutes)
    return minutes * 60
