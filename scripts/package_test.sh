#!/usr/bin/env bash
# Builds the Debian package and checks it as Debian would: lintian finds no error in it; it
# installs with apt-get; the installed server (started directly, not through systemd) answers
# a ping from the installed corvane and stops cleanly on SIGTERM; the Python module, the GDAL
# driver and the log rotation are in place; it installs again over itself (the upgrade path of
# its maintainer scripts); and apt-get remove, with a server from the package running, stops
# that server (SIGTERM, a clean exit) before it removes the program. Needs root (or sudo). It
# leaves a machine as it found it: it does nothing when a corvane package, or a corvane-server
# that no package owns, is there already. Every step is bounded in time.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! sudo -n true 2>/dev/null; then
    echo "package test skipped: installing a package needs root or sudo"
    exit 0
  fi
  sudo="sudo"
fi
if dpkg-query -W -f='${Status}' corvane 2>/dev/null | grep -q "installed"; then
  echo "package test skipped: a corvane package is installed here already, and the test would replace and remove it"
  exit 0
fi
if [ -e /usr/bin/corvane-server ] && ! dpkg -S /usr/bin/corvane-server >/dev/null 2>&1; then
  echo "package test skipped: /usr/bin/corvane-server exists and belongs to no package"
  exit 0
fi

deb="$(timeout 1800 bash "$REPO_DIR/scripts/package.sh" | tail -n 1)"
echo "Package: $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Recommends\):/  \1:/p'

scratch="$(mktemp -d)"
chmod 755 "$scratch"
installed=""
SERVER_PID=""
apt_get() {
  DEBIAN_FRONTEND=noninteractive timeout 900 $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"
}
remove_package() { apt_get remove --purge -y -qq corvane >"$scratch/remove.log" 2>&1; }
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then kill -TERM "$SERVER_PID"; fi
  if [ -n "$installed" ]; then
    remove_package || echo "could not remove the corvane package" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package test failed: $*" >&2; exit 1; }

# lintian: no error (warnings are printed and let pass). It runs as an unprivileged user where
# there is one, as it asks.
install_packages lintian
cp "$deb" "$scratch/"
deb="$scratch/$(basename "$deb")"
lintian_as=()
[ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && lintian_as=(runuser -u nobody --)
lintian_status=0
timeout 600 "${lintian_as[@]}" lintian --fail-on error "$deb" >"$scratch/lintian.txt" 2>&1 ||
  lintian_status=$?
[ $lintian_status -eq 0 ] || fail "lintian (exit $lintian_status): $(cat "$scratch/lintian.txt")"
echo "lintian finds no error${lintian_as[*]:+ (run as nobody)}; its other remarks:"
sed 's/^/  /' "$scratch/lintian.txt"

installed=yes
(cd "$scratch" && apt_get install -y -qq "$deb" >"$scratch/apt.log" 2>&1) ||
  fail "apt-get install: $(tail -n 20 "$scratch/apt.log")"
for file in /usr/bin/corvane-server /usr/bin/corvane /usr/bin/corvane-farm /etc/default/corvane \
            /etc/logrotate.d/corvane /usr/lib/systemd/system/corvane.service \
            /usr/share/doc/corvane/copyright /usr/share/doc/corvane/changelog.gz; do
  [ -e "$file" ] || fail "$file is not installed"
done

bash "$REPO_DIR/scripts/check_installed_server.sh" /usr/bin

module="$(cd "$scratch" && /usr/bin/python3 -c 'import corvane, os; print(os.path.dirname(corvane.__file__))')" ||
  fail "the Python module does not import"
[ "$module" = /usr/lib/python3/dist-packages/corvane ] || fail "the Python module came from $module"
# (Outputs are read whole: grep -q ending a pipe early would fail it under pipefail.)
if [[ "$(dpkg -L corvane)" == *gdal_CORVANE.so* ]]; then
  [[ "$(gdalinfo --formats 2>/dev/null)" == *CORVANE* ]] || fail "GDAL does not list the CORVANE driver"
  echo "GDAL lists the installed CORVANE driver"
fi
if command -v logrotate >/dev/null; then
  logrotate -d /etc/logrotate.d/corvane >"$scratch/logrotate.txt" 2>&1 ||
    fail "logrotate does not take /etc/logrotate.d/corvane: $(cat "$scratch/logrotate.txt")"
  echo "logrotate takes /etc/logrotate.d/corvane"
fi

(cd "$scratch" && apt_get install --reinstall -y -qq "$deb" >"$scratch/apt.log" 2>&1) ||
  fail "apt-get install --reinstall: $(tail -n 20 "$scratch/apt.log")"
echo "The package installs over itself"

# Removal with a server from the package running: the maintainer scripts must stop it.
mkdir -p "$scratch/served/root"
start_server /usr/bin "$scratch/served/root" "$scratch/served" 600 ||
  fail "the installed server did not answer a ping: $(cat "$scratch/served/err.txt")"
remove_package || fail "apt-get remove: $(tail -n 20 "$scratch/remove.log")"
installed=""
for _ in $(seq 1 50); do process_ended "$SERVER_PID" && break; sleep 0.1; done
process_ended "$SERVER_PID" ||
  fail "the server started from /usr/bin/corvane-server still runs after apt-get remove"
status=0
wait "$SERVER_PID" || status=$?
SERVER_PID=""
[ $status -eq 0 ] || fail "the running server ended with $status on removal, not by a clean SIGTERM: $(cat "$scratch/served/err.txt")"
grep -q 'Operation initiated by signal: \[ SIGTERM \]' "$scratch/served/out.txt" ||
  fail "the running server logged no SIGTERM shutdown on removal: $(cat "$scratch/served/out.txt")"
[ ! -e /usr/bin/corvane-server ] || fail "/usr/bin/corvane-server is still there after removal"
echo "Package test passed: lintian, installed, served, reinstalled, removed with its running server stopped"
