#!/usr/bin/env bash
# velmora generate with OWNERS explicit key owners of two keys each, side by side with the
# same key searches made by a small libldap client on one connection: wall time, CPU time
# and peak memory of both per round, their medians and the ratios.
#
#   bench/velmora_bench.sh BUILD_DIR [OWNERS] [ROUNDS] [BASE_BUILD_DIR...]
#
# The velmora of each BASE_BUILD_DIR runs in the same rounds too, so that builds are compared
# side by side on one server.
set -euo pipefail

usage="usage: $0 BUILD_DIR [OWNERS] [ROUNDS] [BASE_BUILD_DIR...]"
build=$(cd "${1:?$usage}" && pwd)
owners=${2:-2000}
rounds=${3:-5}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
velmora=$build/src/bin/velmora/velmora
reference=$build/bench/velmora_reference
[ -x "$velmora" ] && [ -x "$reference" ] || { echo "build the targets velmora and velmora_reference first" >&2; exit 1; }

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

# shellcheck source=side_by_side.sh
. "$here/side_by_side.sh"
add_bases src/bin/velmora/velmora "${@:4}"

echo "owners=$owners keys=$((owners * 2)) searches=$owners rounds=$rounds"
names=(velmora)
names+=("${base_names[@]}")
names+=(reference)
start_rounds "${names[@]}"
velmora_args=(generate --fqdn web.example.org --uid alice --openssh-version 9.2p1 "${key_owner_args[@]}")

for round in $(seq 1 "$rounds"); do
  printf 'round %d:' "$round"
  run_checked velmora "$velmora" "${velmora_args[@]}"
  run_bases "${velmora_args[@]}"
  run_reference " keys=$((owners * 2)) " "$reference" "$LDAPS_URL" "$CA_CERT" "$cert" "$key" "${dns[@]}"
done
lines=$(wc -l <"$work/expected.out")
[ "$lines" -eq $((owners * 2)) ] || { echo "velmora printed $lines lines, expected $((owners * 2))" >&2; exit 1; }

report_medians velmora "${names[@]}"
