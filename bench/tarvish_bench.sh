#!/usr/bin/env bash
# tarvish over ENTRIES sshServer entries against `ldapsearch -LLL` of the same one-level
# search, side by side in one run: per round and as medians, the wall time, CPU time and
# peak memory of each, and the ratios.
#
#   bench/tarvish_bench.sh BUILD_DIR [ENTRIES] [ROUNDS] [BASE_BUILD_DIR...]
#
# With BASE_BUILD_DIRs, the tarvish of each of those builds runs in the same rounds too
# (named base, base2, ...), so that builds are compared side by side on one server.
set -euo pipefail

usage="usage: $0 BUILD_DIR [ENTRIES] [ROUNDS] [BASE_BUILD_DIR...]"
build=$(cd "${1:?$usage}" && pwd)
entries=${2:-10000}
rounds=${3:-5}
shift $(($# < 3 ? $# : 3))
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tarvish=$build/src/bin/tarvish/tarvish
[ -x "$tarvish" ] || { echo "build the target tarvish first" >&2; exit 1; }
# median and med (column N of NAME's rounds: wall_s cpu_s peak_rss_kb)
# shellcheck source=side_by_side.sh
. "$here/side_by_side.sh"
# base_tarvish[NAME]: the tarvish of each build to compare with.
declare -A base_tarvish
base_names=()
for dir in "$@"; do
  name=base
  [ ${#base_names[@]} -eq 0 ] || name=base$((${#base_names[@]} + 1))
  base_tarvish[$name]=$(cd "$dir" && pwd)/src/bin/tarvish/tarvish
  [ -x "${base_tarvish[$name]}" ] || { echo "no tarvish in $dir" >&2; exit 1; }
  base_names+=("$name")
done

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
tarvish_cmd() {
  unshare --mount -- /bin/sh -c 'mount --bind "$1" /etc/ldap && shift && exec "$@"' sh "$work/etc-ldap" \
    env -i PATH="$PATH" HOME="$work/home" "$@" --openssh-version 9.2p1 --uid alice
}
ldapsearch_cmd() {
  env -i PATH="$PATH" HOME="$work/home" LDAPTLS_CACERT="$CA_CERT" LDAPTLS_CERT="$work/server/client.crt" \
    LDAPTLS_KEY="$work/server/client.key" \
    "$@" ldapsearch -LLL -H "$LDAPS_URL" -Y EXTERNAL -Q -b "ou=devices,$BASE_DN" -s one '(objectClass=sshServer)' \
    cn sshAlias sshHostname sshAddressFamily sshPort sshUser sshProxyCommand sshForwardX11 sshForwardX11Trusted \
    sshForwardAgent sshLocalForward sshRemoteForward sshKexAlgorithms sshHostKeyAlgorithms \
    sshPubkeyAcceptedAlgorithms sshMACs sshCiphers
}

names=(tarvish)
names+=("${base_names[@]}")
names+=(ldapsearch)
# run NAME: one run of that program, its output in $work/NAME.out, "start end" of its wall
# time in microseconds in $work/NAME.wall (GNU time has only hundredths of a second) and
# "user sys peak_rss_kb" in $work/NAME.time. The wrappers sit next to the program, inside
# the namespace, so the namespace set-up is not counted for tarvish.
run() {
  local time=(bash -c 's=${EPOCHREALTIME/./}; "${@:2}"; r=$?; echo "$s ${EPOCHREALTIME/./}" >"$1"; exit $r' bash
    "$work/$1.wall" /usr/bin/time -f '%U %S %M' -o "$work/$1.time")
  case $1 in
    tarvish) tarvish_cmd "${time[@]}" "$tarvish" ;;
    base*) tarvish_cmd "${time[@]}" "${base_tarvish[$1]}" ;;
    ldapsearch) ldapsearch_cmd "${time[@]}" ;;
  esac >"$work/$1.out"
}

for n in "${names[@]}"; do
  run "$n"
  case $n in
    ldapsearch) found=$(grep -c '^dn: ' "$work/$n.out" || true) ;;
    *) found=$(grep -c '^Host ' "$work/$n.out" || true) ;;
  esac
  [ "$found" -eq "$entries" ] || { echo "$n printed $found entries, expected $entries" >&2; exit 1; }
  : >"$work/$n.rounds"
done


echo "entries=$entries rounds=$rounds"
for round in $(seq 1 "$rounds"); do
  printf 'round %d:' "$round"
  for n in "${names[@]}"; do
    run "$n"
    read -r user sys rss <"$work/$n.time"
    read -r start end <"$work/$n.wall"
    wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    echo "$wall $cpu $rss" >>"$work/$n.rounds"
    printf ' | %s wall_s=%s cpu_s=%s peak_rss_kb=%s' "$n" "$wall" "$cpu" "$rss"
  done
  printf '\n'
done
printf 'median:'
for n in "${names[@]}"; do
  printf ' | %s wall_s=%s cpu_s=%s peak_rss_kb=%s' "$n" "$(med "$n" 1)" "$(med "$n" 2)" "$(med "$n" 3)"
done
printf '\n'
ratio() {
  awk -v a="$(med "$1" 1)" -v b="$(med "$2" 1)" -v c="$(med "$1" 2)" -v d="$(med "$2" 2)" -v e="$(med "$1" 3)" \
    -v f="$(med "$2" 3)" -v n="$1/$2" \
    'BEGIN { printf "ratio %s (medians): wall %.2f, cpu %.2f, peak rss %.2f\n", n, a / b, (d > 0 ? c / d : 0), e / f }'
}
ratio tarvish ldapsearch
for n in "${base_names[@]}"; do ratio tarvish "$n"; done
