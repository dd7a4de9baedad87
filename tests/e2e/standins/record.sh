# Sourced by the stand-ins: one line per call in $STANDIN_RECORD, the
# program's name and its arguments separated by tabs.
standin_record() {
    [ -n "$STANDIN_RECORD" ] || return 0
    name=$1; shift
    line=$name
    for a in "$@"; do line="$line	$a"; done
    printf '%s\n' "$line" >> "$STANDIN_RECORD"
}
