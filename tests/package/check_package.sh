#!/usr/bin/env bash
# Builds the product package from this build tree with CPack, unpacks it
# into a scratch root with dpkg -x and checks that every file is in place,
# then runs the maintainer scripts against stand-ins for the system tools.
# Exit code 77: skipped (a packaging tool is missing).
#   check_package.sh <cpack> <build dir> <manifest> <shipped CORVELOPC.ini> <version>
set -euo pipefail
cpack=$1 build=$2 manifest=$3 shipped_ini=$4 version=$5

for tool in "$cpack" dpkg-deb dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvel-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

(cd "$build" && "$cpack" -G DEB -B "$scratch/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$scratch/out/corvelopc_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$scratch/out"; echo "FAIL: no $deb"; exit 1; }

root=$scratch/root
control=$scratch/control
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$control"

# Every file the build says the package holds.
while IFS= read -r path; do
  [ -n "$path" ] || continue
  [ -e "$root$path" ] || [ -L "$root$path" ] || fail "missing $path"
done <"$manifest"
for program in CORVELOPC Halvex Install; do
  [ -x "$root/usr/lib/corvelopc/$program" ] || fail "$program is not an executable in the program folder"
done
# Every plug-in the shipped CORVELOPC.ini names.
grep -i '^DLLFile=' "$shipped_ini" | cut -d= -f2 | tr -d '\r' | while IFS= read -r plugin; do
  [ -f "$root/usr/lib/corvelopc/$plugin" ] || echo "missing plug-in $plugin"
done >"$scratch/plugins.txt"
[ -s "$scratch/plugins.txt" ] && fail "$(cat "$scratch/plugins.txt")"

# The shipped ini files are the conffiles, and the home folder links to them.
(cd "$root" && find etc/corvelopc -type f | sed 's|^|/|' | sort) >"$scratch/etc.txt"
sort "$control/conffiles" >"$scratch/conffiles.txt"
cmp -s "$scratch/etc.txt" "$scratch/conffiles.txt" || fail "conffiles $(tr '\n' ' ' <"$scratch/conffiles.txt") != $(tr '\n' ' ' <"$scratch/etc.txt")"
[ -s "$scratch/conffiles.txt" ] || fail "no conffiles"
while IFS= read -r conffile; do
  link=/var/lib/corvelopc/${conffile#/etc/corvelopc/}
  [ "$(readlink "$root$link")" = "$conffile" ] || fail "$link does not link to $conffile"
done <"$scratch/conffiles.txt"
[ -d "$root/var/lib/corvelopc/DeviceInfo" ] || fail "no home folder"

# The service.
unit=$root/lib/systemd/system/CORVEL_OPC_SERVER.service
for line in 'ExecStart="/usr/lib/corvelopc/Halvex"' 'Environment="CORVELOPC_HOME=/var/lib/corvelopc/"' \
  'User=corvelopc' 'AmbientCapabilities=CAP_NET_BIND_SERVICE' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done

# Dependencies that no library link names.
depends=$(sed -n 's/^Depends: //p' "$control/control")
for dep in adduser init-system-helpers libqt6sql6-sqlite libqt6core6; do
  case ", $depends," in *", $dep"[\ ,]*) ;; *) fail "Depends lacks $dep: $depends" ;; esac
done

# The maintainer scripts, against stand-ins that record their arguments.
fakes=$scratch/fakes
mkdir -p "$fakes"
for tool in adduser chown chmod runuser deb-systemd-helper deb-systemd-invoke systemctl; do
  cat >"$fakes/$tool" <<FAKE
#!/bin/sh
printf '%s' "$tool" >>"$fakes/calls.log"
for a in "\$@"; do printf ' [%s]' "\$a" >>"$fakes/calls.log"; done
printf '\n' >>"$fakes/calls.log"
exit 0
FAKE
  chmod +x "$fakes/$tool"
done
# The account does not exist yet.
printf '#!/bin/sh\nexit 2\n' >"$fakes/getent"
chmod +x "$fakes/getent"
for script in postinst prerm postrm; do
  sh -n "$control/$script" || fail "$script does not parse"
done
PATH=$fakes:$PATH sh "$control/postinst" configure || fail "postinst configure failed"
calls=$(cat "$fakes/calls.log")
expect_call() { grep -qF -- "$1" <<<"$calls" || fail "postinst did not run: $1"; }
expect_call 'adduser [--system] [--group] [--home] [/var/lib/corvelopc] [--no-create-home]'
expect_call 'chown [corvelopc:corvelopc] [/var/lib/corvelopc] [/var/lib/corvelopc/DeviceInfo]'
expect_call 'runuser [-u] [corvelopc] [--] [env] [CORVELOPC_HOME=/var/lib/corvelopc] [CORVELOPC_SYSTEMCTL=/bin/false] [QT_QPA_PLATFORM=offscreen] [/usr/lib/corvelopc/CORVELOPC] [regserver]'
expect_call 'deb-systemd-helper [enable] [CORVEL_OPC_SERVER.service]'
PATH=$fakes:$PATH sh "$control/prerm" remove || fail "prerm remove failed"
PATH=$fakes:$PATH sh "$control/postrm" purge || fail "postrm purge failed"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package $deb: every file in place"
