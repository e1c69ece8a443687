#!/usr/bin/env bash
# velmora's key-owner walk over a deep and wide owner graph, side by side with the same
# searches made by OpenLDAP's C library: a device with PROJECTS related projects of MEMBERS
# members each (drawn from PEOPLE people), every project a client of one of a few shared
# organizations. Per round and as medians: wall time, CPU time and peak memory of both,
# and their ratio.
#
#   bench/velmora_walk_bench.sh BUILD_DIR [PROJECTS] [MEMBERS] [PEOPLE] [ROUNDS] [BASE_BUILD_DIR...]
#
# The velmora of each BASE_BUILD_DIR runs in the same rounds too, so that builds are compared
# side by side on one server.
set -euo pipefail

usage="usage: $0 BUILD_DIR [PROJECTS] [MEMBERS] [PEOPLE] [ROUNDS] [BASE_BUILD_DIR...]"
build=$(cd "${1:?$usage}" && pwd)
projects=${2:-50}
members=${3:-40}
people=${4:-1000}
rounds=${5:-5}
organizations=5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
velmora=$build/src/bin/velmora/velmora
reference=$build/bench/velmora_walk_reference
[ -x "$velmora" ] && [ -x "$reference" ] || { echo "build the targets velmora and velmora_walk_reference first" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora-walk-bench.XXXXXX)
trap '"$here/../tests/server/ldapserver" stop "$work/server" || true; rm -rf "$work"' EXIT

base=dc=example,dc=org
# One key, stored below every owner: the DNs in the comments keep the lines apart.
sshkeys() {
  printf 'dn: ou=sshkeys,%s\nobjectClass: organizationalUnit\nou: sshkeys\n\n' "$1"
  printf 'dn: cn=k,ou=sshkeys,%s\nobjectClass: sshPublicKey\ncn: k\n' "$1"
  printf 'sshPublicKeyFingerprint: {{sshkey:ed25519:k:fingerprint}}\nsshPublicKeySize: {{sshkey:ed25519:k:size}}\n'
  printf 'sshPublicKeyType: {{sshkey:ed25519:k:type}}\nsshPublicKeyContent:: {{sshkey:ed25519:k:content}}\n\n'
}
{
  printf 'dn: %s\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n' "$base"
  for ou in devices people projects organizations; do
    printf 'dn: ou=%s,%s\nobjectClass: organizationalUnit\nou: %s\n\n' "$ou" "$base" "$ou"
  done
  for i in $(seq 0 $((people - 1))); do
    printf 'dn: uid=p%d,ou=people,%s\nobjectClass: inetOrgPerson\nuid: p%d\ncn: p%d\nsn: p%d\n\n' "$i" "$base" "$i" "$i" "$i"
    sshkeys "uid=p$i,ou=people,$base"
  done
  for o in $(seq 0 $((organizations - 1))); do
    printf 'dn: o=org%d,ou=organizations,%s\nobjectClass: organization\nobjectClass: organizationRelations\no: org%d\n' "$o" "$base" "$o"
    printf 'owner: uid=p%d,ou=people,%s\n' "$o" "$base"
    printf 'systemAdministrator: uid=p%d,ou=people,%s\nsystemAdministrator: uid=p%d,ou=people,%s\n\n' \
      $((o + 10)) "$base" $((o + 20)) "$base"
    sshkeys "o=org$o,ou=organizations,$base"
  done
  for j in $(seq 0 $((projects - 1))); do
    printf 'dn: cn=proj%d,ou=projects,%s\nobjectClass: project\ncn: proj%d\n' "$j" "$base" "$j"
    printf 'leader: uid=p%d,ou=people,%s\n' $((j * 7 % people)) "$base"
    for m in $(seq 0 $((members - 1))); do
      printf 'member: uid=p%d,ou=people,%s\n' $(((j * 17 + m * 13) % people)) "$base"
    done
    printf 'client: o=org%d,ou=organizations,%s\n\n' $((j % organizations)) "$base"
    sshkeys "cn=proj$j,ou=projects,$base"
  done
  printf 'dn: cn=bench.example.org,ou=devices,%s\nobjectClass: device\nobjectClass: deviceRelations\ncn: bench.example.org\n' "$base"
  printf 'owner: o=org0,ou=organizations,%s\n' "$base"
  for j in $(seq 0 $((projects - 1))); do printf 'relatedToProject: cn=proj%d,ou=projects,%s\n' "$j" "$base"; done
  printf 'systemAdministrator: uid=p1,ou=people,%s\n\n' "$base"
} >"$work/data.ldif"

"$here/../tests/server/ldapserver" start "$work/server" "$work/data.ldif"
# shellcheck disable=SC1091
. "$work/server/env"

mkdir -p "$work/home" "$work/etc-ldap"
printf 'TLS_CACERT %s\nTLS_CERT %s\nTLS_KEY %s\n' "$CA_CERT" "$work/server/client.crt" "$work/server/client.key" \
  >"$work/home/.ldaprc"
printf 'URI %s\n' "$LDAPS_URL" >"$work/etc-ldap/ldap.conf"

# shellcheck source=side_by_side.sh
. "$here/side_by_side.sh"
add_bases src/bin/velmora/velmora "${@:6}"

echo "projects=$projects members=$members people=$people rounds=$rounds"
names=(velmora)
names+=("${base_names[@]}")
names+=(reference)
start_rounds "${names[@]}"
velmora_args=(generate --fqdn bench.example.org --uid nobody --openssh-version 9.2p1 --include-host-standard-keys)

for round in $(seq 1 "$rounds"); do
  printf 'round %d:' "$round"
  run_checked velmora "$velmora" "${velmora_args[@]}"
  run_bases "${velmora_args[@]}"
  run_reference " searches=" "$reference" "$LDAPS_URL" "$CA_CERT" "$work/server/client.crt" "$work/server/client.key" \
    "cn=bench.example.org,ou=devices,$base"
done
echo "velmora printed $(wc -l <"$work/expected.out") lines"

report_medians velmora "${names[@]}"
