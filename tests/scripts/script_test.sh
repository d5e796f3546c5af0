#!/usr/bin/env bash
# One check of the scripts the README names, in a short form (seconds of input, one round):
# each case runs a script as a user would and checks what it printed and made. ctest runs every
# case as a test of its own (tests/scripts/CMakeLists.txt); exit status 77 is a skip.
#
#   tests/scripts/script_test.sh CASE      (CASE: see the functions below; --list lists them)
#
# Environment: M4A_BUILD (the build folder under test), M4A_WINEPREFIX as for the scripts.
set -euo pipefail
tests_dir="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$tests_dir/../.." && pwd)"
build="$(realpath -m "${M4A_BUILD:-$root/build}")"
export M4A_BUILD="$build"
scripts="$root/scripts"

fail() { echo "script_test: $*" >&2; exit 1; }
skip() { echo "script_test: skipped: $*"; exit 77; }
# The last line of `$1` (a file) must match the extended regular expression `$2`.
last_line_is() {
    local line
    line="$(tail -n 1 "$1")"
    [[ "$line" =~ $2 ]] || fail "last line \"$line\" is not /$2/"
}
# `$@` exits with status 2 and puts its usage (the header, with its call line) on stderr.
refused() {
    local status=0
    "$@" >"$work/refused.out" 2>"$work/refused.err" || status=$?
    [ "$status" -eq 2 ] || fail "$* exited $status, not 2"
    grep -q "scripts/" "$work/refused.err" || fail "$*: no usage on stderr"
}
# The tests' Wine prefix, as scripts/wine-env.sh picks it.
tests_prefix() { echo "${M4A_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin/wine}"; }
# `$1 --help` exits 0 and prints its header, which names the script's call.
helps() {
    bash "$1" --help >"$work/help.out" || fail "$1 --help failed"
    grep -q "scripts/$(basename "$1")" "$work/help.out" || fail "$1 --help: no call line"
    if grep -q '^#' "$work/help.out"; then fail "$1 --help prints the comment marks"; fi
}

case_encode_synthesised() {
    bash "$scripts/encode.sh" >"$work/out" 2>"$work/err" || { cat "$work/err"; fail "encode.sh"; }
    [ "$(head -n 1 "$work/out")" = "$build/encode/example.m4a" ] || fail "$(cat "$work/out")"
    last_line_is "$work/out" '^  AAC LC, 2 channel\(s\), 44100 Hz, 10\.000 s, 12[0-9] kbit/s$'
    [ -s "$build/encode/example.wav" ] || fail "no synthesised input"
}

case_encode_given() {
    ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=2:sample_rate=22050 -ac 1 \
        "$work/in.wav"
    bash "$scripts/encode.sh" --bitrate 64 "$work/in.wav" "$work/out.m4a" >"$work/out" \
        2>"$work/err" || { cat "$work/err"; fail "encode.sh"; }
    [ "$(head -n 1 "$work/out")" = "$work/out.m4a" ] || fail "$(cat "$work/out")"
    last_line_is "$work/out" '^  AAC LC, 1 channel\(s\), 22050 Hz, 2\.000 s, 6[0-9] kbit/s$'
    helps "$scripts/encode.sh"
    refused bash "$scripts/encode.sh" --loud
    refused bash "$scripts/encode.sh" a.wav b.m4a c.m4a
}

case_test_sh() {
    helps "$scripts/test.sh"
    # The README's listing of every test: builds, starts Wine's server, ctest -N. Under the
    # build folder's lock, which its own build step then does not take again: the other cases'
    # builds regenerate the test lists ctest reads here.
    M4A_BUILD_LOCKED=1 flock -o "$build/.build.lock" bash "$scripts/test.sh" -N >"$work/out" 2>&1 ||
        { tail "$work/out"; fail "test.sh -N"; }
    grep -Eq '^Total Tests: [1-9][0-9]*$' "$work/out" || fail "test.sh -N: $(tail -n 3 "$work/out")"
    grep -q "script\.test_sh" "$work/out" || fail "test.sh -N does not list this test"
}

case_build_and_setup() {
    helps "$scripts/build.sh"
    helps "$scripts/setup.sh"
    refused bash "$scripts/setup.sh" extra
    bash "$scripts/setup.sh" || fail "setup.sh"
    bash "$scripts/build.sh" --log "$work/build.log" m4a-encode ||
        fail "build.sh: $(tail "$work/build.log")"
    [ -f "$build/dist/m4a-encode.exe" ] || fail "no m4a-encode.exe"
}

# The library build scripts (and debian-source-build.sh, which they source): their cached prefix
# (printed last, as the README takes it) holds the library and its licence; --help; a wrong call.
case_library_scripts() {
    local script lib licence prefix
    for script in build-fdk-aac.sh:lib/libfdk-aac.a:NOTICE \
                  build-flac.sh:lib/libFLAC.a:COPYING.Xiph \
                  build-taglib.sh:lib/libtag.a:COPYING.MPL; do
        IFS=: read -r script lib licence <<<"$script"
        helps "$scripts/$script"
        refused bash "$scripts/$script" extra
        prefix="$(bash "$scripts/$script" 2>"$work/$script.err" | tail -n 1)" ||
            { cat "$work/$script.err"; fail "$script"; }
        [ -f "$prefix/$lib" ] && [ -f "$prefix/$licence" ] && [ -s "$prefix/source-version.txt" ] ||
            fail "$script: prefix \"$prefix\" lacks $lib, $licence or source-version.txt"
    done
}

case_wine_scripts() {
    local status=0
    bash "$scripts/wine-env.sh" --help >"$work/help.out" || fail "wine-env.sh --help"
    grep -q "source scripts/wine-env.sh" "$work/help.out" ||
        fail "wine-env.sh --help: $(cat "$work/help.out")"
    bash "$scripts/wine-env.sh" >/dev/null 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "wine-env.sh run without --help exited $status, not 2"
    [ "$(source "$scripts/wine-env.sh" && echo "$WINEPREFIX")" = "$(tests_prefix)" ] ||
        fail "wine-env.sh: WINEPREFIX"
    helps "$scripts/wine-run.sh"
    refused bash "$scripts/wine-run.sh"
    status=0
    bash "$scripts/wine-run.sh" cmd /c exit 3 </dev/null >/dev/null 2>&1 || status=$?
    [ "$status" -eq 3 ] || fail "wine-run.sh cmd /c exit 3 exited $status"
    # As the README runs the program and one test program.
    [ "$(bash "$scripts/wine-run.sh" "$build/dist/m4a-encode.exe" -V </dev/null | tr -d '\r')" = \
      "m4a-encode $(sed -n 's/.*project(m4a_plugin VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")" ] ||
        fail "wine-run.sh m4a-encode.exe -V"
    bash "$scripts/wine-run.sh" "$build/m4a_encode/tests/wav_reader_test.exe" \
        --gtest_filter='WavReader.*' </dev/null >"$work/gtest.out" 2>&1 ||
        { tail "$work/gtest.out"; fail "wav_reader_test.exe"; }
    grep -q '^\[  PASSED  \] [1-9]' "$work/gtest.out" ||
        fail "wav_reader_test.exe: $(tail -n 3 "$work/gtest.out")"
    helps "$scripts/wine-warm-up.sh"
    refused bash "$scripts/wine-warm-up.sh" extra
    bash "$scripts/wine-warm-up.sh" || fail "wine-warm-up.sh"
}

# The pictures, into a folder of the test's own, compared in size with the README's.
case_render_dialog() {
    command -v Xvfb >/dev/null || skip "no Xvfb (scripts/setup.sh installs it)"
    helps "$scripts/render-dialog.sh"
    refused bash "$scripts/render-dialog.sh" a b
    # A picture prefix of its own beside the tests' prefix, never the tests' prefix itself.
    export M4A_PICTURE_PREFIX="${M4A_PICTURE_PREFIX:-$(tests_prefix)-pictures}"
    bash "$scripts/render-dialog.sh" "$work/pictures" >"$work/out" 2>&1 ||
        { cat "$work/out"; fail "render-dialog.sh"; }
    local picture size docs
    for picture in dialog.png dialog-open.png dialog-profile.png; do
        size="$(identify -format '%m %wx%h' "$work/pictures/$picture")" || fail "$picture"
        docs="$(identify -format '%m %wx%h' "$root/docs/$picture")"
        [ "$size" = "$docs" ] || fail "$picture: $size, docs/$picture: $docs"
    done
}

case_bench_encode() {
    helps "$scripts/bench-encode.sh"
    refused bash "$scripts/bench-encode.sh" --rounds 3
    # The README's mono form: five rounds (the least) of a second of audio, in the folder a
    # fresh build folder would have (the script keeps its input and files there).
    rm -rf "$build/bench/1ch-22050-64k-1s"
    bash "$scripts/bench-encode.sh" --channels 1 --rate 22050 --bitrate 64 --seconds 1 --rounds 5 \
        >"$work/out" 2>&1 || { tail "$work/out"; fail "bench-encode.sh"; }
    last_line_is "$work/out" \
        '^plug-in \+ MP4 module: -?[0-9.]+ % of the encoder \(median of 5 rounds\)$'
    [ "$(grep -c '^round [1-5]: chain ' "$work/out")" -eq 5 ] || fail "not five rounds"
}

case_bench_jobs() {
    helps "$scripts/bench-jobs.sh"
    refused bash "$scripts/bench-jobs.sh" --jobs 65
    rm -rf "$build/bench/jobs-2x2s"
    bash "$scripts/bench-jobs.sh" --files 2 --seconds 2 --jobs 2 --rounds 1 >"$work/out" 2>&1 ||
        { tail "$work/out"; fail "bench-jobs.sh"; }
    last_line_is "$work/out" \
        '^jobs 2 vs 1: throughput [0-9.]+x \(median of 1 rounds; [0-9.]+ \.\. [0-9.]+\)$'
}

case_bench_mp4() {
    helps "$scripts/bench-mp4.sh"
    refused bash "$scripts/bench-mp4.sh" --seconds x
    bash "$scripts/bench-mp4.sh" --seconds 10 >"$work/out" 2>&1 ||
        { tail "$work/out"; fail "bench-mp4.sh"; }
    grep -q '^frames=430 ' "$work/out" || fail "not 10 s of frames: $(head -n 1 "$work/out")"
    grep -Eq '^ratios: module/raw=[0-9.]+  ffmpeg/module=[0-9.]+$' "$work/out" || fail "no ratios"
    last_line_is "$work/out" '^memory: [0-9.]+ bytes per frame beyond the fixed amount$'
}

# Two trees of one small suite (a Wine program's start), one round each way.
case_bench_tests() {
    helps "$scripts/bench-tests.sh"
    refused bash "$scripts/bench-tests.sh"
    local tree
    for tree in old new; do
        mkdir -p "$work/$tree/build"
        ln -sfn "$scripts" "$work/$tree/scripts"
        printf 'add_test(wine_start "%s" cmd /c exit)\n' "$scripts/wine-run.sh" \
            >"$work/$tree/build/CTestTestfile.cmake"
    done
    bash "$scripts/bench-tests.sh" --rounds 1 -j 2 "$work/old" "$work/new" >"$work/out" 2>&1 ||
        { tail "$work/out"; fail "bench-tests.sh"; }
    grep -Eq '^round 1: old +[0-9.]+ s  new +[0-9.]+ s  new/old [0-9.]+' "$work/out" ||
        fail "no round"
    last_line_is "$work/out" '^median new/old over 1 rounds: [0-9.]+$'
}

[ $# -eq 1 ] || { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0" >&2; exit 2; }
if [ "$1" = --list ]; then
    declare -F | sed -n 's/^declare -f case_//p'
    exit 0
fi
declare -F "case_$1" >/dev/null || { echo "script_test: no case $1" >&2; exit 2; }
work="$build/test-work/script.$1"
rm -rf "$work"
mkdir -p "$work"
"case_$1"
echo "script_test: $1 passed"
