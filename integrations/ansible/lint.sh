#!/usr/bin/env bash
# Lints the orvex.patch collection (this folder):
#   integrations/ansible/lint.sh
# ansible-lint on the collection, ansible-doc on every module, a check that
# each module's documented options (doc fragments merged) match its argument spec, and that the
# built collection names its licence and repository. Needs
# ansible-core and ansible-lint (Debian packages; ./run installs them). Exits
# non-zero on any finding.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

for tool in ansible-lint ansible-doc; do
    if ! command -v "$tool" >/dev/null; then
        echo "lint: $tool not found; install Debian's ansible-core and ansible-lint" >&2
        exit 1
    fi
done

scratch=$(mktemp -d /tmp/orvex-lint.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/ansible_collections/orvex" "$scratch/home"
ln -s "$here" "$scratch/ansible_collections/orvex/patch"
# ansible-lint 6 hands the parent of ANSIBLE_COLLECTIONS_PATH to its own module
# finder, so the path names the ansible_collections folder itself.
export ANSIBLE_COLLECTIONS_PATH="$scratch/ansible_collections"
export ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=false
# ansible-lint keeps a cache under the home folder; keep it out of the user's.
export HOME="$scratch/home"
export NO_COLOR=1
# Ansible refuses to start under a locale that is not UTF-8.
export LC_ALL=C.UTF-8

echo "== ansible-lint"
(cd "$here" && ansible-lint --nocolor)

echo "== ansible-doc"
# Each module's documentation as Ansible shows it, its doc fragments merged in.
mkdir "$scratch/doc"
for module in "$here"/plugins/modules/*.py; do
    name=orvex.patch.$(basename "$module" .py)
    (cd "$scratch" && ansible-doc "$name" >/dev/null)
    (cd "$scratch" && ansible-doc --json "$name" >"$scratch/doc/$(basename "$module" .py).json")
    echo "$name: documented"
done

echo "== documentation against argument specs"
# The Python that runs Ansible, which has its libraries.
python=$(sed -n '1s/^#! *//p' "$(command -v ansible-doc)")
(cd "$scratch" && $python - "$scratch/doc" "$here"/plugins/modules/*.py) <<'EOF'
import json
import os
import sys

KEYS = ("type", "required", "default", "choices")


def spec_of(docs, path):
    """The module's documentation as ansible-doc shows it and the argument spec
    it builds, without running it."""
    source = open(path).read()
    name = os.path.basename(path)[:-3]
    with open(os.path.join(docs, name + ".json")) as f:
        doc = json.load(f)["orvex.patch." + name]["doc"]
    captured = {}

    class Stop(Exception):
        pass

    import ansible.module_utils.basic as basic

    def fake_module(argument_spec, **kwargs):
        captured.update(argument_spec)
        raise Stop()

    basic.AnsibleModule = fake_module
    namespace = {"__name__": "lint"}
    exec(compile(source, path, "exec"), namespace)
    try:
        namespace["main"]()
    except Stop:
        pass
    return doc, captured


failed = []
for path in sys.argv[2:]:
    problems = []
    doc, spec = spec_of(sys.argv[1], path)
    options = doc.get("options") or {}
    for name in sorted(set(options) | set(spec)):
        if name not in options or name not in spec:
            problems.append("option %s is %s" % (name, "undocumented" if name in spec else "not in argument_spec"))
            continue
        documented = options[name]
        for key in KEYS:
            want = spec[name].get(key, False if key in ("required", "no_log") else None)
            have = documented.get(key, False if key in ("required", "no_log") else None)
            if want != have:
                problems.append("option %s: %s is %r in argument_spec, %r documented" % (name, key, want, have))
        if "password" in name and not spec[name].get("no_log"):
            problems.append("option %s must be no_log" % name)
    for problem in problems:
        print("%s: %s" % (path, problem))
    if not problems:
        print("%s: %d options agree" % (path.rsplit("/", 1)[-1], len(spec)))
    failed += problems
sys.exit(1 if failed else 0)
EOF
echo "== collection build"
# What a built collection says of itself: a licence and where it comes from.
ansible-galaxy collection build --output-path "$scratch/built" "$here" >/dev/null
tar -xOzf "$scratch"/built/orvex-patch-*.tar.gz MANIFEST.json | $python -c '
import json, sys
info = json.load(sys.stdin)["collection_info"]
problems = [k for k in ("repository",) if not info.get(k)]
if not info.get("license") and not info.get("license_file"):
    problems.append("license")
if problems:
    sys.exit("galaxy.yml: empty " + ", ".join(problems))
print("orvex.patch: licence %s, repository %s" % (info["license"] or info["license_file"], info["repository"]))
'
echo "lint: clean"
