#!/usr/bin/env bash
# ostrel's wall time, CPU time (user + system) and peak memory against the same 1 + D + H searches made by a small
# libldap client on one connection, side by side in one run over a generated directory:
# DEVICES devices with two keys each, every fifth with an sshHostname, every seventh with
# additional ports. Ends with the medians over the rounds.
#
#   bench/ostrel_bench.sh BUILD_DIR [DEVICES] [ROUNDS] [BASE_BUILD_DIR...]
#
# The ostrel of each BASE_BUILD_DIR runs in the same rounds too, so that builds are compared
# side by side on one server.
set -euo pipefail

usage="usage: $0 BUILD_DIR [DEVICES] [ROUNDS] [BASE_BUILD_DIR...]"
build=$(cd "${1:?$usage}" && pwd)
devices=${2:-5000}
rounds=${3:-5}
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
mkdir -p "$work/home" "$work/etc-ldap"
printf 'TLS_CACERT %s\nTLS_CERT %s\nTLS_KEY %s\n' "$CA_CERT" "$cert" "$key" >"$work/home/.ldaprc"
printf 'URI %s\n' "$LDAPS_URL" >"$work/etc-ldap/ldap.conf"

# shellcheck source=side_by_side.sh
. "$here/side_by_side.sh"
add_bases src/bin/ostrel/ostrel "${@:4}"

echo "devices=$devices keys=$((devices * 2)) with_sshHostname=$((devices / 5)) searches=$((1 + devices + devices / 5)) rounds=$rounds"
names=(ostrel)
names+=("${base_names[@]}")
names+=(reference)
start_rounds "${names[@]}"

for round in $(seq 1 "$rounds"); do
  printf 'round %d:' "$round"
  run_checked ostrel "$ostrel"
  run_bases
  run_reference " searches=$((1 + devices + devices / 5)) " "$reference" "$LDAPS_URL" "$CA_CERT" "$cert" "$key" "$BASE_DN"
done
echo "ostrel printed $(wc -l <"$work/expected.out") lines"

report_medians ostrel "${names[@]}"
