#!/bin/sh
# Runs a command inside a private D-Bus session that has an unlocked
# gnome-keyring Secret Service, with TELMIR_KEYRING_TEST=1 set. The keyrings
# live in a temporary folder, so the user's own keyring is never touched and
# the fixed password below unlocks a fresh login collection. (With an empty
# password the daemon makes no login collection and tries to prompt.)
set -eu

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/data" "$tmp/run"

status=0
XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" dbus-run-session -- sh -c '
    bus() {
        dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
            /org/freedesktop/DBus "org.freedesktop.DBus.$1" string:org.freedesktop.secrets
    }
    printf secret | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    # The daemon forks and may take the bus name a moment after its first
    # process returns; asking the name directly before then would start a
    # second, locked daemon through bus activation.
    tries=0
    until bus NameHasOwner | grep -q true; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            echo "gnome-keyring-daemon did not take the Secret Service name" >&2
            exit 1
        fi
        sleep 0.1
    done
    # The daemon outlives the bus, so end it by the pid the bus knows.
    pid=$(bus GetConnectionUnixProcessID | awk "{print \$2}")
    status=0
    TELMIR_KEYRING_TEST=1 "$@" || status=$?
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    exit $status
' sh "$@" || status=$?
exit $status
