# -*- coding: utf-8 -*-
# Options that several orvex.patch modules share, documented once.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):

    # The bound on each run of a program: every module.
    DOCUMENTATION = r"""
options:
  run_timeout_minutes:
    description:
      - How long each run of the program (C(orvex-patch), for M(orvex.patch.verify)
        C(orvex-pack verify)) may take, in minutes, from 1. A run still going then is stopped,
        with every process it started, and the task fails saying so.
      - The default leaves room for the program's own limit of an hour for the server to
        process one patch's job, and for the transfer around it.
    type: int
    default: 120
    version_added: "1.1.0"
"""

    # Reaching one server through the package's program: deliver and facts.
    CONNECTION = r"""
options:
  package:
    description:
      - Folder of the patch package on the control node; it holds C(orvex-patch),
        C(patches.ini), the parser library and the patch files.
    type: path
    required: true
  host:
    description:
      - The server, as C(HOST), C(HOST:PORT), C(tls://HOST) or C(tls://HOST:PORT) (the port is
        9130 when omitted, with C(tls://) too; an IPv6 address goes in brackets, C([fd00::17]:9130)).
      - C(tls://) encrypts the connection and verifies the server's certificate, which must name
        the host and chain to a CA of the system's trust store, or of the PEM file
        C(ORVEX_CA_FILE) names. A server that requires client certificates gets the one of
        C(ORVEX_CLIENT_CERT) with its key in C(ORVEX_CLIENT_KEY). The program takes these from
        the environment it runs in on the control node (that of C(ansible-playbook), or the
        task's C(environment)). A server that cannot be verified is not connected to (exit
        meaning C(connection)).
      - Use C(tls://) on any network that is not a lab or loopback one; the password crosses
        the wire at logon.
    type: str
    required: true
  user:
    description:
      - An administrator of the server.
    type: str
    default: admin
  password:
    description:
      - The user's password, handed to the program through C(ORVEX_PASSWORD), never on its
        command line; keep it in a vault.
      - Omitted, the program logs on without a password (an C(ORVEX_PASSWORD) of the module's
        own environment is not passed on).
    type: str
  timeout_minutes:
    description:
      - Connection time-out in minutes given to the program (C(-t)), from 0 to 5.
      - Omitted, the program's default (5 minutes) applies.
    type: int
  work_dir:
    description:
      - This server's working folder on the control node, for the program's logs and reports;
        created when missing.
      - Defaults to C(~/.orvex-patch/HOST), with every character of I(host) other than
        letters, digits, dot, dash and underscore replaced by an underscore.
    type: path
notes:
  - Set C(ansible_pipelining=true) (the rollout playbook does) so that Ansible hands the
    module its arguments, the password among them, through a pipe instead of a temporary file.
"""

    # Which program runs and which keyring it checks a signed package with:
    # deliver and facts.
    SIGNING = r"""
options:
  program:
    description:
      - An installed C(orvex-patch) (the Debian package's C(/usr/lib/orvex-patch/orvex-patch))
        to run instead of the package's own, reading the package with C(-package). A package's
        own program cannot vouch for its package; the installed program verifies it with the
        keyring and refuses it without one.
      - Omitted, the installed program is taken when a keyring is configured (I(keyring),
        C(ORVEX_KEYRING) or C(/etc/orvex-patch/keyring.pem)) and it is installed; else the
        package's own program.
    type: path
  keyring:
    description:
      - PEM file of the CA certificates a signed package's signer must chain to, given to the
        program as C(-keyring). A package that is not what its signer signed is refused before
        the server is contacted (exit meaning C(package)).
      - Omitted, the program takes C(ORVEX_KEYRING), else C(/etc/orvex-patch/keyring.pem) when
        it exists, else checks no signature.
    type: path
"""
