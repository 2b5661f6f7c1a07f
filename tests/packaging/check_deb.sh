#!/bin/sh
# Makes the Debian package from an already-built tree (installed into a
# staging folder, then packed; nothing is built) and checks what it holds
# and what it depends on. It is never installed.
set -eu
build=$(cd "$1" && pwd)
out="$build/package-test"
stage="$out/stage"
rm -rf "$out"
mkdir -p "$out"
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (dpkg-dev and cmake make the package)"; exit 1; }
done
[ -x "$build/plivon-server" ] || { echo "FAIL: $build/plivon-server is not built"; exit 1; }

cmake --install "$build" --component server --strip --prefix "$stage/usr" >"$out/install.log"
(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" \
    -D CPACK_INSTALL_CMAKE_PROJECTS= -D "CPACK_INSTALLED_DIRECTORIES=$stage;/" -D CPACK_PACKAGING_INSTALL_PREFIX=/) \
    >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; echo "FAIL: cpack"; exit 1; }

deb=$(ls "$out"/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$out/cpack.log"; echo "FAIL: no package made"; exit 1; }
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$out/files"
dpkg-deb -f "$deb" Depends >"$out/depends"
dpkg-deb -e "$deb" "$out/control"

fail=0
must_have() {
    grep -qx "$1" "$out/files" || { echo "FAIL: the package lacks $1"; fail=1; }
}
must_have /usr/bin/plivon-server
must_have /usr/lib/systemd/system/plivon-server.service
must_have /usr/lib/sysusers.d/plivon-server.conf
must_have /usr/share/plivon-server/frontend/
must_have /usr/share/doc/plivon-server/README.md
if [ -f "$build/plivon-window.so" ]; then must_have /usr/lib/plivon-server/plivon-window.so; fi
# The program's own shared libraries, when it is built with them.
for lib in "$build"/libplivon_*.so; do
    if [ -f "$lib" ]; then must_have "/usr/lib/plivon-server/$(basename "$lib")"; fi
done

# Nothing of the build: no tests, benchmarks, headers, static libraries or
# build folders; nothing outside /usr.
if grep -E '(/test_|/bench_|\.hpp$|\.h$|\.a$|CMakeFiles|/tmp/|/build/)' "$out/files"; then
    echo "FAIL: build files in the package"
    fail=1
fi
if grep -vE '^/$|^/usr(/|$)' "$out/files"; then
    echo "FAIL: files outside /usr"
    fail=1
fi

# Runtime libraries only: the program's own shared libraries are there,
# and no compiler, build tool, browser or display server.
for lib in libsqlite3 libavahi-client3 libsystemd0 libcurl; do
    grep -q "$lib" "$out/depends" || { echo "FAIL: Depends lacks $lib: $(cat "$out/depends")"; fail=1; }
done
if tr ',' '\n' <"$out/depends" | grep -E '(^| )(gcc|g\+\+|clang|clang-tidy|cmake|ninja-build|ccache|chromium|xvfb|[a-z0-9.+-]*-dev)( |$|\()'; then
    echo "FAIL: build tools among the dependencies"
    fail=1
fi

# The unit: its own user, the data folder, notify, restart on failure, and
# after the responder and the network.
unit="$stage/usr/lib/systemd/system/plivon-server.service"
for line in "Type=notify" "User=plivon" "StateDirectory=plivon" "Environment=XDG_DATA_HOME=/var/lib/plivon" \
    "Restart=on-failure" "After=avahi-daemon.service network-online.target" \
    "ExecStart=/usr/bin/plivon-server --headless"; do
    grep -qx "$line" "$unit" || { echo "FAIL: the unit lacks $line"; fail=1; }
done
[ -x "$out/control/postinst" ] || { echo "FAIL: no postinst"; fail=1; }

if [ "$fail" -ne 0 ]; then
    echo "files:"; cat "$out/files"; echo "depends: $(cat "$out/depends")"
    exit 1
fi
echo "ok: $(basename "$deb"): $(wc -l <"$out/files") entries; Depends: $(cat "$out/depends")"
