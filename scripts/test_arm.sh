#!/bin/sh
# Cross-builds the collector, gpu_detect, the fake client and the tests for
# 64-bit ARM (arm64) and 32-bit ARM (armhf) against Debian's packages for
# those architectures, and runs the tests under qemu-user: every unit and
# fake-client test of the arm64 build, and the same on armhf but for the long
# ones (the crash-restart torture tests, and the 30-second wait for an answer
# that never comes): they run in full on arm64 and check nothing that 32-bit
# code would do differently. The cross builds have no end-to-end or
# clean-root tests: the aarch64 app version's run by Debian's arm64 client is
# a clean-root test of the native build (root_client_aarch64).
#
# Tests that start the collector or the fake client as processes reach them
# through the kernel's binfmt_misc (scripts/binfmt.sh registers qemu for the
# duration of the run and removes what it added). Prints each part's wall
# time. Needs root when a package or the binfmt_misc handler is missing.
#
# Usage: scripts/test_arm.sh [BUILD_DIR]   (builds in BUILD_DIR-aarch64 and
# BUILD_DIR-armhf, sysroots in BUILD_DIR/sysroot-ARCH)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)

# Left out on armhf (see above).
ARMHF_EXCLUDE='^TortureTest\.|AnswerThatNeverComesTimesOut'

timed() {
  what=$1
  shift
  t0=$(date +%s)
  "$@"
  echo "test_arm: $what: $(( $(date +%s) - t0 )) s"
}

build() {  # ARCH TOOLCHAIN DIR
  cmake -S "$ROOT" -B "$3" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$2" \
    -DCOLLECTOR_SYSROOT="$BUILD/sysroot-$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$3" -j2 --target collector gpu_detect fake_client collector_tests
}

# The tests, run again by this script under binfmt.sh (below). QEMU_LD_PREFIX
# tells each qemu that the kernel starts for a test's child process where the
# target's libraries are.
if [ "${TEST_ARM_STAGE:-}" = tests ]; then
  timed "tests aarch64 (qemu-aarch64)" env QEMU_LD_PREFIX="$BUILD/sysroot-arm64" \
    ctest --test-dir "$BUILD-aarch64" -LE e2e --output-on-failure -j2
  timed "tests armhf (qemu-arm)" env QEMU_LD_PREFIX="$BUILD/sysroot-armhf" \
    ctest --test-dir "$BUILD-armhf" -LE e2e -E "$ARMHF_EXCLUDE" --output-on-failure -j2
  exit 0
fi

start=$(date +%s)
timed "sysroot arm64" "$ROOT/scripts/sysroot.sh" arm64 "$BUILD"
timed "sysroot armhf" "$ROOT/scripts/sysroot.sh" armhf "$BUILD"
timed "build aarch64" build arm64 toolchain-aarch64.cmake "$BUILD-aarch64"
timed "build armhf" build armhf toolchain-armhf.cmake "$BUILD-armhf"
TEST_ARM_STAGE=tests "$ROOT/scripts/binfmt.sh" arm64,armhf -- "$0" "$BUILD"
echo "test_arm: all passed in $(( $(date +%s) - start )) s"
