#!/usr/bin/env bash
# Start-up cost of one short run: `velmora generate` without key sources (connect, bind,
# WhoAmI, exit) side by side with `ldapwhoami -Y EXTERNAL` against the same server with
# the same client certificate, both through the same wrapper. Wall time, CPU time and
# peak memory per round, their medians and the ratio. With BASE_BUILD_DIR, that build's
# velmora runs in the same rounds too.
#
#   bench/startup_bench.sh BUILD_DIR [ROUNDS] [BASE_BUILD_DIR]
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [ROUNDS] [BASE_BUILD_DIR]}
rounds=${2:-11}
base_build=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The runs start in their home directory: absolute paths.
velmora=$(realpath -m "$build/src/bin/velmora/velmora")
timer=$(realpath -m "$build/bench/startup_timer")
[ -x "$velmora" ] && [ -x "$timer" ] || { echo "build the targets velmora and startup_timer first" >&2; exit 1; }
base_velmora=
if [ -n "$base_build" ]; then
  base_velmora=$(realpath -m "$base_build/src/bin/velmora/velmora")
  [ -x "$base_velmora" ] || { echo "no velmora in $base_build" >&2; exit 1; }
fi
command -v ldapwhoami >/dev/null || { echo "ldapwhoami (ldap-utils) is needed" >&2; exit 1; }

work=$(mktemp -d /tmp/startup-bench.XXXXXX)
trap '"$here/../tests/server/ldapserver" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

printf 'dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n' \
  >"$work/data.ldif"
"$here/../tests/server/ldapserver" start "$work/server" "$work/data.ldif" >/dev/null
# shellcheck disable=SC1091
. "$work/server/env"

# One configuration for both clients: libldap reads the same .ldaprc (TLS_CACERT, TLS_CERT,
# TLS_KEY) and the same ldap.conf (URI) as velmora, and demands a valid server certificate
# by default.
mkdir -p "$work/home" "$work/etc-ldap"
printf 'TLS_CACERT %s\nTLS_CERT %s\nTLS_KEY %s\n' "$CA_CERT" "$work/server/client.crt" "$work/server/client.key" \
  >"$work/home/.ldaprc"
printf 'URI %s\n' "$LDAPS_URL" >"$work/etc-ldap/ldap.conf"

# Both read /etc/ldap/ldap.conf: give them ours in a private mount namespace, so the wall
# times of both carry the same set-up cost.
# shellcheck source=side_by_side.sh
. "$here/side_by_side.sh"
# wrapped NAME COMMAND...: one run, timed by the start-up timer; output to NAME.out, "wall_ms peak_rss_kb cpu_ms" to stdout.
wrapped() {
  local name=$1 start end status
  shift
  start=$(date +%s%N)
  status=0
  "${ns[@]}" -- /bin/sh -c 'mount --bind "$1/etc-ldap" /etc/ldap && cd "$1/home" && w=$1 n=$2 && shift 2 &&
    exec env -i PATH="$PATH" HOME="$w/home" "$@"' sh "$work" "$name" "$timer" "$work/$name.time" "$@" \
    </dev/null >"$work/$name.out" 2>"$work/$name.err" || status=$?
  end=$(date +%s%N)
  [ "$status" -eq 0 ] || { echo "$name failed ($status): $(cat "$work/$name.out" "$work/$name.err")" >&2; exit 1; }
  read -r m c <"$work/$name.time"
  awk -v a="$start" -v b="$end" -v m="$m" -v c="$c" 'BEGIN { printf "%.1f %s %.1f\n", (b - a) / 1e6, m, c / 1e3 }'
}

generate=(generate --fqdn web.example.org --uid alice --openssh-version 9.2p1)
clients=(velmora ldapwhoami)
[ -z "$base_velmora" ] || clients=(velmora base ldapwhoami)
for c in "${clients[@]}"; do : >"$work/$c.rounds"; done

echo "rounds=$rounds server=$LDAPS_URL"
for round in $(seq 1 "$rounds"); do
  line="round $round:"
  for c in "${clients[@]}"; do
    case $c in
      velmora) figures=$(wrapped velmora "$velmora" "${generate[@]}") ;;
      base) figures=$(wrapped base "$base_velmora" "${generate[@]}") ;;
      ldapwhoami) figures=$(wrapped ldapwhoami ldapwhoami -Y EXTERNAL -Q) ;;
    esac
    # A run without key sources prints nothing; ldapwhoami prints the bound identity.
    case $c in
      ldapwhoami) grep -qx 'dn:cn=web.example.org,ou=devices,dc=example,dc=org' "$work/$c.out" ||
        { echo "ldapwhoami: $(cat "$work/$c.out")" >&2; exit 1; } ;;
      *) [ ! -s "$work/$c.out" ] || { echo "$c printed: $(cat "$work/$c.out")" >&2; exit 1; } ;;
    esac
    echo "$figures" >>"$work/$c.rounds"
    read -r t m p <<<"$figures"
    line="$line $c wall_ms=$t cpu_ms=$p peak_rss_kb=$m |"
  done
  echo "${line% |}"
done

declare -A wall
line="median:"
for c in "${clients[@]}"; do
  wall[$c]=$(med "$c" 1)
  line="$line $c wall_ms=${wall[$c]} cpu_ms=$(med "$c" 3)"
  line="$line peak_rss_kb=$(med "$c" 2) |"
done
echo "${line% |}"
for c in "${clients[@]}"; do
  [ "$c" != ldapwhoami ] || continue
  awk -v c="$c" -v a="${wall[$c]}" -v b="${wall[ldapwhoami]}" \
    'BEGIN { printf "ratio %s/ldapwhoami wall time (medians): %.2f (goal: within 1.5)\n", c, a / b }'
done
