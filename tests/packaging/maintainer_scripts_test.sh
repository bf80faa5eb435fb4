#!/usr/bin/env bash
# Usage: maintainer_scripts_test.sh SCRIPT_DIR. Runs the package's maintainer scripts as dpkg
# calls them, with and without systemd running, against stand-ins for systemctl,
# deb-systemd-invoke, deb-systemd-helper and start-stop-daemon that record what they are asked,
# and compares the service actions asked for with the table below. Each case runs in a mount
# namespace of its own with an empty /run, where /run/systemd/system exists only when the case
# has systemd running; it needs root for that (exit 77, a skip, without).
set -uo pipefail
scripts="$1"
if ! unshare --mount sh -c 'mount -t tmpfs tmpfs /run' 2>/dev/null; then
  echo "skipped: a mount namespace of its own, with its own /run, needs root"
  exit 77
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Stand-ins: each records its call as one action word (or "other: ..."), and fails when
# STANDIN_STATUS says so, as a real one may.
mkdir "$scratch/bin"
cat >"$scratch/bin/standin" <<'EOF'
#!/usr/bin/env bash
name="$(basename "$0")" args="$*"
case "$name $args" in
  "deb-systemd-invoke stop corvane.service") action=stop ;;
  "deb-systemd-invoke try-restart corvane.service") action=try-restart ;;
  "deb-systemd-invoke "*) action="${1}" ;;
  "systemctl --system daemon-reload") action=reload ;;
  "start-stop-daemon --stop "*"--exec /usr/bin/corvane-server "*"--retry TERM/"*) action=sigterm-program ;;
  "start-stop-daemon --stop "*"--exec /usr/bin/corvane-farm "*"--retry TERM/"*) action=sigterm-farm ;;
  "deb-systemd-helper purge corvane.service") action=purge-links ;;
  "deb-systemd-helper "*) action="" ;;  # bookkeeping of links: no service action
  *) action="other: $name $args" ;;
esac
[ -n "$action" ] && echo "$action" >>"$STANDIN_CALLS"
exit "${STANDIN_STATUS:-0}"
EOF
chmod +x "$scratch/bin/standin"
for name in systemctl deb-systemd-invoke deb-systemd-helper start-stop-daemon; do
  ln -s standin "$scratch/bin/$name"
done

# script and arguments | systemd running | stand-ins fail | service actions, in order
cases=(
  "prerm remove              | yes | no  | stop sigterm-farm sigterm-program"
  "prerm remove              | no  | no  | sigterm-farm sigterm-program"
  "prerm remove              | yes | yes | stop sigterm-farm sigterm-program"
  "prerm upgrade 1.0.0       | yes | no  |"
  "postinst configure        | yes | no  | reload"
  "postinst configure 1.0.0  | yes | no  | reload try-restart"
  "postinst configure 1.0.0  | yes | yes | reload try-restart"
  "postinst configure 1.0.0  | no  | no  |"
  "postrm remove             | yes | no  | reload"
  "postrm remove             | no  | no  |"
  "postrm purge              | no  | no  | purge-links"
  "postrm upgrade 1.0.0      | yes | no  |"
)
failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r call systemd failing expected <<<"$row"
  read -r -a call <<<"$call"
  systemd="$(echo $systemd)" failing="$(echo $failing)" expected="$(echo $expected)"
  calls="$scratch/calls" && : >"$calls"
  status=0
  STANDIN_CALLS="$calls" STANDIN_STATUS="$([ "$failing" = yes ] && echo 1 || echo 0)" \
    PATH="$scratch/bin:$PATH" unshare --mount sh -c '
      mount -t tmpfs tmpfs /run || exit 90
      [ "$1" = yes ] && mkdir -p /run/systemd/system
      shift
      exec "$@"' sh "$systemd" sh "$scripts/${call[0]}" "${call[@]:1}" >"$scratch/out" 2>&1 ||
    status=$?
  asked="$(echo $(cat "$calls"))"
  what="${call[*]} (systemd running: $systemd, stand-ins failing: $failing)"
  if [ $status -ne 0 ]; then
    echo "FAILED: $what exited with $status: $(cat "$scratch/out")"; failures=$((failures + 1))
  elif [ "$asked" != "$expected" ]; then
    echo "FAILED: $what asked for [$asked], not [$expected]"; failures=$((failures + 1))
  else
    echo "ok: $what: [$asked]"
  fi
done
[ $failures -eq 0 ]
