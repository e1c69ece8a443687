#!/usr/bin/env bash
# tarvish over ENTRIES sshServer entries against `ldapsearch -LLL` of the same one-level
# search, side by side in one run: wall time of each, the ratio, and peak memory.
#
#   bench/tarvish_bench.sh BUILD_DIR [ENTRIES] [ROUNDS]
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [ENTRIES] [ROUNDS]}
entries=${2:-10000}
rounds=${3:-5}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tarvish=$build/src/bin/tarvish/tarvish
[ -x "$tarvish" ] || { echo "build the target tarvish first" >&2; exit 1; }

work=$(mktemp -d /tmp/tarvish-bench.XXXXXX)
trap '"$here/../tests/server/ldapserver" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# Devices with most of the settings tarvish reads, in an order that the sort must change.
{
  printf 'dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n'
  printf 'dn: ou=devices,dc=example,dc=org\nobjectClass: organizationalUnit\nou: devices\n\n'
  for i in $(seq "$entries" -1 1); do
    printf 'dn: cn=host%05d.example.org,ou=devices,dc=example,dc=org\n' "$i"
    printf 'objectClass: device\nobjectClass: deviceRelations\nobjectClass: sshServer\n'
    printf 'cn: host%05d.example.org\nsshAlias: h%05d\nsshAlias: h%05d.internal\n' "$i" "$i" "$i"
    printf 'sshHostname: 10.%d.%d.%d\nsshPort: 22\nsshUser: {{uid}}\n' $((i / 65536 % 256)) $((i / 256 % 256)) $((i % 256))
    printf 'sshProxyCommand: ssh -W %%h:%%p jump.example.org\nsshForwardAgent: FALSE\n'
    printf 'sshLocalForward: 8080 localhost:80\nsshKexAlgorithms: +sntrup761x25519-sha512@openssh.com\n'
    printf 'sshPubkeyAcceptedAlgorithms: ssh-ed25519,rsa-sha2-512\nsshCiphers: aes256-gcm@openssh.com\n'
    printf 'relatedToProject: cn=p%d,ou=projects,dc=example,dc=org\n\n' $((i % 50))
  done
} >"$work/data.ldif"

# slapd returns 500 entries at most unless told otherwise.
"$here/../tests/server/ldapserver" start "$work/server" \
  --limits 'dn.exact="cn=web.example.org,ou=devices,dc=example,dc=org" size=unlimited' "$work/data.ldif" >/dev/null
# shellcheck disable=SC1091
. "$work/server/env"

mkdir -p "$work/home" "$work/etc-ldap"
printf 'TLS_CACERT %s\nTLS_CERT %s\nTLS_KEY %s\n' "$CA_CERT" "$work/server/client.crt" "$work/server/client.key" \
  >"$work/home/.ldaprc"
printf 'URI %s\n' "$LDAPS_URL" >"$work/etc-ldap/ldap.conf"

# tarvish reads /etc/ldap/ldap.conf: give it ours in a private mount namespace.
tarvish_cmd=(unshare --mount -- /bin/sh -c 'mount --bind "$1" /etc/ldap && shift && exec "$@"' sh "$work/etc-ldap"
  env -i PATH="$PATH" HOME="$work/home" "$tarvish" --openssh-version 9.2p1 --uid alice)
ldapsearch_cmd=(env -i PATH="$PATH" HOME="$work/home" LDAPTLS_CACERT="$CA_CERT" LDAPTLS_CERT="$work/server/client.crt"
  LDAPTLS_KEY="$work/server/client.key"
  ldapsearch -LLL -H "$LDAPS_URL" -Y EXTERNAL -Q -b "ou=devices,$BASE_DN" -s one '(objectClass=sshServer)'
  cn sshAlias sshHostname sshAddressFamily sshPort sshUser sshProxyCommand sshForwardX11 sshForwardX11Trusted
  sshForwardAgent sshLocalForward sshRemoteForward sshKexAlgorithms sshHostKeyAlgorithms
  sshPubkeyAcceptedAlgorithms sshMACs sshCiphers)

blocks=$("${tarvish_cmd[@]}" | grep -c '^Host ' || true)
[ "$blocks" -eq "$entries" ] || { echo "tarvish printed $blocks blocks, expected $entries" >&2; exit 1; }
found=$("${ldapsearch_cmd[@]}" | grep -c '^dn: ' || true)
[ "$found" -eq "$entries" ] || { echo "ldapsearch returned $found entries, expected $entries" >&2; exit 1; }

# One timed run of the command given: wall seconds and peak RSS in kB.
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
  cat "$work/time"
}

tarvish_best= ldapsearch_best= tarvish_rss=0 ldapsearch_rss=0
for _ in $(seq 1 "$rounds"); do
  read -r t m < <(timed "${tarvish_cmd[@]}")
  [ -n "$tarvish_best" ] && awk -v a="$t" -v b="$tarvish_best" 'BEGIN { exit !(a >= b) }' || tarvish_best=$t
  [ "$m" -gt "$tarvish_rss" ] && tarvish_rss=$m
  read -r t m < <(timed "${ldapsearch_cmd[@]}")
  [ -n "$ldapsearch_best" ] && awk -v a="$t" -v b="$ldapsearch_best" 'BEGIN { exit !(a >= b) }' || ldapsearch_best=$t
  [ "$m" -gt "$ldapsearch_rss" ] && ldapsearch_rss=$m
done

printf 'entries=%s rounds=%s (best wall time of the rounds, peak RSS over them)\n' "$entries" "$rounds"
printf 'tarvish     wall_s=%s peak_rss_kb=%s\n' "$tarvish_best" "$tarvish_rss"
printf 'ldapsearch  wall_s=%s peak_rss_kb=%s\n' "$ldapsearch_best" "$ldapsearch_rss"
awk -v a="$tarvish_best" -v b="$ldapsearch_best" 'BEGIN { printf "ratio tarvish/ldapsearch: %.2f\n", a / b }'
