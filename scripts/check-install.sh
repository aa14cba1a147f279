#!/usr/bin/env bash
# Checks Quillmar installed the two ways a user gets it, from a built release tree:
#   1. `cmake --install` into a temporary prefix;
#   2. the Debian package built by CPack, its dependencies checked against the libraries the
#      binary loads and against this system, then `dpkg -i` into an empty root directory.
# From each, the binary runs (--version, --check-config on the installed sample), and the
# systemd user unit's own commands are run as the user manager would run them: the first
# start copies the sample configuration into place, the service answers /health, and SIGTERM
# stops it with status 0.
#
# No user manager runs in a build container, so the unit's commands are run by this script
# (with systemd's specifiers filled in); `systemd-analyze verify` checks the unit file when
# it is available. A fresh Debian 12 system (debootstrap) would need the network; the empty
# root gets its libraries from this Debian 12 system, whose packages are checked against the
# package's Depends field instead.
#
# Usage: scripts/check-install.sh [BUILD_DIR]   (default build/release, already built)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$source_dir/build/release}" && pwd)
version=$(sed -n 's/^project(quillmar VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || { echo "cannot read the version from CMakeLists.txt" >&2; exit 1; }

work=$(mktemp -d /tmp/quillmar-install-check-XXXXXX)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill -9 "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# check_binary BIN SAMPLE: the installed binary runs and accepts the installed sample.
check_binary() {
  local bin=$1 sample=$2
  [ "$("$bin" --version)" = "quillmar $version" ] || fail "$bin --version does not print 'quillmar $version'"
  "$bin" --check-config -c "$sample" >"$work/check.out" 2>&1 || { cat "$work/check.out"; fail "--check-config on $sample"; }
  grep -qx "Configuration file: \"$sample\"" "$work/check.out" || { cat "$work/check.out"; fail "file used not named"; }
  grep -qx "Configuration OK" "$work/check.out" || { cat "$work/check.out"; fail "--check-config did not pass"; }
  echo "   $bin --version and --check-config: ok"
}

# run_unit UNIT ROOT SAMPLE: runs the unit's start commands for a user whose configuration
# directory is empty. ROOT is where the package's /usr lies (empty for a prefix install).
run_unit() {
  local unit=$1 root=$2 sample=$3
  local home
  home=$(mktemp -d "$work/home-XXXXXX")
  local config_home=$home/.config state_home=$home/.local/state
  # What the user manager does: %E and %S are the configuration and state homes, "$$" is a
  # dollar sign, StateDirectory= is created. Paths of the package are moved under ROOT.
  expand() {
    sed -e "s|%E|$config_home|g" -e "s|%S|$state_home|g" -e 's|\$\$|$|g' \
        -e "s#\(^\|[ '\"]\)/usr/#\1$root/usr/#g"
  }
  local pre start dir
  pre=$(sed -n 's/^ExecStartPre=//p' "$unit" | expand)
  start=$(sed -n 's/^ExecStart=//p' "$unit" | expand)
  dir=$(sed -n 's/^WorkingDirectory=//p' "$unit" | expand)
  grep -qx "StateDirectory=quillmar" "$unit" || fail "the unit does not create its working directory"
  mkdir -p "$state_home/quillmar"
  [ -n "$pre" ] && [ -n "$start" ] && [ -n "$dir" ] || fail "unit $unit lacks ExecStartPre, ExecStart or WorkingDirectory"

  eval "$pre" || fail "ExecStartPre failed: $pre"
  local config=$config_home/quillmar/config.yaml
  cmp -s "$config" "$sample" || fail "the first start did not copy the sample to $config"
  # A free port instead of the sample's 8080; a second start keeps the user's file.
  local port
  port=$(free_port)
  sed -i "s|^  bind: .*|  bind: \"127.0.0.1:$port\"|" "$config"
  eval "$pre" || fail "ExecStartPre failed the second time"
  grep -q "127.0.0.1:$port" "$config" || fail "a second start replaced the user's configuration"

  (cd "$dir" && eval "exec $start") >"$work/service.log" 2>&1 &
  service_pid=$!
  local body="" i
  for i in $(seq 100); do
    body=$(curl -sf "http://127.0.0.1:$port/health" 2>/dev/null) && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$body" = "{\"service\":\"quillmar\",\"status\":\"healthy\",\"version\":\"$version\"}" ] ||
    { cat "$work/service.log"; fail "the service did not answer /health on port $port (got '$body')"; }
  kill -TERM "$service_pid"
  local status=0
  wait "$service_pid" || status=$?
  service_pid=""
  [ "$status" = 0 ] || { cat "$work/service.log"; fail "the service exited with status $status after SIGTERM"; }
  grep -q "Shutdown complete" "$work/service.log" || { cat "$work/service.log"; fail "no shutdown line"; }
  echo "   unit: sample copied to the user's configuration, /health answered, SIGTERM -> status 0"
}

# verify_unit UNIT ROOT: systemd's own check of the unit file (settings, executables), with
# the package's /usr paths moved under ROOT (its --root option does not take user units).
verify_unit() {
  local unit=$1 root=$2
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "   systemd-analyze not installed: unit file not verified"
    return
  fi
  # A user manager's verify wants a runtime directory; it need not be the real one.
  mkdir -p -m 700 "$work/runtime"
  # It reports a bad setting as a warning and keeps going: any output is a failure.
  mkdir -p "$work/verify"
  sed "s#\(=\|[ '\"]\)/usr/#\1$root/usr/#g" "$unit" >"$work/verify/quillmar.service"
  if ! XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify "$work/verify/quillmar.service" \
       >"$work/verify.out" 2>&1 ||
     [ -s "$work/verify.out" ]; then
    cat "$work/verify.out"
    fail "systemd-analyze verify $unit"
  fi
  echo "   systemd-analyze verify: ok"
}

# ---------------------------------------------------------------------------------------
step "cmake --install into a temporary prefix"
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
for f in bin/quillmar share/quillmar/default.yaml lib/systemd/user/quillmar.service; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
cmp -s "$prefix/share/quillmar/default.yaml" "$source_dir/config/default.yaml" || fail "installed sample differs from config/default.yaml"
grep -qx "ExecStart=$prefix/bin/quillmar -c %E/quillmar/config.yaml" "$prefix/lib/systemd/user/quillmar.service" ||
  fail "the unit does not start $prefix/bin/quillmar"
check_binary "$prefix/bin/quillmar" "$prefix/share/quillmar/default.yaml"
verify_unit "$prefix/lib/systemd/user/quillmar.service" ""
run_unit "$prefix/lib/systemd/user/quillmar.service" "" "$prefix/share/quillmar/default.yaml"

# ---------------------------------------------------------------------------------------
step "Debian package"
(cd "$build_dir" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$build_dir/quillmar_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "$deb not built"
echo "   built $(basename "$deb")"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/quillmar ./usr/share/quillmar/default.yaml ./usr/lib/systemd/user/quillmar.service; do
  grep -qx "$f" <<<"$contents" || fail "$f not in the package"
done

depends=$(dpkg-deb -f "$deb" Depends)
echo "   Depends: $depends"
# The package names alone, one a line ("libc6 (>= 2.34), a | b" gives libc6, a, b).
dependency_names=$(tr ',|' '\n\n' <<<"$depends" | sed -e 's/^ *//' -e 's/[ (].*//')
# Every shared library the binary links directly belongs to a package that Depends names
# (those packages bring the libraries they need in turn).
loaded=$(ldd "$build_dir/quillmar")
while read -r name; do
  lib=$(awk -v n="$name" '$1 == n && $2 == "=>" {print $3}' <<<"$loaded")
  [ -n "$lib" ] || fail "$name is not found by the loader"
  owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" 2>/dev/null) || fail "no package owns $lib"
  pkg=${owner%%:*}
  grep -qxF "$pkg" <<<"$dependency_names" || fail "$lib comes from $pkg, which Depends does not name"
done < <(readelf -d "$build_dir/quillmar" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "   every library the binary links comes from a package in Depends"
# And this Debian system meets them.
dpkg --dry-run -i "$deb" >"$work/dry-run.log" 2>&1 || { cat "$work/dry-run.log"; fail "the package's dependencies are not met here"; }
echo "   dpkg --dry-run -i on this system: dependencies met"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
as_root=()
dpkg_flags=(--root="$root" --log=/dev/null)
if [ "$(id -u)" -ne 0 ]; then
  command -v fakeroot >/dev/null 2>&1 || fail "installing into a root needs root or fakeroot"
  as_root=(fakeroot)
  dpkg_flags+=(--force-not-root)
fi
# The empty root's package database knows none of the libraries; they were checked above.
"${as_root[@]}" dpkg "${dpkg_flags[@]}" --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i into $root"; }
dpkg --root="$root" -s quillmar | grep -q "^Status: install ok installed" || fail "dpkg does not list quillmar as installed"
grep -qx "ExecStart=/usr/bin/quillmar -c %E/quillmar/config.yaml" "$root/usr/lib/systemd/user/quillmar.service" ||
  fail "the packaged unit does not start /usr/bin/quillmar"
echo "   dpkg -i into an empty root: installed"
check_binary "$root/usr/bin/quillmar" "$root/usr/share/quillmar/default.yaml"
verify_unit "$root/usr/lib/systemd/user/quillmar.service" "$root"
run_unit "$root/usr/lib/systemd/user/quillmar.service" "$root" "$root/usr/share/quillmar/default.yaml"

step "install check passed"
