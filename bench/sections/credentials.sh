# shellcheck shell=bash disable=SC2154  # the names of bench/lib.sh, which run.sh sources first
# What naming a secret costs: N = 20000 due GETs of /index.html against
# nginx at -c 8, SQLite (WAL), the shipped schema, every entry with the
# header line "Authorization: Bearer ${cred:token}" (the token a file of the
# credentials folder, -a) against the same entries with the token written
# into the header as plain text. Every run is checked: N requests, and
# every entry's i_outcome 'ok'. Each round runs the two ways seconds apart,
# taking turns at going first.
cr_n=${BENCH_CR_N:-20000}  # smaller for a trial
cr_db=$work/credentials.db
cr_dir=$work/credentials
rm -rf "$cr_db"* "$cr_dir"
mkdir -m 700 "$cr_dir"
printf '%s\n' bench-token-5b1d4086a2c4e6f8b0d2f4a6 >"$cr_dir/token"
chmod 600 "$cr_dir/token"
sqlite3 "$cr_db" <schema/sqlite.sql
sqlite3 "$cr_db" 'PRAGMA journal_mode=WAL;' >/dev/null
scripts/odbc-dsn.sh "$odbc" cr_sqlite sqlite "$cr_db" JournalMode=WAL SyncPragma=NORMAL

cr_fail() { echo "bench: credentials: $*" >&2; exit 1; }

# One cycle over the entries of tag, i_headers as given (SQL).
cr_run() { # tag headers
  fill_schedule "$cr_db" "$cr_n" "$1" 127.0.0.1 /index.html "'$(stamp -1)'" "i_headers=$2"
  run_jantor cr_sqlite "$1" -c 8 -a "$cr_dir" >/dev/null
  local got
  got=$(span "$1" | cut -d' ' -f1)
  [ "$got" = "$cr_n" ] || cr_fail "$1 made $got of $cr_n requests"
  got=$(sqlite3 "$cr_db" "SELECT count(*) FROM schedule_2 WHERE i_outcome = 'ok'")
  [ "$got" = "$cr_n" ] || cr_fail "$1 left $got of $cr_n entries ok"
}

record_start
record credentials.rounds "$rounds"
record credentials.n "$cr_n"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then ways="plain named"; else ways="named plain"; fi
  for way in $ways; do
    if [ "$way" = named ]; then
      cr_run "crn-$r" "'Authorization: Bearer \${cred:token}'"
    else
      cr_run "crp-$r" "'Authorization: Bearer bench-token-5b1d4086a2c4e6f8b0d2f4a6'"
    fi
  done
done
for key in crn crp; do record_rates "$key" "$rounds"; done
record_end
