#!/usr/bin/env bash
# Builds the Debian package, installs it with apt-get, starts the installed server (directly,
# not through systemd), pings it with the installed corvane, checks the Python module and the
# GDAL driver, stops the server with SIGTERM and removes the package again. Needs root (or
# sudo). It leaves a machine as it found it: it does nothing when a corvane package, or a
# corvane-server that no package owns, is there already. Every step is bounded in time.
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
installed=""
remove_package() {
  DEBIAN_FRONTEND=noninteractive timeout 600 $sudo apt-get -o DPkg::Lock::Timeout=300 \
    remove --purge -y -qq corvane >/dev/null
}
cleanup() {
  if [ -n "$installed" ]; then
    remove_package || echo "could not remove the corvane package" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package test failed: $*" >&2; exit 1; }

cp "$deb" "$scratch/"
installed=yes
(cd "$scratch" && DEBIAN_FRONTEND=noninteractive timeout 900 $sudo \
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq ./corvane_*.deb >"$scratch/apt.log" 2>&1) ||
  fail "apt-get install: $(tail -n 20 "$scratch/apt.log")"
for file in /usr/bin/corvane-server /usr/bin/corvane /etc/default/corvane \
            /usr/lib/systemd/system/corvane.service; do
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

remove_package || fail "apt-get remove"
installed=""
[ ! -e /usr/bin/corvane-server ] || fail "/usr/bin/corvane-server is still there after removal"
echo "Package test passed: installed, served, removed"
