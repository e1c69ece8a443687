# Helpers of the benchmarks that run programs side by side; sourced by them once `work`
# names their scratch directory, which holds etc-ldap/ (mounted as /etc/ldap) and home/.

# The programs read /etc/ldap/ldap.conf: each run gets ours in a private mount namespace.
# A reference client is started through the same wrapper, so every wall time carries the
# same set-up cost.
ns=(unshare --mount)
[ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount)

# wrapped NAME COMMAND...: one run; output to NAME.out, "wall_ms peak_rss_kb cpu_ms" to stdout.
wrapped() {
  local name=$1 start end m u s
  shift
  start=$(date +%s%N)
  "${ns[@]}" -- /bin/sh -c 'mount --bind "$1/etc-ldap" /etc/ldap && cd "$1/home" && w=$1 n=$2 && shift 2 &&
    exec env -i PATH="$PATH" HOME="$w/home" /usr/bin/time -f "%M %U %S" -o "$w/$n.time" "$@"' sh "$work" "$name" "$@" \
    </dev/null >"$work/$name.out"
  end=$(date +%s%N)
  read -r m u s <"$work/$name.time"
  awk -v a="$start" -v b="$end" -v m="$m" -v u="$u" -v s="$s" 'BEGIN { printf "%.1f %s %.0f\n", (b - a) / 1e6, m, (u + s) * 1e3 }'
}

# add_bases PROGRAM BUILD...: the PROGRAM (a path inside a build) of each further build to
# run in the same rounds, into `base_programs`, named base, base2, ... in `base_names`.
base_programs=()
base_names=()
add_bases() {
  local program=$1 build
  shift
  for build in "$@"; do
    build=$(cd "$build" && pwd)
    [ -x "$build/$program" ] || { echo "no $program in $build" >&2; exit 1; }
    base_programs+=("$build/$program")
    base_names+=("base${base_names[0]:+$((${#base_names[@]} + 1))}")
  done
}

# run_bases ARG...: one round of every further build's program with ARGs.
run_bases() {
  local i
  for i in "${!base_names[@]}"; do run_checked "${base_names[i]}" "${base_programs[i]}" "$@"; done
}

# start_rounds NAME...: empty round files for every NAME.
start_rounds() {
  local n
  for n in "$@"; do : >"$work/$n.rounds"; done
  rm -f "$work/expected.out"
}

# run_checked NAME COMMAND...: one round of a program under test, added to NAME.rounds.
# Every run must print exactly what the first one printed (kept as expected.out).
run_checked() {
  local name=$1 t m c
  shift
  read -r t m c < <(wrapped "$name" "$@")
  [ -e "$work/expected.out" ] || cp "$work/$name.out" "$work/expected.out"
  cmp -s "$work/$name.out" "$work/expected.out" || { echo "$name printed other text than the first run" >&2; exit 1; }
  echo "$t $m $c" >>"$work/$name.rounds"
  printf ' | %s wall_ms=%s peak_rss_kb=%s cpu_ms=%s' "$name" "$t" "$m" "$c"
}

# run_reference PATTERN COMMAND...: one round of the reference client, whose figures must
# match the grep PATTERN; ends the round's line.
run_reference() {
  local pattern=$1 t m c
  shift
  read -r t m c < <(wrapped reference "$@")
  grep -q -- "$pattern" "$work/reference.out" || { echo "reference: $(cat "$work/reference.out")" >&2; exit 1; }
  echo "$t $m $c" >>"$work/reference.rounds"
  printf ' | libldap wall_ms=%s peak_rss_kb=%s cpu_ms=%s %s\n' "$t" "$m" "$c" "$(cat "$work/reference.out")"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# med NAME COLUMN: the median of one column of the lines in NAME.rounds.
med() { cut -d' ' -f"$2" "$work/$1.rounds" | median; }

# report_medians PROGRAM NAME...: the medians of every NAME, then the ratios of PROGRAM to
# the reference and to each further build.
report_medians() {
  local program=$1 n
  shift
  printf 'median:'
  for n in "$@"; do
    printf ' | %s wall_ms=%s peak_rss_kb=%s cpu_ms=%s' "$n" "$(med "$n" 1)" "$(med "$n" 2)" "$(med "$n" 3)"
  done
  printf '\n'
  # CPU times are counted in 10 ms steps: a short run may show none.
  local ratio='function r(x, y) { return y > 0 ? sprintf("%.2f", x / y) : "n/a" }'
  awk -v p="$program" -v a="$(med "$program" 1)" -v b="$(med reference 1)" -v c="$(med "$program" 3)" \
    -v d="$(med reference 3)" "$ratio"' BEGIN { printf "ratio %s/libldap (medians): wall %s, cpu %s\n", p, r(a, b), r(c, d) }'
  local i
  for i in "${!base_names[@]}"; do
    n=${base_names[i]}
    awk -v p="$program" -v n="$n" -v a="$(med "$program" 1)" -v b="$(med "$n" 1)" -v c="$(med "$program" 3)" \
      -v d="$(med "$n" 3)" -v e="$(med "$program" 2)" -v f="$(med "$n" 2)" -v build="${base_programs[i]}" \
      "$ratio"' BEGIN { printf "ratio %s/%s (medians): wall %s, cpu %s, peak rss %s (%s: %s)\n", p, n, r(a, b), r(c, d), r(e, f), n, build }'
  done
}
