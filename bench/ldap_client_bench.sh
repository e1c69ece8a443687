#!/usr/bin/env bash
# Our LDAP client against OpenLDAP's C library, side by side in one run against a
# generated directory: N base-object searches on one connection and one one-level
# search returning ENTRIES entries. Prints each run's figures, its CPU time (user + system)
# and peak memory, and the ratios.
#
#   bench/ldap_client_bench.sh BUILD_DIR [N] [ENTRIES]
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [N] [ENTRIES]}
n=${2:-10000}
entries=${3:-10000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ours=$build/bench/ldap_client_bench
reference=$build/bench/ldap_client_reference
[ -x "$ours" ] && [ -x "$reference" ] || { echo "build the targets ldap_client_bench and ldap_client_reference first" >&2; exit 1; }

work=$(mktemp -d /tmp/ldap-client-bench.XXXXXX)
trap '"$here/../tests/server/ldapserver" stop "$work/server" || true; rm -rf "$work"' EXIT

# About 15 attributes per entry, like the device entries the programs read.
{
  printf 'dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n'
  printf 'dn: ou=devices,dc=example,dc=org\nobjectClass: organizationalUnit\nou: devices\n\n'
  for i in $(seq 1 "$entries"); do
    printf 'dn: cn=host%05d.example.org,ou=devices,dc=example,dc=org\n' "$i"
    printf 'objectClass: device\nobjectClass: ipHost\nobjectClass: deviceRelations\nobjectClass: sshServer\n'
    printf 'cn: host%05d.example.org\ncn: host%05d\n' "$i" "$i"
    printf 'ipHostNumber: 10.%d.%d.%d\n' $((i / 65536 % 256)) $((i / 256 % 256)) $((i % 256))
    printf 'sshHostname: host%05d.example.org\nsshPort: 22\nsshAdditionalPort: 2222\n' "$i"
    printf 'sshUser: admin\nsshAlias: h%05d\nsshForwardAgent: FALSE\n' "$i"
    printf 'sshProxyCommand: ssh -W %%h:%%p jump.example.org\n'
    printf 'owner: cn=owner,ou=people,dc=example,dc=org\ndescription: generated device %d\n\n' "$i"
  done
} >"$work/data.ldif"

# slapd returns 500 entries at most unless told otherwise.
"$here/../tests/server/ldapserver" start "$work/server" \
  --limits 'dn.exact="cn=web.example.org,ou=devices,dc=example,dc=org" size=unlimited' "$work/data.ldif"
# shellcheck disable=SC1091
. "$work/server/env"
args=("$LDAPS_URL" "$CA_CERT" "$work/server/client.crt" "$work/server/client.key" "ou=devices,$BASE_DN" "$n")

run() {
  local name=$1
  shift
  /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out"
  local rss cpu
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/$name.time")
  cpu=$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {printf "user_s=%.2f sys_s=%.2f cpu_s=%.2f", u, s, u + s}' \
    "$work/$name.time")
  echo "$cpu" >"$work/$name.cpu"
  printf '%-10s %s %s peak_rss_kb=%s\n' "$name" "$(cat "$work/$name.out")" "$cpu" "$rss"
}

run ours "$ours" "${args[@]}"
run libldap "$reference" "${args[@]}"

field() { sed -n "s/.*$3=\([0-9.]*\).*/\1/p" "$work/$1.$2"; }
awk -v ob="$(field ours out base_total_ms)" -v rb="$(field libldap out base_total_ms)" \
    -v oo="$(field ours out one_level_ms)" -v ro="$(field libldap out one_level_ms)" \
    -v oc="$(field ours cpu cpu_s)" -v rc="$(field libldap cpu cpu_s)" \
    'BEGIN { printf "ratio ours/libldap: base searches %.2f, one-level search %.2f, CPU time of the whole run %.2f\n",
             ob / rb, oo / ro, (rc > 0 ? oc / rc : 0) }'
