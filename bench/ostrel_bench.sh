#!/usr/bin/env bash
# ostrel's wall time, CPU time (user + system) and peak memory against the same 1 + D + H searches made by a small
# libldap client on one connection, side by side in one run over a generated directory:
# DEVICES devices with two keys each, every fifth with an sshHostname, every seventh with
# additional ports. Ends with the medians over the rounds.
#
#   bench/ostrel_bench.sh BUILD_DIR [DEVICES] [ROUNDS]
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [DEVICES] [ROUNDS]}
devices=${2:-5000}
rounds=${3:-3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ostrel=$build/src/bin/ostrel/ostrel
reference=$build/bench/ostrel_reference
[ -x "$ostrel" ] && [ -x "$reference" ] || { echo "build the targets ostrel and ostrel_reference first" >&2; exit 1; }

work=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
trap '"$here/../tests/server/ldapserver" stop "$work/server" || true; rm -rf "$work"' EXIT

# Key blobs start with 0xff bytes ("////"), so they are never valid UTF-8 and arrive as binary.
awk -v n="$devices" 'BEGIN {
  b = "dc=example,dc=org"
  printf "dn: %s\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n", b
  printf "dn: ou=devices,%s\nobjectClass: organizationalUnit\nou: devices\n\n", b
  pad = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
  for (i = 1; i <= n; i++) {
    dn = sprintf("cn=host%05d.example.org,ou=devices,%s", i, b)
    printf "dn: %s\nobjectClass: device\nobjectClass: deviceRelations\n", dn
    printf "cn: host%05d.example.org\ncn: host%05d\n", i, i
    printf "ipHostNumber: 10.%d.%d.%d\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256
    if (i % 5 == 0) printf "sshHostname: host%05d.example.org\n", (i % n) + 1
    if (i % 7 == 0) printf "sshPort: 2222\nsshAdditionalPort: 22\nsshAdditionalPort: 30\n"
    printf "\ndn: ou=sshkeys,%s\nobjectClass: organizationalUnit\nou: sshkeys\n\n", dn
    split("ssh-ed25519 ecdsa-sha2-nistp256", types, " ")
    for (k = 1; k <= 2; k++) {
      printf "dn: cn=key%d,ou=sshkeys,%s\nobjectClass: sshPublicKey\ncn: key%d\n", k, dn, k
      printf "sshPublicKeyFingerprint: SHA256:%05d%d\nsshPublicKeySize: 256\n", i, k
      printf "sshPublicKeyType: %s\nsshPublicKeyContent:: ////%05dk%d%s\n\n", types[k], i, k, pad
    }
  }
}' >"$work/data.ldif"

# slapd returns 500 entries at most unless told otherwise.
"$here/../tests/server/ldapserver" start "$work/server" \
  --limits 'dn.exact="cn=web.example.org,ou=devices,dc=example,dc=org" size=unlimited' "$work/data.ldif"
# shellcheck disable=SC1091
. "$work/server/env"
key=$work/server/client.key cert=$work/server/client.crt
mkdir -p "$work/home"
printf 'TLS_CACERT %s\nTLS_CERT %s\nTLS_KEY %s\n' "$CA_CERT" "$cert" "$key" >"$work/home/.ldaprc"
printf 'URI %s\n' "$LDAPS_URL" >"$work/ldap.conf"

# ostrel reads /etc/ldap/ldap.conf: give it ours in a private mount namespace.
userns=()
[ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
run_ostrel() {
  unshare --mount "${userns[@]}" sh -c 'mount --bind "$1" /etc/ldap/ldap.conf && shift && exec "$@"' _ \
    "$work/ldap.conf" env -i HOME="$work/home" PATH="$PATH" /usr/bin/time -f '%e %U %S %M' -o "$work/ostrel.time" \
    "$ostrel" >"$work/ostrel.out"
}
run_reference() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/reference.time" \
    "$reference" "$LDAPS_URL" "$CA_CERT" "$cert" "$key" "$BASE_DN" >"$work/reference.out"
}

echo "devices=$devices keys=$((devices * 2)) with_sshHostname=$((devices / 5)) searches=$((1 + devices + devices / 5))"
: >"$work/rounds"
for round in $(seq 1 "$rounds"); do
  run_ostrel
  run_reference
  read -r ot ou os om <"$work/ostrel.time"
  read -r rt ru rs rm <"$work/reference.time"
  oc=$(awk -v u="$ou" -v s="$os" 'BEGIN { printf "%.2f", u + s }')
  rc=$(awk -v u="$ru" -v s="$rs" 'BEGIN { printf "%.2f", u + s }')
  printf 'round %d: ostrel %ss cpu=%ss (user %s sys %s) peak_rss_kb=%s lines=%s | libldap %ss cpu=%ss (user %s sys %s) peak_rss_kb=%s %s\n' \
    "$round" "$ot" "$oc" "$ou" "$os" "$om" "$(wc -l <"$work/ostrel.out")" "$rt" "$rc" "$ru" "$rs" "$rm" \
    "$(cat "$work/reference.out")"
  awk -v o="$ot" -v r="$rt" -v oc="$oc" -v rc="$rc" \
    'BEGIN { if (r > 0 && rc > 0) printf "  ratio ostrel/libldap: wall time %.2f, CPU time %.2f\n", o / r, oc / rc }'
  echo "$ot $oc $om $rt $rc $rm" >>"$work/rounds"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
col() { awk -v c="$1" '{ print $c }' "$work/rounds" | median; }
awk -v n="$rounds" -v ot="$(col 1)" -v oc="$(col 2)" -v om="$(col 3)" -v rt="$(col 4)" -v rc="$(col 5)" -v rm="$(col 6)" 'BEGIN {
  printf "median of %d rounds: ostrel %.2fs cpu=%.2fs peak_rss_kb=%d | libldap %.2fs cpu=%.2fs peak_rss_kb=%d\n", \
    n, ot, oc, om, rt, rc, rm
  if (rt > 0 && rc > 0) printf "  ratio ostrel/libldap: wall time %.2f, CPU time %.2f\n", ot / rt, oc / rc
}'
