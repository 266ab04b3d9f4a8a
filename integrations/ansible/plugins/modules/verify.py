#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: verify
short_description: Check a signed Orvex patch package on the control node
version_added: "1.1.0"
description:
  - Checks a patch package folder the way C(orvex-patch) does with a keyring, through
    C(orvex-pack verify) - the signature C(MANIFEST.cms) of C(MANIFEST), the signer's chain to a
    CA of the keyring, its validity and code-signing usage, and every file of the folder against
    C(MANIFEST). Nothing is sent anywhere.
  - The rollout playbook runs it once before the first batch, so that a package that is not
    what its signer signed stops the rollout before any server is touched.
  - Without any keyring (I(keyring), C(ORVEX_KEYRING), C(/etc/orvex-patch/keyring.pem)) the
    package is not checked and the task is C(ok), unless I(program) is given, which refuses
    every package without a keyring.
author:
  - Orvex Patch Downloader developers
options:
  package:
    description:
      - Folder of the patch package on the control node.
    type: path
    required: true
  keyring:
    description:
      - PEM file of the CA certificates the signer must chain to.
      - Omitted, C(ORVEX_KEYRING), else C(/etc/orvex-patch/keyring.pem) when it exists.
    type: path
  program:
    description:
      - The installed C(orvex-patch) the rollout runs with C(-package); C(orvex-pack) is looked
        for beside it first (C(../../bin/orvex-pack)).
    type: path
  orvex_pack:
    description:
      - The C(orvex-pack) to check with; omitted, beside I(program), else on C(PATH).
    type: path
attributes:
  check_mode:
    support: full
    description: The module never changes anything; it runs the same in check mode.
  diff_mode:
    support: none
extends_documentation_fragment:
  - orvex.patch.common
seealso:
  - module: orvex.patch.deliver
"""

EXAMPLES = r"""
- name: Check the package before any server receives it
  orvex.patch.verify:
    package: /srv/orvex/packages/2026-12-spooler
    keyring: /etc/orvex-patch/keyring.pem
  delegate_to: localhost
  run_once: true
"""

RETURN = r"""
msg:
  description: The line of C(orvex-pack verify) - the signer, or why the package is refused.
  returned: always
  type: str
  sample: >-
    /srv/orvex/packages/2026-12-spooler: verified: 8 files, signed by CN=Release Signing 2026,O=Example
    (issuer CN=Release Signing CA,O=Example), keyring /etc/orvex-patch/keyring.pem
status:
  description: C(verified), C(refused), or C(not-checked) without a keyring.
  returned: always
  type: str
  sample: verified
keyring:
  description: The keyring the package was checked with; null without one.
  returned: always
  type: str
  sample: /etc/orvex-patch/keyring.pem
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvex.patch.plugins.module_utils.orvex_patch import (
    RUN_ARGS,
    OrvexError,
    check_run_timeout,
    configured_keyring,
    find_pack,
    verify_package,
)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            package=dict(type="path", required=True),
            keyring=dict(type="path"),
            program=dict(type="path"),
            orvex_pack=dict(type="path"),
            **RUN_ARGS
        ),
        supports_check_mode=True,
    )
    p = module.params
    keyring = configured_keyring(p["keyring"])
    if keyring is None:
        if p["program"]:
            module.fail_json(msg="no keyring: the installed program refuses every package without "
                                 "one; give keyring, set ORVEX_KEYRING or install "
                                 "/etc/orvex-patch/keyring.pem",
                             status="refused", keyring=None)
        module.exit_json(changed=False, status="not-checked", keyring=None,
                         msg="no keyring: the package's signature is not checked")
    try:
        run_timeout = check_run_timeout(p)
        pack = find_pack(p["orvex_pack"], p["program"])
        verified, line = verify_package(module, pack, p["package"], keyring, run_timeout)
    except (OrvexError, OSError) as e:
        module.fail_json(msg="cannot check the package: %s" % e, status="refused", keyring=keyring)
    if not verified:
        module.fail_json(msg=line, status="refused", keyring=keyring)
    module.exit_json(changed=False, status="verified", keyring=keyring, msg=line)


if __name__ == "__main__":
    main()
