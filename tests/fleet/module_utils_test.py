"""The orvex.patch collection's module_utils: how reports and exit codes are
read, what the program is given, and the time-out of a run.

    pytest-3 tests/fleet/module_utils_test.py      (CTest fleet.module_utils)

The runs are real processes: small shell scripts stand in for orvex-patch
where only what the program is handed matters, and one sleeps past its
time-out. Needs ansible-core's Python (Debian's python3 with ansible).
"""

import importlib.util
import json
import os
import signal
import time

import pytest

basic = pytest.importorskip("ansible.module_utils.basic")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(ROOT, "integrations", "ansible", "plugins", "module_utils", "orvex_patch.py")
_spec = importlib.util.spec_from_file_location("orvex_patch", SOURCE)
op = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(op)


@pytest.fixture
def module():
    """A real AnsibleModule, as a task builds it, without arguments."""
    basic._ANSIBLE_ARGS = json.dumps({"ANSIBLE_MODULE_ARGS": {"_ansible_no_log": True}}).encode()
    try:
        yield basic.AnsibleModule(argument_spec={})
    finally:
        basic._ANSIBLE_ARGS = None


def script(folder, name, body):
    path = os.path.join(str(folder), name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def report(outcome=None, meaning=None, text=None, detail=None, patches=None, server=None):
    return {"schema": 1, "exit": {"outcome": outcome, "meaning": meaning, "text": text, "detail": detail},
            "patches": patches or [], "server": server}


# Reading exit codes and reports ---------------------------------------------

@pytest.mark.parametrize("code, rep, meaning, outcome", [
    # The report says it: its words win over the exit code.
    (1, report("not-applicable", "incompatible"), "incompatible", "not-applicable"),
    (2, report("unreachable", "connection"), "connection", "unreachable"),
    (0, report("ok", "ready"), "ready", "ok"),
    # A report of a newer program with an outcome this one does not know.
    (1, report("postponed", "failed"), "failed", "failed"),
    # No report: only a connection failure can be told from the code.
    (0, None, "delivered", "ok"),
    (1, None, "no-report", "failed"),
    (2, None, "connection", "unreachable"),
    (3, None, "access-denied", "failed"),
    (99, None, "unknown", "failed"),
    (-9, None, "killed by signal 9", "failed"),
])
def test_meaning_and_outcome(code, rep, meaning, outcome):
    assert op.meaning_of(code, rep) == meaning
    assert op.outcome_of(code, rep) == outcome


@pytest.mark.parametrize("contents, read", [
    (json.dumps({"schema": 1, "patches": []}), True),
    (json.dumps({"schema": 2, "patches": []}), False),  # a schema this module cannot read
    (json.dumps([1, 2]), False),
    ('{"schema": 1, "patches": [', False),  # cut short by a killed program
    (b"\xff\xfe".decode("latin-1"), False),
    (None, False),  # no report at all
])
def test_read_report(tmp_path, contents, read):
    path = tmp_path / "r.json"
    if contents is not None:
        path.write_bytes(contents.encode("latin-1"))
    assert (op.read_report(str(path)) is not None) == read


@pytest.mark.parametrize("value, error", [
    ("10.20.0.17:9130", None),
    ("tls://printsrv.example", None),
    ("tls://[fd00::17]:9130", None),
    ("", "must not be empty"),
    ("a b", "must not contain"),
    ("a,-w,x", "must not contain"),
    ("a\tb", "must not contain"),
    ("a\nb", "must not contain"),
])
def test_check_token(value, error):
    if error is None:
        op.check_token("host", value)
    else:
        with pytest.raises(op.OrvexError, match=error):
            op.check_token("host", value)


@pytest.mark.parametrize("host, folder", [
    ("10.20.0.17:9130", "10.20.0.17_9130"),
    ("tls://printsrv:9130", "tls___printsrv_9130"),
    ("..", "_."),
    ("../../../escape", "_._.._.._escape"),
    (".hidden", "_hidden"),
])
def test_safe_folder_name(host, folder):
    assert op.safe_folder_name(host) == folder


@pytest.mark.parametrize("params, error", [
    (dict(timeout_minutes=None, run_timeout_minutes=120), None),
    (dict(timeout_minutes=0, run_timeout_minutes=1), None),
    (dict(timeout_minutes=5, run_timeout_minutes=120), None),
    (dict(timeout_minutes=6, run_timeout_minutes=120), "timeout_minutes must lie between 0 and 5"),
    (dict(timeout_minutes=-1, run_timeout_minutes=120), "timeout_minutes must lie between 0 and 5"),
    (dict(timeout_minutes=1, run_timeout_minutes=0), "run_timeout_minutes must be at least 1"),
])
def test_connection_and_run_time_out_arguments(params, error):
    params = dict(params, host="h", user="admin")
    if error is None:
        op.check_connection_args(params)
        assert op.check_run_timeout(params) == params["run_timeout_minutes"] * 60
    else:
        with pytest.raises(op.OrvexError, match=error):
            op.check_connection_args(params)
            op.check_run_timeout(params)


SERVER = {"installed_patches": ["1-AAA", "1-abc1234"]}


@pytest.mark.parametrize("patch, installed, to_send, failed", [
    ({"id": "1-ABC1234", "verdict": "compatible", "to_send": True}, True, True, False),  # listed, any case
    ({"id": "2-DEF", "verdict": "already-installed", "to_send": True}, True, True, False),
    ({"id": "3-GHI", "verdict": "compatible", "to_send": True, "result": 0}, False, True, False),
    ({"id": "4-JKL", "verdict": "incompatible", "to_send": False}, False, False, False),
    ({"id": "5-MNO", "verdict": "compatible", "to_send": True, "result": 1, "error": "session"},
     False, True, True),
    ({"id": "6-PQR", "verdict": "compatible", "to_send": True, "result": 0, "installed": False},
     False, True, True),
    # A report of an older program, without to_send: taken from the verdict.
    ({"id": "7-STU", "verdict": "compatible"}, False, True, False),
    ({"id": "8-VWX", "verdict": "missing-prerequisites"}, False, False, False),
    ({"id": "", "verdict": None}, False, False, False),
])
def test_patch_verdicts(patch, installed, to_send, failed):
    run = op.Run("deliver", 0, report(patches=[patch], server=SERVER), "r", "l", "", "")
    assert op.is_installed(patch, SERVER) == installed
    assert op.to_send(run) == ([patch["id"]] if to_send else [])
    assert op.failed_patches(run) == ([patch["id"]] if failed else [])
    assert bool(op.failure_detail(run)) == failed


@pytest.mark.parametrize("code, rep, stderr, expected", [
    (3, report("failed", "access-denied", "the server refused the user name or password",
               {"text": "the server refused the logon of user admin"}), "",
     "access-denied (exit code 3): the server refused the user name or password: "
     "the server refused the logon of user admin"),
    (1, None, "orvex-patch: unknown option -dryrun\n",
     "orvex-patch ended with exit code 1 without a report: it refused its command line or failed "
     "before reporting (before version 1.1 it knows neither -report nor -dryrun); "
     "the program said: orvex-patch: unknown option -dryrun"),
    (9, None, "", "device (exit code 9); no report was written"),
    (-15, None, "", "orvex-patch was killed by signal 15 before it wrote a report"),
])
def test_run_message(code, rep, stderr, expected):
    assert op.Run("dryrun", code, rep, "r", "l", "", stderr).message() == expected


@pytest.mark.parametrize("seconds, text", [(60, "1 minute"), (7200, "120 minutes"), (1, "1 second"),
                                           (2.5, "2.5 seconds")])
def test_minutes_text(seconds, text):
    assert op.minutes_text(seconds) == text


# Real runs --------------------------------------------------------------------

RECORDER = """
printf '%s\\n' "$@" > args.txt
printf '%s' "${ORVEX_PASSWORD-unset}" > password.txt
printf '{"schema": 1, "exit": {"meaning": "delivered", "outcome": "ok"}, "patches": []}' > deliver.json
printf 'caf\\351\\n' >&2
"""


@pytest.mark.parametrize("password, inherited, seen", [
    ("s3cret $HOME ~", None, "s3cret $HOME ~"),  # passed on as it is, never expanded
    (None, "leaked", "unset"),  # the module's own ORVEX_PASSWORD is not passed on
    (None, None, "unset"),
])
def test_run_program_hands_over_password_in_environment_only(tmp_path, module, monkeypatch, password,
                                                             inherited, seen):
    if inherited is None:
        monkeypatch.delenv("ORVEX_PASSWORD", raising=False)
    else:
        monkeypatch.setenv("ORVEX_PASSWORD", inherited)
    program = op.Program(script(tmp_path, "orvex-patch", RECORDER))
    work = tmp_path / "work"
    run = op.run_program(module, program, str(work), "tls://printsrv:9130", "$USER", password, "deliver")
    args = (work / "args.txt").read_text().splitlines()
    assert (work / "password.txt").read_text() == seen
    # The verification after each job is on unless turned off; names reach
    # the program unexpanded.
    assert args == ["-noui", "-h", "tls://printsrv:9130", "-u", "$USER", "-report", "deliver.json",
                    "-log", "deliver.log", "-verify"]
    assert (run.code, run.meaning, run.outcome, run.timeout) == (0, "delivered", "ok", None)
    assert run.stderr == "caf\ufffd\n"
    assert os.environ.get("ORVEX_PASSWORD") == inherited


def alive(pid):
    """Whether pid is a process that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("mode, tail", [("dryrun", ""), ("deliver", "; the server may have received part of the package")])
def test_time_out_stops_the_run_and_everything_it_started(tmp_path, module, mode, tail):
    # A child that keeps the output pipes open would hold the run without the
    # kill of the whole session.
    sleeper = script(tmp_path, "orvex-patch", "echo $$ > leader.pid\nsleep 300 &\necho $! > child.pid\n"
                                              "echo waiting for the server\nwait\n")
    work = tmp_path / "work"
    began = time.monotonic()
    run = op.run_program(module, op.Program(sleeper), str(work), "h", "admin", "pw", mode, run_timeout=2)
    took = time.monotonic() - began
    assert 2 <= took < 30
    pids = [int((work / name).read_text()) for name in ("leader.pid", "child.pid")]
    deadline = time.monotonic() + 10
    while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(alive(pid) for pid in pids)
    assert (run.code, run.meaning, run.outcome, run.timeout) == (-signal.SIGKILL, "killed by signal 9", "failed", 2)
    assert run.message() == ("orvex-patch did not end within 2 seconds (run_timeout_minutes) and was stopped, "
                             "with every process it started" + tail + "; the program said: waiting for the server")


def test_run_that_ends_in_time_keeps_its_exit_code(tmp_path, module):
    quick = script(tmp_path, "quick", "echo out; echo err >&2; exit 13\n")
    run = op.run_bounded(module, [quick], 30)
    assert (run.code, run.stdout, run.stderr, run.timed_out) == (13, "out\n", "err\n", False)


def test_verify_package_time_out(tmp_path, module):
    pack = script(tmp_path, "orvex-pack", "sleep 300\n")
    began = time.monotonic()
    verified, line = op.verify_package(module, pack, str(tmp_path), str(tmp_path / "keyring.pem"), 1)
    assert time.monotonic() - began < 30
    assert (verified, line) == (False, "orvex-pack verify did not end within 1 second and was stopped")
