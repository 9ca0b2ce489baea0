#!/usr/bin/env bash
# Builds and passes every test: the format check, the host build under
# AddressSanitizer and UndefinedBehaviorSanitizer, a compile of the real
# board's back-end, and the board's CPU (ARMv5TE, soft float) under qemu-arm.
# Installs what is missing first.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

jobs=$(nproc)
out="$top/build-test"
mkdir -p "$out"

echo "== format"
files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
if [ -n "$files" ]; then
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

summary=()
# run_ctest DIR NAME [ctest arguments...]
run_ctest() {
  local dir=$1 name=$2
  shift 2
  local log="$dir/ctest-${name// /-}.log"
  set +e
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  summary+=("$name: $(grep -E 'tests passed' "$log" | tail -1)")
  return "$rc"
}

echo "== host build (sanitizers)"
cmake -S . -B "$out/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVANE_WERROR=ON -DKELVANE_SANITIZE=ON >/dev/null
cmake --build "$out/host" -j "$jobs"

echo "== board back-end (compile only)"
cmake -S . -B "$out/board-linux" -G Ninja -DKELVANE_BOARD=linux -DKELVANE_TESTS=OFF \
  -DKELVANE_WERROR=ON >/dev/null
cmake --build "$out/board-linux" -j "$jobs"

echo "== board CPU build (armel)"
cmake -S . -B "$out/armel" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armel.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_WERROR=ON -DKELVANE_BENCHMARKS=OFF >/dev/null
cmake --build "$out/armel" -j "$jobs"

status=0
echo "== host tests"
run_ctest "$out/host" host -LE e2e || status=1
# The flights come after, on a quiet machine: a saturated host delays even a
# pseudo-terminal's delivery past the sensor frame's 20 ms read budget.
echo "== end-to-end tests"
run_ctest "$out/host" end-to-end -L e2e || status=1
echo "== board CPU tests (qemu-arm)"
run_ctest "$out/armel" armel || status=1

printf '%s\n' "${summary[@]}"
exit "$status"
