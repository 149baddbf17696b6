#!/bin/sh
# The plug-in exports exactly the fifteen functions of the interface, and no other symbol.
set -eu
# check_exports.sh PLUGIN NAME...: the names are those of the header's export list.
lib=$1; shift
[ $# -eq 15 ] || { echo "check_exports.sh: expected the fifteen export names, got $#"; exit 2; }
expected=$(printf '%s\n' "$@" | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^$' | sort -u)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols of $lib differ from the interface:"
    printf '%s\n' "$expected" > /tmp/kiv-exports-expected.$$
    printf '%s\n' "$actual" | diff /tmp/kiv-exports-expected.$$ - || true
    rm -f /tmp/kiv-exports-expected.$$
    exit 1
fi
# Every export is a function in the text section.
bad=$(nm -D --defined-only "$lib" | awk '$2 != "T" {print}')
if [ -n "$bad" ]; then
    echo "exports that are not functions: $bad"
    exit 1
fi
echo "$lib: the fifteen exports, nothing else"
