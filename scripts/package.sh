#!/usr/bin/env bash
# Builds the Debian package (corvane_VERSION_ARCH.deb) in build-package/, for prefix /usr, and
# prints its path. Usage: scripts/package.sh (CORVANE_PACKAGE_MAINTAINER may name the maintainer)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
PACKAGE_DIR="${CORVANE_PACKAGE_DIR:-$REPO_DIR/build-package}"
install_packages
options=(-DCMAKE_INSTALL_PREFIX=/usr -DCORVANE_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
# The package's maintainer, "Name <address>" (kept in the build's cache once given).
[ -n "${CORVANE_PACKAGE_MAINTAINER:-}" ] && options+=("-DCORVANE_PACKAGE_MAINTAINER=$CORVANE_PACKAGE_MAINTAINER")
# Only what the package holds is built; cpack's own "build everything first" is skipped.
configure_and_build "$PACKAGE_DIR" "${options[@]}" -- corvane-installed
rm -f "$PACKAGE_DIR"/corvane_*.deb
(cd "$PACKAGE_DIR" && cpack -G DEB >cpack.log) || { cat "$PACKAGE_DIR/cpack.log" >&2; exit 1; }
ls "$PACKAGE_DIR"/corvane_*.deb
