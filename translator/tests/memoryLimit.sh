#!/usr/bin/env bash
# The manager stand-in under address-space limits, with a payload far past
# the translator's bound and one just below it: the first ends as a status
# (-52005), the second as a report, and the manager exits by itself each time.
# Usage: memoryLimit.sh MANAGER LIBRARY
set -u
manager="$1"
library="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

# A payload whose one annotation has a value of $1 bytes.
payload() {
  printf '{"error_constant":"x","translator":"vekator_zusarn","translator_info":{"ordered_data":'
  printf '[{"type":"usage","usage":"kUsageTypeTaskName","value":"'
  head -c "$1" /dev/zero | tr '\0' x
  printf '","value_type":"string"}]}}'
}
payload 100000000 >"$dir/large.json"
payload 16000000 >"$dir/bound.json"

failed=0
for limit in 600000 800000 1000000; do
  for kind in large bound; do
    (ulimit -v "$limit" && exec "$manager" --library "$library" --payload-file "$dir/$kind.json" \
      -89200) >"$dir/out" 2>&1
    rc=$?
    case "$kind:$rc" in
      large:1) grep -q '^getDynamicDesc failed: -52005 ' "$dir/out" && continue ;;
      bound:0) grep -q '^dynamic report: {' "$dir/out" && continue ;;
    esac
    echo "under ${limit} KiB, the $kind payload: exit $rc"
    head -c 2000 "$dir/out"
    echo
    failed=1
  done
done
exit "$failed"
