#!/bin/sh
# libjpeg-turbo for the Windows build: Debian's source package of the same
# version as this machine's libjpeg62-turbo-dev, so that both platforms
# encode with the same code, cross-built with MinGW-w64 (SIMD with nasm) as
# static libraries. Debian ships no MinGW build of it.
#
#   cross_build_libjpeg_turbo.sh <folder>
#
# Leaves <folder>/include (jpeglib.h, jconfig.h, jmorecfg.h, jerror.h,
# turbojpeg.h), <folder>/lib (libjpeg.a, libturbojpeg.a) and
# <folder>/version. Does nothing when <folder>/version names the wanted
# version and settings already, so a build folder builds it once. Prints
# the time taken.
set -eu
[ $# -eq 1 ] || { echo "usage: cross_build_libjpeg_turbo.sh <folder>" >&2; exit 2; }
tools=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
folder=$(cd "$1" && pwd)

version=$(dpkg-query -W -f='${source:Version}' libjpeg62-turbo-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "cross_build_libjpeg_turbo.sh: libjpeg62-turbo-dev is not installed" >&2; exit 1; }
# The version file names the build settings too, so a folder built with
# other settings is built again.
wanted="$version, no thread-local storage"
if [ "$(cat "$folder/version" 2>/dev/null || true)" = "$wanted" ] &&
   [ -f "$folder/lib/libjpeg.a" ] && [ -f "$folder/lib/libturbojpeg.a" ]; then
  exit 0
fi
for tool in x86_64-w64-mingw32-gcc-posix nasm dpkg-source; do
  command -v "$tool" >/dev/null 2>&1 || { echo "cross_build_libjpeg_turbo.sh: $tool is missing" >&2; exit 1; }
done

start=$(date +%s)
rm -rf "$folder/version" "$folder/include" "$folder/lib" "$folder/fetch" "$folder/build"
tree=$("$tools/fetch_debian_source.sh" libjpeg-turbo "$version" "$folder/fetch" | tail -n 1)
fetched=$(date +%s)

# Only the two static libraries: the tools and tests would double the time.
# Nothing is installed; the prefix only has to be a path CMake accepts.
# HAVE_THREAD_LOCAL=OFF: MinGW's GCC has no native thread-local storage,
# only emulated (a pthread_getspecific behind a spin lock for each read),
# and the SIMD dispatcher reads its CPU flags that way several times for
# every 8x8 block: about a tenth of a 4K encode. Plain statics instead;
# threads that set them up at once all write the same flags. The other
# thread-local is TurboJPEG's error text for calls without a handle (only
# a failed tjInitCompress here).
cmake -S "$tree" -B "$folder/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$folder/unused" \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64 \
  -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc-posix -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres \
  -DCMAKE_ASM_NASM_COMPILER=nasm -DREQUIRE_SIMD=ON -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF -DHAVE_THREAD_LOCAL=OFF >"$folder/configure.log" 2>&1 ||
  { cat "$folder/configure.log" >&2; exit 1; }
cmake --build "$folder/build" --target jpeg-static turbojpeg-static >"$folder/build.log" 2>&1 ||
  { cat "$folder/build.log" >&2; exit 1; }

mkdir -p "$folder/include" "$folder/lib"
cp "$tree/jpeglib.h" "$tree/jmorecfg.h" "$tree/jerror.h" "$tree/turbojpeg.h" "$folder/build/jconfig.h" \
  "$folder/include/"
cp "$folder/build/libjpeg.a" "$folder/build/libturbojpeg.a" "$folder/lib/"
echo "$wanted" >"$folder/version"
echo "libjpeg-turbo $version for Windows: fetched in $((fetched - start)) s, built in $(($(date +%s) - fetched)) s"
