#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: deliver
short_description: Deliver an Orvex patch package to one Orvex print server
version_added: "1.0.0"
description:
  - Runs the silent C(orvex-patch -noui) program of a patch package folder against one Orvex
    print server and returns the facts of the report the program writes (C(-report)), that is
    the server, every patch's verdict and result, the exit code and its meaning.
  - First runs the program with C(-dryrun). When the server already has every patch of the
    package and I(force) is false, nothing is sent and the task reports C(changed=false).
    A server that lacks any patch receives the whole package, as the program always sends
    every patch of it.
  - "The module runs on the control node, where the package folder is: use
    C(connection: local) for the play or C(delegate_to: localhost) for the task. The program
    itself reaches the Orvex server over the network."
  - Each server gets a working folder of its own (I(work_dir)) that keeps the program's logs
    and reports of the last dry run (C(dryrun.log), C(dryrun.json)) and delivery
    (C(deliver.log), C(deliver.json)).
  - The password reaches the program through the environment variable C(ORVEX_PASSWORD),
    never on its command line.
author:
  - Orvex Patch Downloader developers
options:
  restart:
    description:
      - What the server does once every patch went through.
      - C(restart) restarts the server's service, C(reboot) reboots the server, C(none) leaves it running.
      - Nothing is restarted when nothing was sent or a patch failed.
    type: str
    choices: [none, restart, reboot]
    default: none
  force:
    description:
      - Send the package also when the server already has every patch of it.
    type: bool
    default: false
  verify:
    description:
      - After each patch's job ended, read the server's installed patches again and fail
        the patch when it is absent (C(-verify)), so that a job the server accepted but did not
        install is not taken for a delivered patch.
      - False, a patch counts as delivered once its job ended, without reading back.
    type: bool
    default: true
attributes:
  check_mode:
    support: full
    description: Only the dry run; C(changed) says whether a real run would send anything and
      C(would_send) lists what it would send, exactly as a delivery sends it (already installed
      patches of the package included).
  diff_mode:
    support: full
    description: The server's installed patches before and after; in check mode the list a
      delivery is expected to leave, in a real run the list read back with I(verify) (else the
      patches sent).
notes:
  - In check mode only the dry run takes place; the server receives nothing.
extends_documentation_fragment:
  - orvex.patch.common
  - orvex.patch.common.connection
  - orvex.patch.common.signing
seealso:
  - module: orvex.patch.facts
"""

EXAMPLES = r"""
- name: Deliver the package, restart the service when everything went through
  orvex.patch.deliver:
    package: /srv/orvex/packages/2026-12-spooler
    host: "{{ orvex_address }}"
    user: admin
    password: "{{ orvex_password }}"
    restart: restart
    verify: true
  delegate_to: localhost
  register: delivery

- name: Show what a real run would send, without sending anything
  orvex.patch.deliver:
    package: /srv/orvex/packages/2026-12-spooler
    host: 10.20.0.17:9130
    password: "{{ orvex_password }}"
  check_mode: true
  delegate_to: localhost

- name: Send the package again to a server that already has it
  orvex.patch.deliver:
    package: /srv/orvex/packages/2026-12-spooler
    host: 10.20.0.17
    password: "{{ orvex_password }}"
    force: true
  delegate_to: localhost
"""

RETURN = r"""
msg:
  description: What happened; on failure the exit meaning, the exit code and an explanation.
  returned: always
  type: str
  sample: "access-denied (exit code 3): the server refused the user name or password: the server
    refused the logon of user admin (wrong user name or password, or the application key)"
mode:
  description:
    - Which run the facts come from, C(dryrun) or C(deliver).
    - C(dryrun) when nothing was sent (check mode, nothing to send, or the dry run failed).
  returned: always
  type: str
  sample: deliver
exit_code:
  description: The program's exit code (negative when it was killed by a signal).
  returned: always
  type: int
  sample: 0
exit_meaning:
  description:
    - The exit code's meaning from the report, such as C(delivered), C(ready) (a dry run
      that found every patch sendable), C(failed), C(incompatible), C(connection),
      C(access-denied), C(not-administrator), C(integrity).
    - Without a report, the meaning of the exit code alone; C(no-report) for an exit code 1,
      which may be a refused command line as well as a failure.
  returned: always
  type: str
  sample: delivered
server:
  description: The server's facts from the report; null when they could not be gathered.
  returned: always
  type: dict
  sample:
    name: Orvex-A1
    system: OXR-SYS-7
    device: PressLine 900
    code_base: 2.0-15
    product_text: FAMILY-X1
    installed_patches: [1-AAA, 1-ABC1234]
    queues: [A1_print, A1_hold, A1_patch]
patches:
  description:
    - Every patch of the package, in package order, as the report lists it.
    - Each has C(id), C(file), C(size), C(encrypted), C(verdict) (C(compatible),
      C(incompatible), C(missing-prerequisites), C(already-installed) or null),
      C(missing_prerequisites), C(sent), C(queue), C(job_id), C(bytes_sent), C(sha256),
      C(result) (the patch's status code, 0 for success, null when not attempted),
      C(seconds) and C(installed) (set only with I(verify)).
  returned: always
  type: list
  elements: dict
  sample:
    - id: 1-ABC1234
      file: 1-ABC1234.bin
      size: 2048
      encrypted: false
      verdict: compatible
      missing_prerequisites: []
      sent: true
      queue: A1_patch
      job_id: "3"
      bytes_sent: 2048
      sha256: 5d41402abc4b2a76b9719d911017c592a1f2e5b4e3c8b3f8a0e6d1f3c9b7a2e1
      result: 0
      seconds: 0.74
      installed: true
restart:
  description: The restart asked for (C(action)) and whether it was performed (C(performed)).
  returned: always
  type: dict
  sample: {action: restart, performed: true}
outcome:
  description:
    - What the run comes to, for a fleet. C(delivered), C(up-to-date) (nothing to send) or,
      in check mode, C(would-deliver) on success;
    - C(unreachable) (no connection), C(not-applicable) (the package does not fit the server,
      by system version, product, an incompatible patch or missing prerequisites) or C(failed)
      (anything else, such as a delivery that went wrong or a refused logon) on failure, as
      the report's C(exit.outcome) says.
  returned: always
  type: str
  sample: delivered
exit_detail:
  description:
    - Why the run stopped before sending, from the report's C(exit.detail) (C(cause), C(package),
      C(server), C(text)), that is the connection's cause, the server check that failed, or the
      refused patches with their reasons; null otherwise. C(msg) ends with its text.
  returned: always
  type: dict
  sample: {cause: refused, package: null, server: "10.20.0.17:9130",
           text: "connection refused by 10.20.0.17:9130 (no server listens on that port)"}
would_send:
  description:
    - Ids of the patches a delivery sends, in package order, already installed ones included
      (the program sends every patch of its list); empty when the server is up to date.
  returned: always
  type: list
  elements: str
  sample: [1-ABC1234, 2-DEF5678]
sent:
  description: Ids of the patches sent in this run.
  returned: always
  type: list
  elements: str
  sample: [1-ABC1234, 2-DEF5678]
already_installed:
  description: Ids of the package's patches the server had before this run (from the dry run).
  returned: always
  type: list
  elements: str
  sample: [1-ABC1234]
pending:
  description: Ids of the package's patches the server lacked before this run (from the dry run).
  returned: always
  type: list
  elements: str
  sample: [2-DEF5678]
failed_patches:
  description: Ids of the patches that were attempted and did not succeed (or, with I(verify), were not found installed).
  returned: always
  type: list
  elements: str
  sample: []
started:
  description: When the reported run started (UTC, ISO 8601).
  returned: always
  type: str
  sample: "2026-12-12T18:30:00Z"
ended:
  description: When the reported run ended (UTC, ISO 8601).
  returned: always
  type: str
  sample: "2026-12-12T18:30:04Z"
work_dir:
  description: This server's working folder.
  returned: always
  type: str
  sample: /home/ops/.orvex-patch/10.20.0.17_9130
report_path:
  description: The report file of the reported run.
  returned: always
  type: str
  sample: /home/ops/.orvex-patch/10.20.0.17_9130/deliver.json
log_path:
  description: The program's log file of the reported run.
  returned: always
  type: str
  sample: /home/ops/.orvex-patch/10.20.0.17_9130/deliver.log
program:
  description: Name and version of the program that wrote the report; null without a report.
  returned: always
  type: dict
  sample: {name: orvex-patch, version: 1.1.0}
program_path:
  description: The orvex-patch that ran (the package's own or an installed one).
  returned: always
  type: str
  sample: /usr/lib/orvex-patch/orvex-patch
dry_run:
  description: Exit code, meaning and report path of the dry run that preceded a delivery.
  returned: when a delivery followed the dry run
  type: dict
  sample: {exit_code: 0, exit_meaning: ready, report_path: /home/ops/.orvex-patch/10.20.0.17_9130/dryrun.json}
stdout:
  description: What the program wrote to standard output in the reported run.
  returned: always
  type: str
stderr:
  description: What the program wrote to standard error in the reported run.
  returned: always
  type: str
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvex.patch.plugins.module_utils.orvex_patch import (
    CONNECTION_ARGS,
    DEFAULT_VERIFY,
    RUN_ARGS,
    OrvexError,
    check_run_timeout,
    check_connection_args,
    default_work_dir,
    failed_patches,
    failure_detail,
    is_installed,
    choose_program,
    run_facts,
    run_program,
    signature_detail,
    installed_diff,
    to_send,
    verdict_detail,
)


def main():
    argument_spec = dict(CONNECTION_ARGS, **RUN_ARGS)
    argument_spec.update(
        restart=dict(type="str", choices=["none", "restart", "reboot"], default="none"),
        force=dict(type="bool", default=False),
        verify=dict(type="bool", default=DEFAULT_VERIFY),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params
    try:
        check_connection_args(p)
        run_timeout = check_run_timeout(p)
        program = choose_program(p["package"], p["program"], p["keyring"])
    except OrvexError as e:
        module.fail_json(msg=str(e), changed=False)
    work_dir = p["work_dir"] or default_work_dir(p["host"])

    def run(mode):
        try:
            return run_program(module, program, work_dir, p["host"], p["user"], p["password"], mode,
                               timeout_minutes=p["timeout_minutes"], restart=p["restart"],
                               verify=p["verify"], run_timeout=run_timeout)
        except (OrvexError, OSError) as e:
            module.fail_json(msg="cannot run %s: %s" % (program.path, e), changed=False,
                             work_dir=work_dir)

    dry = run("dryrun")
    already = [q.get("id") for q in dry.patches if is_installed(q, dry.server)]
    pending = [q.get("id") for q in dry.patches if not is_installed(q, dry.server)]
    installed_before = list((dry.server or {}).get("installed_patches") or [])
    result = dict(run_facts(dry), work_dir=work_dir, already_installed=already, pending=pending,
                  sent=[], would_send=[], failed_patches=failed_patches(dry), changed=False,
                  outcome=dry.outcome, program_path=program.path)

    if dry.code != 0 or dry.report is None:
        module.fail_json(msg=dry.message() + verdict_detail(dry) + signature_detail(dry), **result)

    # A delivery sends every patch of its list, those the server has as well.
    would_send = to_send(dry) if pending or p["force"] else []
    result["would_send"] = would_send
    if not would_send:
        result["outcome"] = "up-to-date"
        result["msg"] = "the server has every patch of the package; nothing sent"
        if module._diff:
            result["diff"] = installed_diff(p["host"], installed_before, installed_before,
                                            "(nothing to send)")
        module.exit_json(**result)
    if module.check_mode:
        result["changed"] = True
        result["outcome"] = "would-deliver"
        again = [i for i in would_send if i in already]
        result["msg"] = "a real run would send %s%s" % (
            ", ".join(would_send),
            " (%s already installed, sent again)" % ", ".join(again) if again else "")
        if module._diff:
            after = installed_before + [i for i in would_send if i not in already]
            result["diff"] = installed_diff(p["host"], installed_before, after,
                                            "after a delivery (expected)")
        module.exit_json(**result)

    real = run("deliver")
    sent = [q.get("id") for q in real.patches if q.get("sent")]
    result.update(run_facts(real))
    result.update(
        sent=sent,
        failed_patches=failed_patches(real),
        # Without a report nobody can tell what went out: assume something did.
        changed=bool(sent) or real.report is None,
        outcome=real.outcome if real.code != 0 else "delivered",
        dry_run=dict(exit_code=dry.code, exit_meaning=dry.meaning, report_path=dry.report_path),
    )
    if module._diff:
        if p["verify"]:
            found = [q.get("id") for q in real.patches if q.get("installed") is True]
            header = "after the delivery (read back from the server)"
        else:
            found = sent
            header = "after the delivery (sent, not read back: verify is off)"
        after = installed_before + [i for i in found if i not in installed_before]
        result["diff"] = installed_diff(p["host"], installed_before, after, header)
    if real.code != 0 or real.report is None or result["failed_patches"]:
        # Exit 0 with a failed patch would be the program's fault; never pass it as success.
        if real.code == 0:
            result["outcome"] = "failed"
        module.fail_json(msg=real.message() + failure_detail(real), **result)
    result["msg"] = "sent %s" % ", ".join(sent) if sent else "nothing sent"
    module.exit_json(**result)

if __name__ == "__main__":
    main()
