# shellcheck shell=bash disable=SC2154  # the names of bench/lib.sh, which run.sh sources first
# OAuth2 entries sharing one token (i_auth). SQLite (WAL), the shipped
# schema, N = 2000 due GETs of /index.html against nginx at -c 8, every
# entry with i_auth 'oauth2 https://127.0.0.1:PORT/token client_id=...
# client_secret=${cred:bench_secret}' (the secret a file of -a's folder),
# against the same entries with i_headers 'Authorization: Bearer <a token>'
# and no i_auth: both take the call path, so the two ways differ in the
# token alone (the token's one fetch comes before the run's first request,
# outside the span its rate is timed over). bench/token_server.py is the
# token server, over TLS with the certificate that
# tests/support/nginx_tls.sh's private CA signed for 127.0.0.1 (jantor
# trusts the CA through SSL_CERT_FILE); it logs every token request. Each run is one daemon, one cycle: it must fetch exactly
# one token (its life is an hour) and request every entry once, every
# entry's i_outcome 'ok'. Then one daemon over three cycles 4 s apart
# against a server whose tokens live 4 s: one fetch a cycle, as each token
# is 90% through its life by the next. Each round runs the two ways
# seconds apart, taking turns at going first.
oa_n=${BENCH_OA_N:-2000}
oa_db=$work/oauth2.db
oa_creds=$work/oauth2-credentials
oa_tls=$work/nginx_tls
oa_client=jantor-bench oa_secret='b3nch+s3cr3t/0f:the client'
rm -rf "$oa_db"* "$oa_creds" "$work"/oauth2-tokens*
mkdir -m 700 "$oa_creds"
printf '%s\n' "$oa_secret" >"$oa_creds/bench_secret"
chmod 600 "$oa_creds/bench_secret"
sqlite3 "$oa_db" <schema/sqlite.sql
sqlite3 "$oa_db" 'PRAGMA journal_mode=WAL;' >/dev/null
scripts/odbc-dsn.sh "$odbc" oa_sqlite sqlite "$oa_db" JournalMode=WAL SyncPragma=NORMAL
tests/support/nginx_tls.sh start "$oa_tls" >/dev/null

oa_fail() { echo "bench: oauth2: $*" >&2; exit 1; }

# Starts a token server whose tokens live expires_in seconds, logging to
# $work/oauth2-tokens-<name>.log; its port goes to oauth2-tokens-<name>.port.
oa_token_server() { # name expires_in
  local ports=$work/oauth2-tokens-$1.port
  : >"$work/oauth2-tokens-$1.log"
  python3 bench/token_server.py "$oa_tls/valid.pem" "$oa_tls/valid.key" "$ports" \
    "$work/oauth2-tokens-$1.log" "$oa_client" "$oa_secret" "$2" \
    >"$work/oauth2-tokens-$1.out" 2>&1 &
  watch_pids+=("$!")
  for _ in $(seq 100); do [ -s "$ports" ] && break; sleep 0.05; done
  [ -s "$ports" ] || oa_fail "the token server $1 did not start"
}
# Token requests the server name has answered with a token so far.
oa_fetches() { grep -c ' good$' "$work/oauth2-tokens-$1.log" || true; }

oa_token_server hour 3600
oa_token_server short 4
# The SQL text of an i_auth for the server on port; ${cred:...} is
# jantor's, not the shell's.
# shellcheck disable=SC2016
oa_auth() { # port
  printf "'oauth2 https://127.0.0.1:%s/token client_id=%s client_secret=%s'" "$1" "$oa_client" \
    '${cred:bench_secret}'
}
oa_port=$(cat "$work/oauth2-tokens-hour.port")
oa_life_port=$(cat "$work/oauth2-tokens-short.port")

# One cycle over the entries of tag, with the column given (SQL); checks
# that every entry was requested once and is ok, and records the token
# fetches that the run made.
oa_run() { # tag column=value
  fill_schedule "$oa_db" "$oa_n" "$1" 127.0.0.1 /index.html "'$(stamp -1)'" "$2"
  local before got
  before=$(oa_fetches hour)
  SSL_CERT_FILE=$oa_tls/ca.pem run_jantor oa_sqlite "$1" -c 8 -a "$oa_creds" >/dev/null
  got=$(span "$1" | cut -d' ' -f1)
  [ "$got" = "$oa_n" ] || oa_fail "$1 made $got of $oa_n requests"
  got=$(sqlite3 "$oa_db" "SELECT count(*) FROM schedule_2 WHERE i_outcome = 'ok'")
  [ "$got" = "$oa_n" ] || oa_fail "$1 left $got of $oa_n entries ok"
  echo $(($(oa_fetches hour) - before))
}

record_start
record oauth2.rounds "$rounds"
record oauth2.n "$oa_n"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then ways="token header"; else ways="header token"; fi
  for way in $ways; do
    if [ "$way" = token ]; then
      record "oauth2.fetches.$r" "$(oa_run "oat-$r" "i_auth=$(oa_auth "$oa_port")")"
    else
      fetched=$(oa_run "oah-$r" "i_headers='Authorization: Bearer bench-static-token-5b1d4086a2c4e6f8'")
      [ "$fetched" = 0 ] || oa_fail "the header run fetched $fetched tokens"
    fi
  done
done
for key in oat oah; do record_rates "$key" "$rounds"; done

# Three cycles of one daemon (-i 4, a runtime of 5 s: cycles at 0, 4 and
# 8 s), each over every entry (an interval of a second keeps them due),
# against the server of 4 s tokens.
fill_schedule "$oa_db" "$oa_n" oal 127.0.0.1 /index.html "'$(stamp -1)'" "i_auth=$(oa_auth "$oa_life_port")"
sqlite3 "$oa_db" 'UPDATE schedule_2 SET i_interval = 1'
ODBCSYSINI=$odbc ODBCINI=$odbc/odbc.ini SSL_CERT_FILE=$oa_tls/ca.pem \
  timeout 60 "$jantor" -d oa_sqlite -i 4 -r 5 -c 8 -a "$oa_creds" >"$work/jantor-oal.out" 2>"$work/jantor-oal.err" ||
  oa_fail "the three cycles ended in error"
got=$(span oal | cut -d' ' -f1)
[ "$got" = $((3 * oa_n)) ] || oa_fail "the three cycles made $got of $((3 * oa_n)) requests"
record oauth2.life_cycles 3
record oauth2.life_fetches "$(oa_fetches short)"
# No token or secret in what jantor printed.
if grep -qF -e bench-token -e "$oa_secret" "$work"/jantor-oa*.out "$work"/jantor-oa*.err; then
  oa_fail "a token or the secret reached jantor's output"
fi
record_end
