#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a while on its corpus.
# Usage: tests/fuzz/run.sh [--seconds N] [--merge] [--coverage] [TARGET...]
#   --seconds N  time per target (default 45; CI's quick run)
#   --merge      afterwards, fold what the run found into the corpora in the tree, minimised
#   --coverage   afterwards, replay the corpora on a coverage build and print llvm-cov's report
#                for the sources the targets exercise
# Fails when a target finds a crash, an assertion, a sanitizer report or a model mismatch; the
# input that did it is left in build/fuzz/artifacts/ and printed. New inputs found by a run go
# to build/fuzz/corpus/TARGET/, the corpora in the tree (tests/fuzz/corpus/TARGET/) are only
# read, except with --merge.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/fuzz

seconds=45
merge=0
coverage=0
targets=()
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) seconds=$2; shift 2 ;;
        --merge) merge=1; shift ;;
        --coverage) coverage=1; shift ;;
        -*) echo "usage: run.sh [--seconds N] [--merge] [--coverage] [TARGET...]" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done
if [ ${#targets[@]} -eq 0 ]; then
    targets=(alsa_device_id_fuzzer alsa_echo_buffer_fuzzer pa_speaker_layout_fuzzer pa_capture_rings_fuzzer)
fi

configure_and_build() {
    local dir=$1; shift
    mkdir -p "$dir"
    if ! CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log"; echo "fuzz: configure failed ($dir)"; exit 1
    fi
    if ! cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}" >"$dir/build.log" 2>&1; then
        grep -E -B2 -A6 'error' "$dir/build.log" | head -60; echo "fuzz: build failed ($dir)"; exit 1
    fi
}

configure_and_build "$build"
mkdir -p "$build/artifacts"

# The fuzzing processes run without a sound server: the pulse targets never connect.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
    seeds=$here/corpus/$target
    work=$build/corpus/$target
    mkdir -p "$seeds" "$work"
    dict=()
    [ -f "$here/$target.dict" ] && dict=(-dict="$here/$target.dict")
    log=$build/$target.log
    echo "== fuzz $target (${seconds} s)"
    "$build/$target" "$work" "$seeds" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1
    rc=$?
    runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    cov=$(grep -E '#[0-9]+.*(DONE|pulse|REDUCE|NEW).*cov:' "$log" | tail -n 1 | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+).*corp: ([0-9]+).*/edges \1, features \2, corpus \3/')
    if [ "$rc" -ne 0 ]; then
        status=1
        grep -E -A40 'ERROR|==ERROR|runtime error|Assertion|step [0-9]+:|deadly signal' "$log" | head -80
        grep -E 'Test unit written to' "$log"
        echo "== $target FAILED (exit $rc), log $log"
    else
        echo "   $target: ${runs:-?} runs, ${cov:-?}"
    fi
done

if [ "$merge" = 1 ] && [ "$status" = 0 ]; then
    for target in "${targets[@]}"; do
        # A smallest set of inputs with the coverage of the tree's and the run's together.
        merged=$build/merged/$target
        rm -rf "$merged" && mkdir -p "$merged"
        if "$build/$target" -set_cover_merge=1 "$merged" "$here/corpus/$target" "$build/corpus/$target" \
                >"$build/$target.merge.log" 2>&1; then
            rm -rf "$here/corpus/$target" && mv "$merged" "$here/corpus/$target"
            echo "   $target: $(ls "$here/corpus/$target" | wc -l) inputs in the tree"
        else
            echo "fuzz: merge failed for $target"; status=1
        fi
    done
fi

if [ "$coverage" = 1 ]; then
    covbuild=$root/build/fuzz-cov
    configure_and_build "$covbuild" -DKIV_FUZZ_COVERAGE=ON
    sources=$root/client/clientlib/sound/backends
    for target in "${targets[@]}"; do
        rm -f "$covbuild/$target".*.profraw
        LLVM_PROFILE_FILE="$covbuild/$target.%p.profraw" "$covbuild/$target" -runs=0 \
            "$here/corpus/$target" "$build/corpus/$target" >"$covbuild/$target.replay.log" 2>&1
        llvm-profdata-14 merge -sparse "$covbuild/$target".*.profraw -o "$covbuild/$target.profdata"
        case $target in
            alsa_device_id_fuzzer) files=("$sources/alsa/device_base.cpp" "$sources/alsa/surround_layout.cpp") ;;
            alsa_echo_buffer_fuzzer) files=("$sources/alsa/echo_buffer.cpp") ;;
            pa_speaker_layout_fuzzer) files=("$sources/pulseaudio/pa_render.cpp") ;;
            pa_capture_rings_fuzzer) files=("$sources/pulseaudio/pa_capture_rings.cpp" "$sources/pulseaudio/pa_echo.cpp") ;;
        esac
        echo "== coverage $target"
        llvm-cov-14 report "$covbuild/$target" -instr-profile="$covbuild/$target.profdata" "${files[@]}" |
            sed -E "s#$sources/##"
        # The functions the target is about, one line each.
        llvm-cov-14 report "$covbuild/$target" -instr-profile="$covbuild/$target.profdata" -show-functions \
            "${files[@]}" | grep -E 'buildSpeakerLayout|reorderChannels|reorderSurround|DeviceBase::DeviceBase|EchoBuffer::|CaptureRings::' |
            awk '{printf "   %-60s regions %s%%  lines %s%%\n", $1, $4, $10}'
    done
fi
exit $status
