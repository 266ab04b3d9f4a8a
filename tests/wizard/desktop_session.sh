#!/usr/bin/env bash
# Runs a command on a display of its own with a real window manager, so that
# title bars, window states, focus and the window manager's own requests are
# the ones a user meets:
#   desktop_session.sh icewm|openbox COMMAND [ARGS...]
# The display is Xvfb at 1024 x 768, a small office screen. icewm honours the
# buttons a window asks for; openbox offers minimise whatever the window asks.
# The command runs with DISPLAY and QT_QPA_PLATFORM=xcb; its exit status is
# the script's. Everything the session writes lives in a temporary folder,
# and the display and the window manager end with the command.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 icewm|openbox COMMAND [ARGS...]" >&2
    exit 2
fi
wm=$1
shift

session=$(mktemp -d /tmp/orvex-desktop-XXXXXX)
xvfb_pid=""
wm_pid=""
# shellcheck disable=SC2317 # run by the EXIT trap
finish() {
    local pid
    for pid in $wm_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $wm_pid $xvfb_pid; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$session"
}
trap finish EXIT
trap 'exit 143' TERM INT

# Waits up to 10 s for a condition; false when it never held.
wait_until() {
    local _
    for _ in $(seq 100); do
        if "$@"; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# A display number of this session's own: the number of a session that just
# ended is not taken again while its server may still be going away.
start_xvfb() {
    local display=$1
    : >"$session/display"
    # -noreset: a server resets when its last client leaves, and refuses
    # connections meanwhile.
    Xvfb ":$display" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
        3>"$session/display" >"$session/xvfb.log" 2>&1 &
    xvfb_pid=$!
    # Ready once it writes its number; gone when the number was taken.
    wait_until xvfb_ready && kill -0 "$xvfb_pid" 2>/dev/null && test -s "$session/display" &&
        DISPLAY=":$display" xprop -root >/dev/null 2>&1
}
# shellcheck disable=SC2317 # run by wait_until
xvfb_ready() {
    test -s "$session/display" || ! kill -0 "$xvfb_pid" 2>/dev/null
}
display=$((100 + $$ % 20000))
for attempt in 1 2 3 4 5; do
    if start_xvfb "$display"; then
        break
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
    if [ "$attempt" -eq 5 ]; then
        echo "desktop_session: Xvfb did not start:" >&2
        cat "$session/xvfb.log" >&2
        exit 1
    fi
    display=$((display + 1))
done
export DISPLAY=":$display"
# The window manager and the command keep their settings and temporary files
# in the session, which goes even when the command dies.
export HOME="$session" XDG_CONFIG_HOME="$session/config" XDG_RUNTIME_DIR="$session/run"
export TMPDIR="$session/tmp"
mkdir -p "$XDG_CONFIG_HOME" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"

case "$wm" in
    icewm)
        mkdir "$session/icewm"
        # No task bar: like openbox, nothing brings back a window that hides.
        printf 'ShowTaskBar=0\n' >"$session/icewm/preferences"
        ICEWM_PRIVCFG="$session/icewm" icewm >"$session/wm.log" 2>&1 &
        ;;
    openbox)
        openbox --sm-disable >"$session/wm.log" 2>&1 &
        ;;
    *)
        echo "desktop_session: unknown window manager $wm" >&2
        exit 2
        ;;
esac
wm_pid=$!
# A window manager is in charge once it names itself on the root window.
# shellcheck disable=SC2317 # run by wait_until
wm_ready() {
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"
}
if ! wait_until wm_ready; then
    echo "desktop_session: $wm did not start on $DISPLAY:" >&2
    cat "$session/wm.log" >&2
    kill -0 "$xvfb_pid" 2>/dev/null || echo "desktop_session: Xvfb has ended:" >&2
    cat "$session/xvfb.log" >&2
    exit 1
fi

set +e
QT_QPA_PLATFORM=xcb "$@"
status=$?
set -e
exit "$status"
