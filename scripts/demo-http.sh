#!/usr/bin/env bash
# The HTTPS front end in one command: builds the release gateway and the fake resolver,
# starts them in a temporary directory beside a small HTTPS web server that stands for a
# session's remote-display server and the control conduit (it answers every request with
# the request line and the headers it received), then sends the gateway the reply table
# with curl and prints, for each request, the status curl got and the gateway's access-log
# line. KEEP=1 leaves the directory (configuration, logs) in place.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
source "$KESTRUNE_ROOT/scripts/processes.sh"

bash "$KESTRUNE_ROOT/scripts/build.sh" release kestrune fake_resolver >/dev/null
gateway_binary="$KESTRUNE_ROOT/build/release/kestrune"
resolver_binary="$KESTRUNE_ROOT/build/release/tests/tools/fake_resolver"

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrune-http-XXXXXX")"
cleanup() {
  stop_pids
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$work"; else echo "left in $work"; fi
}
trap cleanup EXIT

# The web server: its own CA and certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=demo CA" \
  -keyout "$work/ca.key" -out "$work/target-ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/target.key" -out "$work/target.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -in "$work/target.csr" -CA "$work/target-ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ext" -out "$work/target.pem" 2>/dev/null
target_port="$(free_port)"
cat >"$work/target.py" <<'PY'
import http.server, ssl, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        status = 503 if "busy" in self.path else 200
        shown = [self.requestline] + [f"{k}: {v}" for k, v in self.headers.items()
                                      if k.lower() in ("host", "user-agent", "x-forwarded-for", "orbel-extension-data")]
        body = ("\n".join(shown) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_DELETE = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Echo)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("listening", flush=True)
server.serve_forever()
PY
python3 "$work/target.py" "$target_port" "$work/target.pem" "$work/target.key" >"$work/target.out" 2>&1 &
pids+=($!)
wait_for "$work/target.out" listening

refused_port="$(free_port)"  # nobody listens there
"$resolver_binary" --session S1 --port "$target_port" --path / --extension-data ext-1 \
  --session busy --port "$target_port" --path / \
  --session refused --port "$refused_port" --path / \
  --not-found ghost --forbidden down \
  --conduit C1 --port "$target_port" --path /api \
  --ca-out "$work/resolver-ca.pem" >"$work/resolver.out" 2>&1 &
pids+=($!)
wait_for "$work/resolver.out" "listening on"
resolver_port="$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/resolver.out" | head -n 1)"

# Static files: a page, and a link out of the directory that is refused.
mkdir -p "$work/site"
echo "<p>static page</p>" >"$work/site/index.html"
ln -s /etc/hostname "$work/site/link"

web_port="$(free_port)"
health_port="$(free_port)"
mkdir -p "$work/home" "$work/logs"
cat >"$work/kestrune.toml" <<TOML
[gateway]
web-listen-endpoints = ["127.0.0.1:$web_port"]
graceful-shutdown-timeout = 0
tcp-idle-timeout = 5

[gateway.http-throttler]
throttler-token-bucket-size = 100
throttler-token-generation-rate = 100

[log]
directory = "$work/logs"
level = "info"

[health-check]
bind-addr = "127.0.0.1"
port = $health_port

[resolver]
url = "https://127.0.0.1:$resolver_port/api/"
ca-file = "$work/resolver-ca.pem"

[orbel]
ca-file = "$work/target-ca.pem"

[control-conduit]
enabled = true
ca-file = "$work/target-ca.pem"

[web-resources]
local-resources-path = "$work/site"
allowed-origins = ["https://app.example/"]
allowed-methods = ["POST"]
allowed-headers = ["content-type"]
TOML
(cd "$work" && HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" exec "$gateway_binary" -c "$work/kestrune.toml" \
   >"$work/gateway.out" 2>&1) &
pids+=($!)
log="$work/logs/gateway.log"
wait_for "$log" "Listening on"
echo "== Gateway on https://127.0.0.1:$web_port (configuration: $work/kestrune.toml)"
grep -E "Allowed CORS|forward url" "$log" | sed 's/^/   /'

head -c 10240 /dev/zero >"$work/10240"
head -c 10241 /dev/zero >"$work/10241"
served_before=0
# Prints what curl got and the access-log line of the reply.
show() {
  local title="$1" path="$2"
  shift 2
  local status
  status="$(curl -sk -o "$work/body" -D "$work/head" -w '%{http_code}' --max-time 15 "$@" \
    "https://127.0.0.1:$web_port$path" || true)"
  for _ in $(seq 50); do
    [ "$(grep -c 'Served ' "$log")" -gt "$served_before" ] && break
    sleep 0.1
  done
  served_before="$(grep -c 'Served ' "$log")"
  printf '%-44s %s  | %s\n' "$title" "$status" "$(grep 'Served ' "$log" | tail -n 1 | sed 's/.*Served /Served /')"
  if [ "${SHOW_BODY:-}" = 1 ] && [ -s "$work/body" ]; then sed 's/^/      > /' "$work/body"; fi
}

echo
echo "== Methods and the body limit"
show "GET /nothing" /nothing
show "HEAD /nothing" /nothing -I
show "PUT /nothing" /nothing -X PUT
show "PATCH /nothing" /nothing -X PATCH
show "POST 10240 bytes (routed, then 404)" / --data-binary "@$work/10240"
show "POST 10241 bytes" / --data-binary "@$work/10241"
show "POST without a length" / -X POST
show "OPTIONS without Origin" / -X OPTIONS
echo
echo "== CORS (allowed origin https://app.example/, method POST, header content-type)"
show "preflight, allowed" / -X OPTIONS -H "Origin: https://App.example:443" \
  -H "Access-Control-Request-Method: POST" -H "Access-Control-Request-Headers: content-type"
show "preflight, method not allowed" / -X OPTIONS -H "Origin: https://app.example" \
  -H "Access-Control-Request-Method: DELETE"
show "GET with a refused origin" /nothing -H "Origin: https://evil.example"
echo
echo "== Proxied (the target echoes what it received)"
SHOW_BODY=1 show "session S1's resource" "/resource/a/UzE=/hello.txt?x=1" -A "demo-client" \
  -H "X-Forwarded-For: 198.51.100.1"
show "unknown session" "/resource/a/Z2hvc3Q=/x"
show "resolver refuses (403)" "/resource/a/ZG93bg==/x"
show "session segment not base64" "/resource/a/!!!!/x"
show "target refuses the connection" "/resource/a/cmVmdXNlZA==/x"
show "target answers 503" "/resource/a/YnVzeQ==/busy"
SHOW_BODY=1 show "control conduit (client's Host and UA kept)" /management -A "demo-client" \
  -H "Conduit-Id: C1" -H "Conduit-Auth-Token: token" --data-binary "{}"
show "control conduit, GET" /management -H "Conduit-Id: C1"
echo
echo "== Static files"
show "GET /" /
show "GET /index.html" /index.html
show "GET /link (a symbolic link)" /link
show "GET /%2e%2e/etc/passwd" /%2e%2e/etc/passwd --path-as-is
show "user agent of 250 characters" /nothing -A "$(printf 'a%.0s' $(seq 250))"
echo
echo "== Static reply headers of GET /index.html"
curl -sk -D - -o /dev/null "https://127.0.0.1:$web_port/index.html" | tr -d '\r' | sed 's/^/   /'
echo "== Gateway lines of the refusals"
grep -E "WebResources.*(Unable to|Bad request|An unhandled|Resource forbidden)|Rejected request" "$log" | sed 's/^/   /'
