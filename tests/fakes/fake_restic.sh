#!/bin/sh
# A restic stand-in for the cases the real restic cannot be made to show. Each repository
# URL names a folder of $FAKE_RESTIC_DIR. The stand-in records each call there (arguments one
# per line, the RESTIC_*/AWS_* environment, its process id, its CPU and I/O priority as
# call-N.priority: nice value, then ionice's words) and plays the files found there:
# "stderr" and "stdout" are written out, "then" is sourced (to wait, or to kill itself),
# "exit" holds the exit status of the backup and "unlock_exit" that of the unlock.
if [ "$1" = -r ]; then url=$2; else url=$3; fi
dir="${FAKE_RESTIC_DIR:?FAKE_RESTIC_DIR is not set}/$url"
mkdir -p "$dir"
n=0
while [ -e "$dir/call-$n.args" ]; do n=$((n + 1)); done
# call-N.args and then call-N.pid come last, each whole (written beside and renamed): a test
# that waits for either finds the call's records before it complete, also when it stops the
# service at once.
env | grep -E '^(RESTIC_|AWS_)' | sort > "$dir/call-$n.env"
{ cut -d' ' -f19 /proc/$$/stat; ionice -p $$; } > "$dir/call-$n.priority" 2>&1
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/.call-$n.args"
mv "$dir/.call-$n.args" "$dir/call-$n.args"
echo $$ > "$dir/.call-$n.pid"
mv "$dir/.call-$n.pid" "$dir/call-$n.pid"
if [ "$3" = unlock ]; then
  exit "$(cat "$dir/unlock_exit" 2>/dev/null || echo 0)"
fi
[ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
[ -f "$dir/stdout" ] && cat "$dir/stdout"
[ -f "$dir/then" ] && . "$dir/then"
exit "$(cat "$dir/exit" 2>/dev/null || echo 0)"
