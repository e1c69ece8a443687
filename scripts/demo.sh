#!/usr/bin/env bash
# Builds the suite, starts the sample directory on a private slapd and runs each program
# against it as the device web.example.org, showing what they print.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j"$(nproc)" --target ostrel tarvish velmora

work=$(mktemp -d /tmp/ldapssh-demo.XXXXXX)
server=$work/server
cleanup() {
  tests/server/ldapserver stop "$server" || true
  rm -rf "$work"
}
trap cleanup EXIT

tests/server/ldapserver start "$server" tests/fixtures/sample.ldif
LDAPS_URL=
# shellcheck disable=SC1091
. "$server/env"

home=$work/home
etc_ldap=$work/etc-ldap
mkdir -p "$home" "$etc_ldap"
cat >"$home/.ldaprc" <<EOF
TLS_CACERT $server/ca.crt
TLS_CERT $server/client.crt
TLS_KEY $server/client.key
EOF
printf 'URI %s\n' "$LDAPS_URL" >"$etc_ldap/ldap.conf"

# The programs read /etc/ldap/ldap.conf; a private mount namespace shows them ours
# and leaves the machine's own configuration alone.
unshare_args=(--mount)
[ "$(id -u)" -eq 0 ] || unshare_args=(--user --map-root-user --mount)

run() {
  local program=$PWD/build/release/src/bin/$1/$1
  shift
  echo
  echo "=== $(basename "$program")${*:+ $*} ==="
  if [ ! -x "$program" ]; then
    echo "(not built yet: skipped)"
    return 0
  fi
  local status=0
  (cd "$home" && HOME=$home unshare "${unshare_args[@]}" -- /bin/sh -c \
    'mount --bind "$1" /etc/ldap && shift && exec "$@"' sh "$etc_ldap" "$program" "$@" </dev/null) ||
    status=$?
  echo "--- exit status $status"
}

run ostrel
run tarvish --openssh-version 9.2p1
run tarvish --openssh-version 9.2p1 --uid alice --project-only shop
run velmora generate --fqdn web.example.org --uid deploy --openssh-version 9.2p1 \
  --include-root-key --include-self-key --include-jenkins-keys --include-host-standard-keys
run velmora generate --fqdn db.example.org --uid root --openssh-version 9.2p1 \
  --include-root-key --org "Example Corp" --restrict --from 192.0.2.0/24
