#!/bin/bash
# The maintainer scripts' command lines: --help prints the usage and exits 0; an unknown option
# or a missing value is refused with exit 2 before anything is set up or built (no line of
# scripts/setup, no cmake run).
#   options_test.sh SOURCE_DIR
set -u
root=$1
failures=0
check() {  # check EXPECTED_EXIT EXPECTED_TEXT COMMAND...
    local want=$1 text=$2; shift 2
    local out rc
    out=$("$@" 2>&1 </dev/null); rc=$?
    if [ "$rc" != "$want" ] || ! grep -qF -- "$text" <<<"$out" || grep -qE '^(setup:|== configure)' <<<"$out"; then
        echo "FAIL: $* -> exit $rc (want $want, text '$text'):"; echo "$out" | head -20
        failures=$((failures + 1))
    fi
}
check 0 "Usage: scripts/test" "$root/scripts/test" --help
check 2 "unknown option '--quik'" "$root/scripts/test" --quik
check 2 "unknown option '--frobnicate'" "$root/scripts/test" --quick -R x --frobnicate
check 2 "-R needs a value" "$root/scripts/test" --quick -R
check 0 "Usage: scripts/package" "$root/scripts/package" --help
check 2 "unknown option --bogus" "$root/scripts/package" --bogus
check 0 "--update-report" "$root/bench/run" --help
check 2 "unknown option --bogus" "$root/bench/run" --bogus
[ $failures = 0 ] && echo "options_test: all command lines behave"
exit $((failures > 0))
