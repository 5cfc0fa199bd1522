#!/usr/bin/env bash
# The transcripts of the sample host in the README and the documents are
# what it prints: every ```console block that starts with "$ qelhost" is
# run as the session it shows (see readme_lib.sh), with the built qelhost,
# on loopback ports the system picks, and compared line by line with the
# text once tokens, times and the port demo is given are masked on both
# sides.
# usage: readme_transcripts_test.sh QELHOST FILE...
set -euo pipefail
qelhost=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=readme_lib.sh
. "$here/readme_lib.sh"
work=$(mktemp -d /tmp/qelsock-transcripts.XXXXXX)
trap 'rm -rf "$work"' EXIT

run_qelhost() {
  [ "$1" = qelhost ] || { echo "the README's session runs '$1', not qelhost"; exit 127; }
  shift
  exec "$qelhost" "$@"
}

readme_ports "$qelhost" || { echo "transcripts: no free loopback ports"; exit 1; }

failed=0 count=0
for file in "$@"; do
  name=$(basename "$file")
  readme_sessions "$file" qelhost >"$work/sessions"
  blocks=$(cut -f1 "$work/sessions" | sort -un)
  [ -n "$blocks" ] || { echo "transcripts: no qelhost session in $file"; failed=1; }
  for b in $blocks; do
    awk -F'\t' -v b="$b" '$1 == b { sub(/^[^\t]*\t/, ""); print }' "$work/sessions" >"$work/want"
    status=0
    readme_replay run_qelhost <"$work/want" >"$work/got" 2>"$work/why" || status=$?
    if ! diff -u <(readme_mask <"$work/want") <(readme_mask <"$work/got") >"$work/diff" ||
       [ "$status" -ne 0 ]; then
      echo "transcripts: $name, the session '$(head -n 1 "$work/want")' differs (- $name, + now):"
      cat "$work/why" "$work/diff"
      failed=1
    fi
    count=$((count + 1))
  done
done
[ "$failed" -eq 0 ] || exit 1
echo "transcripts: $count sessions in $# files run as shown"
