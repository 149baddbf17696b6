# Sorts the records of a memcheck log into those attributable to the plug-in and the rest.
# A leak is the plug-in's when the plug-in itself allocated the block (the first frame past the
# allocator is its code); a leak allocated inside a library for its own caches is not, even
# when the plug-in's call led there. An error is the plug-in's when any frame is in it.
# Usage: awk -v plugin=NAME.so -f attribute.awk LOG_WITHOUT_PID_PREFIXES
BEGIN { RS = ""; FS = "\n"; bad = 0; other = 0 }
/(definitely|indirectly|possibly) lost in|Invalid (read|write|free)|uninitialised|Mismatched free|overlap|Conditional jump/ {
    leak = $0 ~ /lost in loss record/
    mine = 0
    if (leak) {
        # The allocation site: the first frame that is not an allocator.
        for (i = 2; i <= NF; i++) {
            if ($i !~ /^ *(at|by) 0x/) continue
            if ($i ~ /: (malloc|calloc|realloc|memalign|posix_memalign|strdup|strndup|operator new|operator new\[\]|aligned_alloc) /) continue
            mine = index($i, plugin) || $i ~ /clientlib\/sound\/backends|\((alsa_|pa_|pa_impl|device_|render_|capture_|echo_|surround_)[a-z_]*\.(cpp|h):/
            break
        }
    } else {
        mine = index($0, plugin) > 0 || $0 ~ /clientlib\/sound\/backends/
    }
    if (mine) { print "== attributable to the plug-in:\n" $0 "\n"; bad++ } else other++
}
END { printf "memcheck: %d record(s) attributable to %s, %d inside the libraries\n", bad, plugin, other; exit bad ? 1 : 0 }
