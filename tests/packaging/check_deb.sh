#!/bin/sh
# Makes the Debian packages from an already-built tree (cpack installs the
# tree's components into a folder of its own and packs them; nothing is
# built) and checks what they hold and depend on, the unit, that the unit's
# user and groups open a serial device node, and the maintainer scripts run
# on an unpacked root (DPKG_ROOT, as `dpkg --root` runs them). Nothing is
# installed on this machine.
#
# What needs a booted systemd is not run here: the unit's start, the
# restart after an upgrade (postinst's `deb-systemd-invoke try-restart`
# runs only where /run/systemd/system exists) and the sandbox itself. The
# unit is checked offline by systemd-analyze instead.
#
# Exit 77 (a skip) when not run as root: the device-node check takes the
# unit's user and groups with setpriv. Everything else is still checked.
set -eu
build=$(cd "$1" && pwd)
out="$build/package-test"
rm -rf "$out"
mkdir -p "$out"
for tool in cpack dpkg-deb dpkg-shlibdeps deb-systemd-helper systemctl; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (dpkg-dev, cmake, init-system-helpers, systemd)"; exit 1; }
done
[ -x "$build/plivon-server" ] || { echo "FAIL: $build/plivon-server is not built"; exit 1; }

(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out") >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; echo "FAIL: cpack"; exit 1; }
rm -rf "$out/_CPack_Packages"

fail=0
skipped=""
# The file list, Depends and control files of a package: $1 the .deb, $2 a name.
unpack_info() {
    dpkg-deb -c "$1" | awk '{print $NF}' | sed 's|^\./|/|' >"$out/$2.files"
    dpkg-deb -f "$1" Depends >"$out/$2.depends"
    dpkg-deb -e "$1" "$out/$2.control"
}
must_have() {  # $1 package name, $2 path
    grep -qx "$2" "$out/$1.files" || { echo "FAIL: $1 lacks $2"; fail=1; }
}
must_lack() {
    if grep -qx "$2" "$out/$1.files"; then echo "FAIL: $1 holds $2"; fail=1; fi
}
# The GTK and WebKit libraries (and their script engine and HTTP library)
# a window needs and a headless server does not.
window_libs='(^| )(libgtk-3-0|libgtk-4|libgdk-3|libwebkit2gtk[a-z0-9.-]*|libwebkitgtk[a-z0-9.-]*|libjavascriptcoregtk[a-z0-9.-]*|libsoup[a-z0-9.-]*)( |$|\()'

server_deb=$(ls "$out"/plivon-server_*.deb 2>/dev/null | head -n 1)
[ -n "$server_deb" ] || { ls "$out"; cat "$out/cpack.log"; echo "FAIL: no plivon-server package made"; exit 1; }
unpack_info "$server_deb" server

must_have server /usr/bin/plivon-server
must_have server /usr/lib/systemd/system/plivon-server.service
must_have server /usr/lib/sysusers.d/plivon-server.conf
must_have server /usr/share/plivon-server/frontend/
must_have server /usr/share/doc/plivon-server/README.md
must_have server /usr/share/doc/plivon-server/copyright
must_have server /usr/lib/plivon-server/plivon-images.so
must_lack server /usr/lib/plivon-server/plivon-window.so
# The program's own shared libraries, when it is built with them.
for lib in "$build"/libplivon_*.so; do
    if [ -f "$lib" ]; then must_have server "/usr/lib/plivon-server/$(basename "$lib")"; fi
done
# Nothing of the build: no tests, benchmarks, headers, static libraries or
# build folders; nothing outside /usr.
if grep -E '(/test_|/bench_|\.hpp$|\.h$|\.a$|CMakeFiles|/tmp/|/build/)' "$out/server.files"; then
    echo "FAIL: build files in the package"
    fail=1
fi
if grep -vE '^/$|^/usr(/|$)' "$out/server.files"; then
    echo "FAIL: files outside /usr"
    fail=1
fi

# Runtime libraries only: the program's own shared libraries are there,
# and no compiler, build tool, browser, display server, nor anything of the
# window (a headless box installs no browser engine).
for lib in libsqlite3 libavahi-client3 libsystemd0 libcurl libvips42 init-system-helpers; do
    grep -q "$lib" "$out/server.depends" || { echo "FAIL: Depends lacks $lib: $(cat "$out/server.depends")"; fail=1; }
done
if tr ',' '\n' <"$out/server.depends" | grep -E '(^| )(gcc|g\+\+|clang|clang-tidy|cmake|ninja-build|ccache|chromium|xvfb|[a-z0-9.+-]*-dev)( |$|\()'; then
    echo "FAIL: build tools among the dependencies"
    fail=1
fi
if tr ',' '\n' <"$out/server.depends" | grep -E "$window_libs"; then
    echo "FAIL: the headless package depends on GTK or WebKit: $(cat "$out/server.depends")"
    fail=1
fi

# The window's own package, when the window is built: the module alone,
# tied to the server package of its version.
window_deb=$(ls "$out"/plivon-server-window_*.deb 2>/dev/null | head -n 1 || true)
if [ -f "$build/plivon-window.so" ]; then
    if [ -z "$window_deb" ]; then
        echo "FAIL: no plivon-server-window package made"
        fail=1
    else
        unpack_info "$window_deb" window
        must_have window /usr/lib/plivon-server/plivon-window.so
        must_have window /usr/share/doc/plivon-server-window/copyright
        must_lack window /usr/bin/plivon-server
        version=$(dpkg-deb -f "$server_deb" Version)
        tr ',' '\n' <"$out/window.depends" | grep -qx " *plivon-server (= $version)" ||
            { echo "FAIL: plivon-server-window does not depend on plivon-server (= $version): $(cat "$out/window.depends")"; fail=1; }
        dpkg-deb -f "$window_deb" Replaces | grep -q '^plivon-server (<< ' ||
            { echo "FAIL: plivon-server-window does not take its module over from the one package of before"; fail=1; }
        tr ',' '\n' <"$out/window.depends" | grep -qE "$window_libs" ||
            { echo "FAIL: plivon-server-window lacks its GTK and WebKit libraries: $(cat "$out/window.depends")"; fail=1; }
        if cat "$out"/window.control/* | grep -q 'plivon-server.service'; then
            echo "FAIL: the window package carries the server's maintainer scripts"
            fail=1
        fi
    fi
fi

# The unit: its own user and the device groups, the data folder, notify,
# restart on failure, after the responder and the network, and the
# hardening that costs no feature (devices stay visible; Unix, IP and
# netlink sockets stay open).
root="$out/root"
mkdir -p "$root"
dpkg-deb -x "$server_deb" "$root"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$root/usr/share/doc/plivon-server/copyright" 2>/dev/null ||
    { echo "FAIL: no copyright file in Debian's machine-readable format"; fail=1; }
unit="$root/usr/lib/systemd/system/plivon-server.service"
for line in "Type=notify" "User=plivon" "SupplementaryGroups=dialout lp" "StateDirectory=plivon" \
    "Environment=XDG_DATA_HOME=/var/lib/plivon" "Restart=on-failure" \
    "After=avahi-daemon.service network-online.target" "ExecStart=/usr/bin/plivon-server --headless" \
    "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "NoNewPrivileges=yes" \
    "ProtectKernelTunables=yes" "ProtectKernelModules=yes" "ProtectControlGroups=yes" \
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK" "RestrictNamespaces=yes" \
    "LockPersonality=yes" "SystemCallArchitectures=native" "ReadWritePaths=-/media -/mnt -/srv -/run/media"; do
    grep -qx "$line" "$unit" || { echo "FAIL: the unit lacks $line"; fail=1; }
done
for setting in PrivateDevices DevicePolicy DeviceAllow ProtectClock PrivateNetwork IPAddressDeny \
    MemoryDenyWriteExecute InaccessiblePaths ReadOnlyPaths; do
    # Each would cost a feature: the serial devices (PrivateDevices, a
    # device policy; ProtectClock brings one), the network, the image
    # library's generated code, or a folder the server writes.
    if grep -q "^$setting=" "$unit"; then echo "FAIL: the unit sets $setting="; fail=1; fi
done
if command -v systemd-analyze >/dev/null; then
    verify_log="$out/verify.log"
    # Against this machine's units; the program itself is not installed
    # here, which is the one complaint expected.
    systemd-analyze verify --man=no "$unit" >"$verify_log" 2>&1 || true
    if grep -v 'Command /usr/bin/plivon-server is not executable' "$verify_log" | grep -q .; then
        echo "FAIL: systemd-analyze verify:"; cat "$verify_log"
        fail=1
    fi
    # 8.5 "exposed" before the hardening; at most 4.0 now.
    if ! systemd-analyze security --offline=yes --root="$root" --threshold=40 \
        /usr/lib/systemd/system/plivon-server.service >"$out/security.log" 2>&1; then
        echo "FAIL: systemd-analyze security rates the unit above 4.0:"; tail -n 1 "$out/security.log"
        fail=1
    fi
else
    echo "note: systemd-analyze is missing; the unit is checked by its lines only"
fi

# The maintainer scripts on the unpacked root, as `dpkg --root` runs them.
# The root gets the system groups the unit names; its user is made there
# by postinst (systemd-sysusers --root).
mkdir -p "$root/etc"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
{
    printf 'root:x:0:\n'
    getent group dialout lp
} >"$root/etc/group"
export DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=plivon-server DPKG_MAINTSCRIPT_ARCH=amd64
ctl="$out/server.control"
"$ctl/postinst" configure "" >"$out/postinst.log" 2>&1 || { cat "$out/postinst.log"; echo "FAIL: postinst configure"; fail=1; }
grep -q '^plivon:' "$root/etc/passwd" || { echo "FAIL: postinst made no user plivon"; fail=1; }
enabled() { systemctl --root="$root" is-enabled plivon-server.service 2>/dev/null || true; }
[ "$(enabled)" = "disabled" ] || { echo "FAIL: a first install left the unit $(enabled)"; fail=1; }
# The administrator enables it; a purge then takes the link away, so a
# later install comes back disabled; the purge says what it keeps.
systemctl --root="$root" enable plivon-server.service >/dev/null 2>&1 || true
[ "$(enabled)" = "enabled" ] || { echo "FAIL: systemctl --root enable did not enable the unit: $(enabled)"; fail=1; }
"$ctl/prerm" remove >/dev/null 2>&1 || { echo "FAIL: prerm remove"; fail=1; }
rm -rf "$root/usr/lib/systemd/system/plivon-server.service"
"$ctl/postrm" remove >"$out/remove.log" 2>&1 || { cat "$out/remove.log"; echo "FAIL: postrm remove"; fail=1; }
"$ctl/postrm" purge >"$out/purge.log" 2>&1 || { cat "$out/purge.log"; echo "FAIL: postrm purge"; fail=1; }
if [ -e "$root/etc/systemd/system/multi-user.target.wants/plivon-server.service" ] ||
    [ -L "$root/etc/systemd/system/multi-user.target.wants/plivon-server.service" ]; then
    echo "FAIL: the purge left the enable link"
    fail=1
fi
if [ -L "$root/etc/systemd/system/plivon-server.service" ]; then echo "FAIL: the purge left the unit masked"; fail=1; fi
for said in /var/lib/plivon backups "user plivon" "rm -rf /var/lib/plivon" "userdel plivon"; do
    grep -qF "$said" "$out/purge.log" || { echo "FAIL: the purge does not say \"$said\":"; cat "$out/purge.log"; fail=1; }
done
dpkg-deb -x "$server_deb" "$root"
"$ctl/postinst" configure "" >/dev/null 2>&1 || { echo "FAIL: postinst configure after the purge"; fail=1; }
[ "$(enabled)" = "disabled" ] || { echo "FAIL: a reinstall after the purge came back $(enabled)"; fail=1; }
# An upgrade restarts a running server (not run here: it needs systemd).
grep -q 'deb-systemd-invoke try-restart' "$ctl/postinst" || { echo "FAIL: postinst restarts nothing after an upgrade"; fail=1; }
unset DPKG_ROOT DPKG_MAINTSCRIPT_PACKAGE DPKG_MAINTSCRIPT_ARCH

# The same through dpkg itself into an empty root (its database only; the
# libraries the packages depend on are not there, hence --force-depends):
# both packages install and configure, the window's module is its own, and
# a purge of both leaves no enable link and none of their files.
if [ "$(id -u)" -eq 0 ]; then
    droot="$out/dpkg-root"
    mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/etc"
    : >"$droot/var/lib/dpkg/status"
    : >"$droot/var/lib/dpkg/available"
    cp "$root/etc/group" "$droot/etc/group"
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$droot/etc/passwd"
    run_dpkg() { dpkg --root="$droot" --force-script-chrootless --force-depends --log=/dev/null "$@" >>"$out/dpkg.log" 2>&1; }
    run_dpkg -i "$server_deb" ${window_deb:+"$window_deb"} || true
    for p in plivon-server ${window_deb:+plivon-server-window}; do
        dpkg --root="$droot" -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' ||
            { echo "FAIL: dpkg --root did not install $p:"; cat "$out/dpkg.log"; fail=1; }
    done
    if [ -n "$window_deb" ]; then
        [ "$(dpkg --root="$droot" -S /usr/lib/plivon-server/plivon-window.so 2>/dev/null | cut -d: -f1)" = plivon-server-window ] ||
            { echo "FAIL: the window module is not plivon-server-window's"; fail=1; }
    fi
    systemctl --root="$droot" enable plivon-server.service >/dev/null 2>&1 || true
    [ -L "$droot/etc/systemd/system/multi-user.target.wants/plivon-server.service" ] ||
        { echo "FAIL: systemctl --root enable made no link in the dpkg root"; fail=1; }
    run_dpkg --purge ${window_deb:+plivon-server-window} plivon-server || { echo "FAIL: dpkg --purge:"; cat "$out/dpkg.log"; fail=1; }
    if [ -L "$droot/etc/systemd/system/multi-user.target.wants/plivon-server.service" ] || [ -e "$droot/usr/bin/plivon-server" ]; then
        echo "FAIL: dpkg --purge left the enable link or the program"
        fail=1
    fi
    grep -qF 'userdel plivon' "$out/dpkg.log" || { echo "FAIL: dpkg --purge did not say what it keeps"; fail=1; }
else
    skipped="dpkg --root needs root"
fi

# A serial scanner's node (root:dialout 0660) opens for the unit's user with
# the unit's groups, and not without them.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    uid=$(awk -F: '$1 == "plivon" {print $3}' "$root/etc/passwd")
    gid=$(awk -F: '$1 == "plivon" {print $4}' "$root/etc/passwd")
    groups=""
    for name in $(sed -n 's/^SupplementaryGroups=//p' "$unit"); do
        g=$(getent group "$name" | cut -d: -f3)
        [ -n "$g" ] || { echo "FAIL: the unit's group $name does not exist here"; fail=1; continue; }
        groups="${groups:+$groups,}$g"
    done
    devdir="$out/dev"
    mkdir -p "$devdir"
    chmod 755 "$devdir"
    node="$devdir/ttyUSB0"
    kind="a character device node (1,3)"
    mknod "$node" c 1 3 2>/dev/null || { : >"$node"; kind="a file (no device node could be made here)"; }
    chown root:dialout "$node"
    chmod 0660 "$node"
    opens() { setpriv --reuid="$uid" --regid="$gid" "$@" --inh-caps=-all sh -c 'exec 3<>"$1"' sh "$node" 2>/dev/null; }
    if [ -z "$uid" ] || [ -z "$gid" ]; then
        echo "FAIL: no uid and gid of plivon to check the device with"
        fail=1
    elif [ -z "$groups" ]; then
        echo "FAIL: the unit gives its user no supplementary group"
        fail=1
    elif ! opens --groups="$groups"; then
        echo "FAIL: the unit's user ($uid:$gid, groups $groups) cannot open $kind owned root:dialout 0660"
        fail=1
    elif opens --clear-groups; then
        echo "FAIL: the check proves nothing: the user opens the node without the groups"
        fail=1
    fi
else
    skipped="${skipped:+$skipped; }the device-node check needs root and setpriv"
fi

if [ "$fail" -ne 0 ]; then
    echo "server files:"; cat "$out/server.files"; echo "server depends: $(cat "$out/server.depends")"
    exit 1
fi
echo "ok: $(basename "$server_deb"): $(wc -l <"$out/server.files") entries; Depends: $(cat "$out/server.depends")"
if [ -n "$window_deb" ]; then echo "ok: $(basename "$window_deb"); Depends: $(cat "$out/window.depends")"; fi
if [ -n "$skipped" ]; then
    echo "skipped: $skipped"
    exit 77
fi
