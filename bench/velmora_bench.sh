#!/usr/bin/env bash
# velmora generate with OWNERS explicit key owners of two keys each, side by side with the
# same key searches made by a small libldap client on one connection: wall time and peak
# memory of both per round, their medians and the ratio.
#
#   bench/velmora_bench.sh BUILD_DIR [OWNERS] [ROUNDS] [BASE_BUILD_DIR]
#
# With BASE_BUILD_DIR, the velmora of that build runs in the same rounds too, so that two
# builds are compared side by side on one server.
set -euo pipefail

usage="usage: $0 BUILD_DIR [OWNERS] [ROUNDS] [BASE_BUILD_DIR]"
build=$(cd "${1:?$usage}" && pwd)
owners=${2:-2000}
rounds=${3:-3}
base_build=${4:+$(cd "$4" && pwd)}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
velmora=$build/src/bin/velmora/velmora
reference=$build/bench/velmora_reference
[ -x "$velmora" ] && [ -x "$reference" ] || { echo "build the targets velmora and velmora_reference first" >&2; exit 1; }
base_velmora=${base_build:+$base_build/src/bin/velmora/velmora}
[ -z "$base_velmora" ] || [ -x "$base_velmora" ] || { echo "no velmora in $base_build" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora-bench.XXXXXX)
trap '"$here/../tests/server/ldapserver" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# Key blobs start with 0xff bytes ("////"), so they are never valid UTF-8 and arrive as binary;
# each blob is distinct, so no key is dropped as a duplicate.
awk -v n="$owners" 'BEGIN {
  b = "dc=example,dc=org"
  printf "dn: %s\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n", b
  printf "dn: ou=people,%s\nobjectClass: organizationalUnit\nou: people\n\n", b
  pad = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
  split("ssh-ed25519 ecdsa-sha2-nistp256", types, " ")
  for (i = 0; i < n; i++) {
    dn = sprintf("uid=p%05d,ou=people,%s", i, b)
    printf "dn: %s\nobjectClass: inetOrgPerson\nuid: p%05d\ncn: p%05d\nsn: p%05d\n\n", dn, i, i, i
    printf "dn: ou=sshkeys,%s\nobjectClass: organizationalUnit\nou: sshkeys\n\n", dn
    for (k = 1; k <= 2; k++) {
      printf "dn: cn=key%d,ou=sshkeys,%s\nobjectClass: sshPublicKey\ncn: key%d\n", k, dn, k
      printf "sshPublicKeyFingerprint: SHA256:%05d%d\nsshPublicKeySize: 256\n", i, k
      printf "sshPublicKeyType: %s\nsshPublicKeyContent:: ////%05dk%d%s\n\n", types[k], i, k, pad
    }
  }
}' >"$work/data.ldif"

"$here/../tests/server/ldapserver" start "$work/server" "$work/data.ldif" >/dev/null
# shellcheck disable=SC1091
. "$work/server/env"
cert=$work/server/client.crt key=$work/server/client.key
mkdir -p "$work/home" "$work/etc-ldap"
printf 'TLS_CACERT %s\nTLS_CERT %s\nTLS_KEY %s\n' "$CA_CERT" "$cert" "$key" >"$work/home/.ldaprc"
printf 'URI %s\n' "$LDAPS_URL" >"$work/etc-ldap/ldap.conf"

dns=()
key_owner_args=()
for i in $(seq 0 $((owners - 1))); do
  dns+=("$(printf 'uid=p%05d,ou=people,%s' "$i" "$BASE_DN")")
  key_owner_args+=(--key-owner "${dns[-1]}")
done

# velmora reads /etc/ldap/ldap.conf: give it ours in a private mount namespace. The reference
# is started through the same wrapper, so both wall times carry the same set-up cost.
ns=(unshare --mount)
[ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount)
# wrapped NAME COMMAND...: one run; output to NAME.out, "wall_ms peak_rss_kb cpu_ms" to stdout.
wrapped() {
  local name=$1 start end
  shift
  start=$(date +%s%N)
  "${ns[@]}" -- /bin/sh -c 'mount --bind "$1/etc-ldap" /etc/ldap && cd "$1/home" && w=$1 n=$2 && shift 2 &&
    exec env -i PATH="$PATH" HOME="$w/home" /usr/bin/time -f "%M %U %S" -o "$w/$n.time" "$@"' sh "$work" "$name" "$@" \
    </dev/null >"$work/$name.out"
  end=$(date +%s%N)
  read -r m u s <"$work/$name.time"
  awk -v a="$start" -v b="$end" -v m="$m" -v u="$u" -v s="$s" 'BEGIN { printf "%.1f %s %.0f\n", (b - a) / 1e6, m, (u + s) * 1e3 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "owners=$owners keys=$((owners * 2)) searches=$owners rounds=$rounds"
names=(velmora)
[ -z "$base_velmora" ] || names+=(base)
names+=(reference)
for n in "${names[@]}"; do : >"$work/$n.rounds"; done

# run_velmora NAME PROGRAM: one round of velmora; checks its output.
run_velmora() {
  local t m c lines
  read -r t m c < <(wrapped "$1" "$2" generate --fqdn web.example.org --uid alice --openssh-version 9.2p1 \
    "${key_owner_args[@]}")
  lines=$(wc -l <"$work/$1.out")
  [ "$lines" -eq $((owners * 2)) ] || { echo "$1 printed $lines lines, expected $((owners * 2))" >&2; exit 1; }
  echo "$t $m $c" >>"$work/$1.rounds"
  printf ' | %s wall_ms=%s peak_rss_kb=%s cpu_ms=%s' "$1" "$t" "$m" "$c"
}

for round in $(seq 1 "$rounds"); do
  printf 'round %d:' "$round"
  run_velmora velmora "$velmora"
  [ -z "$base_velmora" ] || run_velmora base "$base_velmora"
  read -r rt rp rc < <(wrapped reference "$reference" "$LDAPS_URL" "$CA_CERT" "$cert" "$key" "${dns[@]}")
  grep -q " keys=$((owners * 2)) " "$work/reference.out" || { echo "reference: $(cat "$work/reference.out")" >&2; exit 1; }
  echo "$rt $rp $rc" >>"$work/reference.rounds"
  printf ' | libldap wall_ms=%s peak_rss_kb=%s cpu_ms=%s %s\n' "$rt" "$rp" "$rc" "$(cat "$work/reference.out")"
done

# column N of NAME's rounds, median
med() { cut -d' ' -f"$2" "$work/$1.rounds" | median; }
printf 'median:'
for n in "${names[@]}"; do
  printf ' | %s wall_ms=%s peak_rss_kb=%s cpu_ms=%s' "$n" "$(med "$n" 1)" "$(med "$n" 2)" "$(med "$n" 3)"
done
printf '\n'
awk -v a="$(med velmora 1)" -v b="$(med reference 1)" -v c="$(med velmora 3)" -v d="$(med reference 3)" \
  'BEGIN { printf "ratio velmora/libldap (medians): wall %.2f, cpu %.2f\n", a / b, c / d }'
if [ -n "$base_velmora" ]; then
  awk -v a="$(med velmora 1)" -v b="$(med base 1)" -v c="$(med velmora 3)" -v d="$(med base 3)" \
    -v e="$(med velmora 2)" -v f="$(med base 2)" \
    'BEGIN { printf "ratio velmora/base (medians): wall %.2f, cpu %.2f, peak rss %.2f\n", a / b, c / d, e / f }'
fi
