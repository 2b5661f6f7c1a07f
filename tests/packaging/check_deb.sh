#!/bin/sh
# Makes the Debian packages from an already-built tree (cpack installs the
# tree's components into a folder of its own and packs them; nothing is
# built) and checks what they hold and depend on, the unit, that the unit's
# user and groups open a serial device node, and the maintainer scripts run
# on an unpacked root (DPKG_ROOT, as `dpkg --root` runs them); it installs
# them with dpkg into an empty root (also over the one package of 0.1.0),
# and measures what apt would bring into a minimal root with and without
# the recommended packages (from this machine's package lists: nothing is
# downloaded). Nothing is installed on this machine.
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
for tool in cpack dpkg-deb dpkg-shlibdeps deb-systemd-helper systemctl apt-get apt-cache; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (dpkg-dev, cmake, init-system-helpers, systemd, apt)"; exit 1; }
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
# Whether a relation field ($1 the .deb, $2 the field) holds $3 exactly.
has_relation() {
    dpkg-deb -f "$1" "$2" | tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -qxF "$3"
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
# The image library and the stack it brings (ImageMagick, ghostscript,
# poppler, the X11 client libraries), which only the image module needs.
image_stack='^(libvips[0-9a-z.-]*|imagemagick[0-9a-z.-]*|libmagick[0-9a-z.+-]*|ghostscript|libgs[0-9]+[0-9a-z.-]*|libgs-common|poppler[0-9a-z.-]*|libpoppler[0-9a-z.+-]*|libx11-[0-9a-z.-]*)$'
# Up to 0.1.0 one package plivon-server held everything; the packages that
# took parts of it over replace and break it.
split_mark='0.1.1~'
before_split="plivon-server (<< $split_mark)"

server_deb=$(ls "$out"/plivon-server_*.deb 2>/dev/null | head -n 1)
[ -n "$server_deb" ] || { ls "$out"; cat "$out/cpack.log"; echo "FAIL: no plivon-server package made"; exit 1; }
unpack_info "$server_deb" server

must_have server /usr/bin/plivon-server
must_have server /usr/lib/systemd/system/plivon-server.service
must_have server /usr/lib/sysusers.d/plivon-server.conf
must_have server /usr/share/plivon-server/frontend/
must_have server /usr/share/doc/plivon-server/README.md
must_have server /usr/share/doc/plivon-server/copyright
must_lack server /usr/lib/plivon-server/plivon-images.so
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
for lib in libsqlite3 libavahi-client3 libsystemd0 libcurl init-system-helpers; do
    grep -q "$lib" "$out/server.depends" || { echo "FAIL: Depends lacks $lib: $(cat "$out/server.depends")"; fail=1; }
done
if tr ',' '\n' <"$out/server.depends" | sed 's/^ *//; s/ .*//' | grep -E "$image_stack"; then
    echo "FAIL: the headless package depends on the image library: $(cat "$out/server.depends")"
    fail=1
fi
# A default install has pictures: the image package is recommended.
for wanted in plivon-server-images avahi-daemon; do
    has_relation "$server_deb" Recommends "$wanted" ||
        { echo "FAIL: plivon-server does not recommend $wanted: $(dpkg-deb -f "$server_deb" Recommends)"; fail=1; }
done
if tr ',' '\n' <"$out/server.depends" | grep -E '(^| )(gcc|g\+\+|clang|clang-tidy|cmake|ninja-build|ccache|chromium|xvfb|[a-z0-9.+-]*-dev)( |$|\()'; then
    echo "FAIL: build tools among the dependencies"
    fail=1
fi
if tr ',' '\n' <"$out/server.depends" | grep -E "$window_libs"; then
    echo "FAIL: the headless package depends on GTK or WebKit: $(cat "$out/server.depends")"
    fail=1
fi

version=$(dpkg-deb -f "$server_deb" Version)
# A part's package ($1 the .deb, $2 its short name, $3 its module) holds its
# module and copyright file alone (not the program, the unit nor the other
# part's module), is tied to the server package of its version, and
# replaces and breaks the one package of before, whose version lies below
# the mark and this one's not (else the part would break the very server
# it needs).
check_part() {
    unpack_info "$1" "$2"
    must_have "$2" "/usr/lib/plivon-server/$3"
    must_have "$2" "/usr/share/doc/$(dpkg-deb -f "$1" Package)/copyright"
    for other in /usr/bin/plivon-server /usr/lib/systemd/system/plivon-server.service \
        /usr/lib/plivon-server/plivon-images.so /usr/lib/plivon-server/plivon-window.so; do
        if [ "$other" != "/usr/lib/plivon-server/$3" ]; then must_lack "$2" "$other"; fi
    done
    has_relation "$1" Depends "plivon-server (= $version)" ||
        { echo "FAIL: $2 does not depend on plivon-server (= $version): $(dpkg-deb -f "$1" Depends)"; fail=1; }
    for field in Replaces Breaks; do
        has_relation "$1" "$field" "$before_split" ||
            { echo "FAIL: $2 lacks $field: $before_split (has: $(dpkg-deb -f "$1" "$field"))"; fail=1; }
    done
    if dpkg --compare-versions "$version" lt "$split_mark"; then
        echo "FAIL: $2 breaks the plivon-server of its own version $version ($before_split)"
        fail=1
    fi
    if cat "$out/$2.control"/* | grep -q 'plivon-server.service'; then
        echo "FAIL: $2 carries the server's maintainer scripts"
        fail=1
    fi
}

# The image module's own package: the module alone, with the image library.
images_deb=$(ls "$out"/plivon-server-images_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$images_deb" ]; then
    echo "FAIL: no plivon-server-images package made"
    fail=1
else
    check_part "$images_deb" images plivon-images.so
    grep -q libvips42 "$out/images.depends" ||
        { echo "FAIL: plivon-server-images does not depend on libvips42: $(cat "$out/images.depends")"; fail=1; }
fi

# The window's own package, when the window is built: the module alone,
# tied to the server package of its version.
window_deb=$(ls "$out"/plivon-server-window_*.deb 2>/dev/null | head -n 1 || true)
if [ -f "$build/plivon-window.so" ]; then
    if [ -z "$window_deb" ]; then
        echo "FAIL: no plivon-server-window package made"
        fail=1
    else
        check_part "$window_deb" window plivon-window.so
        tr ',' '\n' <"$out/window.depends" | grep -qE "$window_libs" ||
            { echo "FAIL: plivon-server-window lacks its GTK and WebKit libraries: $(cat "$out/window.depends")"; fail=1; }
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
    "Environment=XDG_DATA_HOME=/var/lib/plivon" "Environment=PLIVON_SERVICE_UNIT=%n" "Restart=on-failure" \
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
# Its commands are root's: through sudo where there is one, and as they
# stand where there is none (a PATH of the system's folders, less sudo).
nosudo="$out/nosudo-bin"
mkdir -p "$nosudo"
for dir in /usr/sbin /usr/bin /sbin /bin; do
    [ -d "$dir" ] || continue
    for tool in "$dir"/*; do
        name=${tool##*/}
        [ "$name" = sudo ] || [ -e "$nosudo/$name" ] || ln -s "$tool" "$nosudo/$name"
    done
done
PATH="$nosudo" "$ctl/postrm" purge >"$out/purge-nosudo.log" 2>&1 ||
    { cat "$out/purge-nosudo.log"; echo "FAIL: postrm purge without sudo"; fail=1; }
if grep -q sudo "$out/purge-nosudo.log" || ! grep -qx "    rm -rf /var/lib/plivon" "$out/purge-nosudo.log" ||
    ! grep -qx "    userdel plivon" "$out/purge-nosudo.log"; then
    echo "FAIL: without sudo the purge says:"; cat "$out/purge-nosudo.log"; fail=1
fi
if command -v sudo >/dev/null 2>&1 && ! grep -qx "    sudo rm -rf /var/lib/plivon" "$out/purge.log"; then
    echo "FAIL: with sudo the purge says:"; cat "$out/purge.log"; fail=1
fi
dpkg-deb -x "$server_deb" "$root"
"$ctl/postinst" configure "" >/dev/null 2>&1 || { echo "FAIL: postinst configure after the purge"; fail=1; }
[ "$(enabled)" = "disabled" ] || { echo "FAIL: a reinstall after the purge came back $(enabled)"; fail=1; }
# An upgrade restarts a running server (not run here: it needs systemd).
grep -q 'deb-systemd-invoke try-restart' "$ctl/postinst" || { echo "FAIL: postinst restarts nothing after an upgrade"; fail=1; }
unset DPKG_ROOT DPKG_MAINTSCRIPT_PACKAGE DPKG_MAINTSCRIPT_ARCH

# The same through dpkg itself into an empty root (its database only; the
# libraries the packages depend on are not there, hence --force-depends):
# the packages install and configure, each module is its own package's,
# and a purge leaves no enable link and none of their files. Then an
# upgrade from the one package of 0.1.0 (made here: the program and both
# modules in plivon-server): the parts' packages refuse to go beside it
# (Breaks), and once apt may deconfigure it they take its modules over
# (Replaces) before the new plivon-server arrives.
new_dpkg_root() {  # $1 the folder
    rm -rf "$1"
    mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/etc"
    : >"$1/var/lib/dpkg/status"
    : >"$1/var/lib/dpkg/available"
    cp "$root/etc/group" "$1/etc/group"
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$1/etc/passwd"
}
owner_of() { dpkg --root="$droot" -S "$1" 2>/dev/null | cut -d: -f1; }
installed() { dpkg --root="$droot" -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'; }
if [ "$(id -u)" -eq 0 ]; then
    droot="$out/dpkg-root"
    new_dpkg_root "$droot"
    run_dpkg() { dpkg --root="$droot" --force-script-chrootless --force-depends --log=/dev/null "$@" >>"$out/dpkg.log" 2>&1; }
    run_dpkg -i "$server_deb" ${images_deb:+"$images_deb"} ${window_deb:+"$window_deb"} || true
    for p in plivon-server ${images_deb:+plivon-server-images} ${window_deb:+plivon-server-window}; do
        installed "$p" || { echo "FAIL: dpkg --root did not install $p:"; cat "$out/dpkg.log"; fail=1; }
    done
    [ "$(owner_of /usr/lib/plivon-server/plivon-images.so)" = plivon-server-images ] ||
        { echo "FAIL: the image module is not plivon-server-images'"; fail=1; }
    if [ -n "$window_deb" ]; then
        [ "$(owner_of /usr/lib/plivon-server/plivon-window.so)" = plivon-server-window ] ||
            { echo "FAIL: the window module is not plivon-server-window's"; fail=1; }
    fi
    systemctl --root="$droot" enable plivon-server.service >/dev/null 2>&1 || true
    [ -L "$droot/etc/systemd/system/multi-user.target.wants/plivon-server.service" ] ||
        { echo "FAIL: systemctl --root enable made no link in the dpkg root"; fail=1; }
    run_dpkg --purge ${window_deb:+plivon-server-window} ${images_deb:+plivon-server-images} plivon-server ||
        { echo "FAIL: dpkg --purge:"; cat "$out/dpkg.log"; fail=1; }
    if [ -L "$droot/etc/systemd/system/multi-user.target.wants/plivon-server.service" ] || [ -e "$droot/usr/bin/plivon-server" ] ||
        [ -e "$droot/usr/lib/plivon-server/plivon-images.so" ]; then
        echo "FAIL: dpkg --purge left the enable link, the program or the image module"
        fail=1
    fi
    grep -qF 'userdel plivon' "$out/dpkg.log" || { echo "FAIL: dpkg --purge did not say what it keeps"; fail=1; }

    old="$out/one-package-0.1.0"
    mkdir -p "$old/DEBIAN" "$old/usr/bin" "$old/usr/lib/plivon-server"
    printf 'Package: plivon-server\nVersion: 0.1.0\nArchitecture: %s\nMaintainer: %s\nDescription: the one package of before\n' \
        "$(dpkg-deb -f "$server_deb" Architecture)" "$(dpkg-deb -f "$server_deb" Maintainer)" >"$old/DEBIAN/control"
    printf '#!/bin/sh\n' >"$old/usr/bin/plivon-server"
    chmod 755 "$old/usr/bin/plivon-server"
    for module in plivon-images.so plivon-window.so; do echo "module of 0.1.0" >"$old/usr/lib/plivon-server/$module"; done
    old_deb="$out/plivon-server_0.1.0_old.deb"
    dpkg-deb --root-owner-group --build "$old" "$old_deb" >/dev/null
    # Each part in turn arrives first, as apt may order it.
    for part in ${images_deb:+"$images_deb"} ${window_deb:+"$window_deb"}; do
        name=$(dpkg-deb -f "$part" Package)
        case "$name" in
        plivon-server-images) module=/usr/lib/plivon-server/plivon-images.so ;;
        *) module=/usr/lib/plivon-server/plivon-window.so ;;
        esac
        new_dpkg_root "$droot"
        run_dpkg -i "$old_deb" || { echo "FAIL: the package of 0.1.0 did not install:"; tail -n 5 "$out/dpkg.log"; fail=1; }
        if dpkg --root="$droot" --force-script-chrootless --force-depends --log=/dev/null -i "$part" >"$out/beside.log" 2>&1 ||
            installed "$name" || ! grep -q "installing $name would break plivon-server" "$out/beside.log"; then
            echo "FAIL: $name went beside the plivon-server of 0.1.0:"; cat "$out/beside.log"
            fail=1
        fi
        # Deconfiguring the old package, it takes that package's module
        # over; the old package stays unconfigured until it is upgraded.
        run_dpkg --auto-deconfigure -i "$part" || true
        installed "$name" || { echo "FAIL: $name did not take over from 0.1.0:"; tail -n 5 "$out/dpkg.log"; fail=1; }
        if [ "$(owner_of "$module")" != "$name" ] || grep -q "module of 0.1.0" "$droot$module"; then
            echo "FAIL: $module did not pass to $name on the upgrade from 0.1.0"
            fail=1
        fi
        run_dpkg -i "$server_deb" ${images_deb:+"$images_deb"} ${window_deb:+"$window_deb"} ||
            { echo "FAIL: the packages did not upgrade from 0.1.0:"; tail -n 5 "$out/dpkg.log"; fail=1; }
        for p in plivon-server ${images_deb:+plivon-server-images} ${window_deb:+plivon-server-window}; do
            installed "$p" || { echo "FAIL: after the upgrade from 0.1.0 $p is not installed"; fail=1; }
        done
        [ "$(dpkg --root="$droot" -s plivon-server 2>/dev/null | sed -n 's/^Version: //p')" = "$version" ] ||
            { echo "FAIL: plivon-server was not upgraded to $version"; fail=1; }
        [ "$(owner_of /usr/lib/plivon-server/plivon-images.so)" = "${images_deb:+plivon-server-images}" ] ||
            { echo "FAIL: after the upgrade the image module is $(owner_of /usr/lib/plivon-server/plivon-images.so)'s"; fail=1; }
        run_dpkg --purge ${window_deb:+plivon-server-window} ${images_deb:+plivon-server-images} plivon-server ||
            { echo "FAIL: dpkg --purge after the upgrade:"; tail -n 5 "$out/dpkg.log"; fail=1; }
    done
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

# What apt brings into a minimal Debian root (its required packages), from
# this machine's package lists and an empty dpkg database of its own:
# simulated, so nothing is downloaded or installed. Without the recommended
# packages (apt install --no-install-recommends ./plivon-server_*.deb) the
# box gets nothing of the image stack; by default (as from a repository
# that holds plivon-server-images too) it gets the image package with it.
apt_dir="$out/apt"
mkdir -p "$apt_dir/cache/archives/partial" "$apt_dir/state/lists"
: >"$apt_dir/status"
apt_opts="-o Dir::State::status=$apt_dir/status -o Dir::Cache=$apt_dir/cache -o Dir::State::extended_states=$apt_dir/state/extended_states -o Debug::NoLocking=1 -o APT::Get::Show-Versions=0"
# The packages an install of "$@" would bring, one a line, sorted.
apt_closure() {
    # shellcheck disable=SC2086
    apt-get -s -q $apt_opts "$@" >"$apt_dir/simulate.log" 2>&1 || { cat "$apt_dir/simulate.log"; return 1; }
    awk '$1 == "Inst" {print $2}' "$apt_dir/simulate.log" | sort -u
}
# The installed size of the packages named in file $1, in MiB; ours from
# the .deb files.
mib_of() {
    names=$(grep -v '^plivon-server' "$1" || true)
    kib=0
    if [ -n "$names" ]; then
        # shellcheck disable=SC2086
        kib=$(apt-cache $apt_opts show --no-all-versions $names 2>/dev/null | awk '/^Installed-Size:/ {s += $2} END {print s + 0}')
    fi
    for deb in "$server_deb" ${images_deb:+"$images_deb"}; do
        if grep -qx "$(dpkg-deb -f "$deb" Package)" "$1"; then kib=$((kib + $(dpkg-deb -f "$deb" Installed-Size))); fi
    done
    echo $((kib / 1024))
}
figures=""
if ! ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1; then
    echo "FAIL: no apt package lists on this machine to measure the install with (apt-get update makes them)"
    fail=1
else
    # shellcheck disable=SC2086
    required=$(apt-cache $apt_opts dumpavail 2>/dev/null | awk '/^Package:/ {p = $2} /^Priority: required/ {print p}' | sort -u)
    if [ -z "$required" ]; then
        echo "FAIL: the package lists name no required package"
        fail=1
    # shellcheck disable=SC2086
    elif ! apt_closure install --no-install-recommends $required >"$apt_dir/base"; then
        echo "FAIL: apt could not resolve a minimal root"
        fail=1
    # shellcheck disable=SC2086
    elif ! apt_closure install --no-install-recommends $required "$server_deb" >"$apt_dir/lean-all" ||
        ! apt_closure ${images_deb:+--with-source "$images_deb"} install $required "$server_deb" >"$apt_dir/default-all"; then
        echo "FAIL: apt could not resolve plivon-server's dependencies from this machine's lists"
        fail=1
    else
        comm -13 "$apt_dir/base" "$apt_dir/lean-all" >"$apt_dir/lean"
        comm -13 "$apt_dir/base" "$apt_dir/default-all" >"$apt_dir/default"
        grep -qx plivon-server "$apt_dir/lean" || { echo "FAIL: the lean closure lacks plivon-server itself"; fail=1; }
        if grep -E "$image_stack" "$apt_dir/lean"; then
            echo "FAIL: apt install --no-install-recommends ./plivon-server brings the image stack (above)"
            fail=1
        fi
        for wanted in plivon-server-images libvips42; do
            grep -qx "$wanted" "$apt_dir/default" ||
                { echo "FAIL: a default install does not bring $wanted: $(tr '\n' ' ' <"$apt_dir/default")"; fail=1; }
        done
        lean_n=$(wc -l <"$apt_dir/lean")
        default_n=$(wc -l <"$apt_dir/default")
        lean_mib=$(mib_of "$apt_dir/lean")
        default_mib=$(mib_of "$apt_dir/default")
        figures="on a minimal root (Debian's required packages, $(wc -l <"$apt_dir/base") with what they need): --no-install-recommends +$lean_n packages, +$lean_mib MiB; with the recommended packages +$default_n packages, +$default_mib MiB"
        [ "$lean_n" -lt "$default_n" ] || { echo "FAIL: the lean install is no smaller: $figures"; fail=1; }
    fi
fi

if [ "$fail" -ne 0 ]; then
    echo "server files:"; cat "$out/server.files"; echo "server depends: $(cat "$out/server.depends")"
    exit 1
fi
echo "ok: $(basename "$server_deb"): $(wc -l <"$out/server.files") entries; Depends: $(cat "$out/server.depends")"
echo "ok: $(basename "$images_deb"); Depends: $(cat "$out/images.depends")"
echo "ok: $figures"
if [ -n "$window_deb" ]; then echo "ok: $(basename "$window_deb"); Depends: $(cat "$out/window.depends")"; fi
if [ -n "$skipped" ]; then
    echo "skipped: $skipped"
    exit 77
fi
