#!/usr/bin/env bash
# The wizard on the sample package against a local orvexd:
#   examples/wizard.sh BUILD_DIR
# Builds the package with make_package.sh (orvex-pack build), starts orvexd with
# examples/orvexd-profile.json on 127.0.0.1 (a free port), and opens the wizard
# from the package folder with the host preset (log on as admin / secret).
# Without a display the wizard runs under xvfb-run. orvexd is stopped at the end.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
# shellcheck source=examples/sample_server.sh
. "$(dirname "$0")/sample_server.sh"
sample_server_start wizard "$1"
echo "orvexd on $address (log on as admin, password secret)"

# The log lands in the working directory: keep it beside the package.
cd "$work"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    "$package/orvex-patch" -h "$address" || true
else
    xvfb-run -a "$package/orvex-patch" -h "$address" || true
fi
echo "log: $(wc -l <"$work/zirorodeverozo.log" 2>/dev/null || echo 0) lines"
