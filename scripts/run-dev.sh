#!/usr/bin/env bash
# Starts the daemon in the foreground on the embedded default of packaging/dev/.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
run="$top/run"
mkdir -p "$run/flash" "$run/tmp"
[ -f "$run/startup.conf" ] || cp "$top/packaging/dev/startup.conf" "$run/startup.conf"
[ -f "$run/flash/welcome.txt" ] || echo "Hello from ftps." >"$run/flash/welcome.txt"

# The daemon's local socket paths must fit 64 bytes, so TMPDIR may hold at most 43 characters.
tmpdir="$run/tmp"
if [ "${#tmpdir}" -gt 43 ]; then
  tmpdir=$(mktemp -d /tmp/ftps-dev.XXXXXX)
  echo "note: the checkout's path is too long for the daemon's sockets; TMPDIR=$tmpdir"
fi
export TMPDIR="$tmpdir"
export FTPS_PLATFORM="$top/packaging/dev/platform.conf"

cat <<MSG
ftps: serving $run/flash on port 2121 (IPv4 and IPv6), user demo / password demo.
  download:   curl ftp://demo:demo@127.0.0.1:2121/welcome.txt
  upload:     curl -T somefile ftp://demo:demo@127.0.0.1:2121/
  list:       curl ftp://demo:demo@[::1]:2121/
  manage:     TMPDIR=$TMPDIR FTPS_PLATFORM=$FTPS_PLATFORM $top/$build/ftps-cli
              (or: ... ftps-cli -c 'show ftp-server')
  log:        $run/ftps.log (also on this terminal); stop with Ctrl-C.
MSG
status=0
"$top/$build/ftp_server.elf" || status=$?
echo "ftps: daemon exited with status $status"
if grep -q "One instance is running" "$TMPDIR/app/ftps/.init_msg.txt" 2>/dev/null; then
  echo "ftps: (if it stopped at once: another instance may be running with TMPDIR=$TMPDIR)"
fi
exit "$status"
