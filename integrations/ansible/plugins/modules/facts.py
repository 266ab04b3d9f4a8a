#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: facts
short_description: Gather an Orvex print server's facts as seen by a patch package
version_added: "1.0.0"
description:
  - Runs the silent C(orvex-patch -noui -dryrun) program of a patch package folder against
    one Orvex print server and sets the fact C(orvex_server) from its report, with the server's
    names, code base, product, installed patches and queues, and the package's verdict on
    every patch. Nothing is sent to the server.
  - A server that does not fit the package still gives its facts; the task fails only when
    the program could not gather them (no connection, access denied, not an administrator,
    broken package).
  - Runs on the control node, like M(orvex.patch.deliver).
author:
  - Orvex Patch Downloader developers
attributes:
  check_mode:
    support: full
    description: The module never changes anything; it runs the same in check mode.
  diff_mode:
    support: none
  facts:
    support: full
extends_documentation_fragment:
  - orvex.patch.common
  - orvex.patch.common.connection
  - orvex.patch.common.signing
seealso:
  - module: orvex.patch.deliver
"""

EXAMPLES = r"""
- name: Read every server's facts
  orvex.patch.facts:
    package: /srv/orvex/packages/2026-12-spooler
    host: "{{ orvex_address }}"
    password: "{{ orvex_password }}"
  delegate_to: localhost

- name: List the servers that still lack a patch of the package
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} lacks {{ orvex_server.patches | rejectattr('verdict', 'equalto', 'already-installed') | map(attribute='id') | list }}"
"""

RETURN = r"""
ansible_facts:
  description: Facts set for the host.
  returned: success
  type: complex
  contains:
    orvex_server:
      description:
        - The server's facts from the dry-run report (C(name), C(system), C(device),
          C(code_base), C(product_text), C(installed_patches), C(queues)) together with
          C(address), C(user), C(patches) (the report's patch entries with their verdicts),
          C(exit_code), C(exit_meaning) (C(ready) when every patch can be sent) and
          C(checked) (when the dry run ended, UTC).
      returned: success
      type: dict
      sample:
        address: 10.20.0.17:9130
        user: admin
        name: Orvex-A1
        system: OXR-SYS-7
        device: PressLine 900
        code_base: 2.0-15
        product_text: FAMILY-X1
        installed_patches: [1-AAA]
        queues: [A1_print, A1_hold, A1_patch]
        patches:
          - {id: 1-ABC1234, verdict: compatible, missing_prerequisites: []}
        exit_code: 0
        exit_meaning: ready
        checked: "2026-12-12T18:30:04Z"
msg:
  description: On failure, the exit meaning, the exit code and an explanation.
  returned: failure
  type: str
report_path:
  description: The dry run's report file.
  returned: always
  type: str
log_path:
  description: The dry run's log file.
  returned: always
  type: str
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvex.patch.plugins.module_utils.orvex_patch import (
    CONNECTION_ARGS,
    RUN_ARGS,
    OrvexError,
    check_run_timeout,
    check_connection_args,
    default_work_dir,
    choose_program,
    run_program,
)


def main():
    module = AnsibleModule(argument_spec=dict(CONNECTION_ARGS, **RUN_ARGS), supports_check_mode=True)
    p = module.params
    try:
        check_connection_args(p)
        run_timeout = check_run_timeout(p)
        program = choose_program(p["package"], p["program"], p["keyring"])
    except OrvexError as e:
        module.fail_json(msg=str(e))
    work_dir = p["work_dir"] or default_work_dir(p["host"])
    try:
        dry = run_program(module, program, work_dir, p["host"], p["user"], p["password"], "dryrun",
                          timeout_minutes=p["timeout_minutes"], run_timeout=run_timeout)
    except (OrvexError, OSError) as e:
        module.fail_json(msg="cannot run %s: %s" % (program.path, e))

    paths = dict(report_path=dry.report_path, log_path=dry.log_path, work_dir=work_dir)
    if dry.server is None:
        module.fail_json(msg=dry.message(), exit_code=dry.code, exit_meaning=dry.meaning,
                         outcome=dry.outcome, stdout=dry.stdout, stderr=dry.stderr, **paths)

    server = dict(dry.server)
    server.update(
        address=dry.report.get("host") or p["host"],
        user=dry.report.get("user") or p["user"],
        patches=dry.patches,
        exit_code=dry.code,
        exit_meaning=dry.meaning,
        outcome=dry.outcome,
        checked=dry.report.get("ended"),
    )
    module.exit_json(changed=False, ansible_facts=dict(orvex_server=server), **paths)


if __name__ == "__main__":
    main()
