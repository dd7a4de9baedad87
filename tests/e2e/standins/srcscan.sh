#!/bin/sh
# Stands in for the search script: srcscan.sh MOUNTDIR RESULTFILE lists,
# one a line, the directories under MOUNTDIR (relative to it) that hold
# *.cab files.
. "${STANDIN_LIB:-/usr/lib/kelvo}/standin-record.sh"
standin_record srcscan.sh "$@"
[ $# -eq 2 ] || exit 2
find -L "$1/" -name '*.cab' -type f | sed -e "s|^$1//*||" -e 's|/[^/]*$||' | sort -u > "$2" || exit 3
exit 0
