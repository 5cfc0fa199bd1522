# The TLS tests' certificates, Java stores and TLS servers, made in the
# test's own folder with openssl and keytool, and nothing kept once the
# test ends.  Sourced after derby_kit.sh (whose folder, background
# processes and Derby server it uses).
#
#   tls_make              every certificate and store below, in $TLS_DIR;
#                         TLS_PASS is their password, new every run
#   tls_java PEER [KEY]   KIT_JAVA_OPTS for the JDBC client and ij: PEER
#                         the trust store (ca, other or - for none), KEY
#                         the key store (client, stranger; none if absent)
#   tls_derby_start MODE KEYSTORE   Derby's network server with
#                         -ssl MODE (basic, peerAuthentication) and the
#                         server key store KEYSTORE (derby, derby-other);
#                         peerAuthentication trusts the CA's clients
#   tls_derby_stop        its orderly stop, over TLS as it was started
#   tls_subject PORT      the subject a new handshake on 127.0.0.1 PORT
#                         sees, as openssl prints it (RFC 2253)
#
# The relay's metrics are read with derby_kit.sh's metrics_port, scrape
# and metric.
#
# In $TLS_DIR: ca.pem and other-ca.pem, two unrelated CAs; relay.pem and
# relay.key, the relay's (CN=localhost, localhost and 127.0.0.1 as its
# names, signed by the CA, the key private to its owner); rotated.pem and
# rotated.key, a second pair of the same names (O=rotated); relay-client
# .pem and .key, the relay's client certificate towards servers (the CA);
# and the Java stores, all PKCS12: trust-ca.p12 (the CA only),
# trust-other.p12 (the other CA only), client.p12 (a requester's key and
# certificate of the CA), stranger.p12 (one of the other CA), derby.p12
# (Derby's server key, CN=localhost, of the CA) and derby-other.p12 (the
# same names, of the other CA).

TLS_DIR=
TLS_PASS=
KIT_JAVA_OPTS=()

# tls_ca NAME SUBJECT: a self-signed CA, NAME.pem and NAME.key.
tls_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 \
    -keyout "$TLS_DIR/$1.key" -out "$TLS_DIR/$1.pem" -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    >>"$TLS_DIR/openssl.log" 2>&1 || fail "openssl could not make the CA $1: $(tail -n 3 "$TLS_DIR/openssl.log")"
}

# tls_leaf NAME CA SUBJECT: NAME.pem signed by CA, with NAME.key (mode
# 0600); localhost and 127.0.0.1 its names, for servers and clients both.
tls_leaf() {
  local name=$1 ca=$2 subj=$3
  (umask 077 && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$TLS_DIR/$name.key" -out "$TLS_DIR/$name.csr" -subj "$subj") >>"$TLS_DIR/openssl.log" 2>&1 ||
    fail "openssl could not make the key of $name"
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth,clientAuth" >"$TLS_DIR/$name.ext"
  openssl x509 -req -in "$TLS_DIR/$name.csr" -CA "$TLS_DIR/$ca.pem" -CAkey "$TLS_DIR/$ca.key" \
    -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" -days 3 -extfile "$TLS_DIR/$name.ext" \
    -out "$TLS_DIR/$name.pem" >>"$TLS_DIR/openssl.log" 2>&1 || fail "openssl could not sign $name"
  chmod 600 "$TLS_DIR/$name.key"
}

# tls_keystore NAME CA: NAME.p12, the key and certificate NAME with the
# chain up to CA.
tls_keystore() {
  openssl pkcs12 -export -in "$TLS_DIR/$1.pem" -inkey "$TLS_DIR/$1.key" -certfile "$TLS_DIR/$2.pem" \
    -name "$1" -out "$TLS_DIR/$1.p12" -passout "pass:$TLS_PASS" >>"$TLS_DIR/openssl.log" 2>&1 ||
    fail "openssl could not make the key store $1.p12"
}

# tls_truststore NAME CA: NAME.p12 holding the certificate CA.pem only.
tls_truststore() {
  keytool -importcert -noprompt -alias "$2" -file "$TLS_DIR/$2.pem" -keystore "$TLS_DIR/$1.p12" \
    -storetype PKCS12 -storepass "$TLS_PASS" >>"$TLS_DIR/keytool.log" 2>&1 ||
    fail "keytool could not make the trust store $1.p12: $(tail -n 3 "$TLS_DIR/keytool.log")"
}

tls_make() {
  TLS_DIR=$KIT_DIR/tls
  mkdir -p "$TLS_DIR"
  # Made up for this run, never written in a file of the project.
  TLS_PASS=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
  [ ${#TLS_PASS} -eq 36 ] || fail "no password from /dev/urandom"
  tls_ca ca "/O=qel tests/CN=qel test CA"
  tls_ca other-ca "/O=elsewhere/CN=unrelated CA"
  tls_leaf relay ca "/CN=localhost"
  tls_leaf rotated ca "/CN=localhost/O=rotated"
  tls_leaf relay-client ca "/CN=qel relay"
  tls_leaf client ca "/CN=tls requester/OU=jdbc"
  tls_leaf stranger other-ca "/CN=stranger"
  tls_leaf derby ca "/CN=localhost/OU=derby"
  tls_leaf derby-other other-ca "/CN=localhost/OU=derby elsewhere"
  tls_keystore client ca
  tls_keystore stranger other-ca
  tls_keystore derby ca
  tls_keystore derby-other other-ca
  tls_truststore trust-ca ca
  tls_truststore trust-other other-ca
  [ "$(stat -c %a "$TLS_DIR/relay.key")" = 600 ] || fail "the relay's key is not of mode 0600"
}

# tls_store_opts KIND STORE: the JVM's options naming STORE.p12 as its
# KIND (trustStore or keyStore).
tls_store_opts() {
  echo "-Djavax.net.ssl.$1=$TLS_DIR/$2.p12 -Djavax.net.ssl.$1Password=$TLS_PASS -Djavax.net.ssl.$1Type=PKCS12"
}

tls_java() {
  local opts=""
  [ "$1" = - ] || opts="$(tls_store_opts trustStore "trust-$1")"
  [ -z "${2:-}" ] || opts="$opts $(tls_store_opts keyStore "$2")"
  read -r -a KIT_JAVA_OPTS <<<"$opts"
}

# The options of Derby's server and of its control commands (the ping at
# its start, the shutdown), which follow the same mode: Derby reads them
# from JAVA_TOOL_OPTIONS in every JVM it starts.
tls_derby_env() {
  local opts="-Dderby.drda.sslMode=$1 $(tls_store_opts keyStore "$2")"
  [ "$1" = basic ] || opts="$opts $(tls_store_opts trustStore trust-ca)"
  echo "$opts"
}

# Derby's start line then reads "... started and ready to accept SSL
# connections on port N": the kit's derby_start waits for the plain one,
# so the server is started here, the same way, in the same data folder.
tls_derby_start() {
  local attempt port rc
  TLS_DERBY_OPTS=$(tls_derby_env "$1" "$2")
  mkdir -p "$KIT_DIR/derby"
  DERBY_PORT=
  for ((attempt = 1; attempt <= 5; attempt++)); do
    port=$((20000 + RANDOM % 12000))
    JAVA_TOOL_OPTIONS=$TLS_DERBY_OPTS kit_background derby java -Dderby.system.home="$KIT_DIR/derby" \
      -jar "$DERBY_JARS/derbynet.jar" start -h 127.0.0.1 -p "$port" -noSecurityManager
    DERBY_PID=$KIT_PID
    rc=0
    kit_wait_line "$KIT_DIR/derby.log" "started and ready to accept SSL connections.* on port $port" 120 \
      "$DERBY_PID" >/dev/null || rc=$?
    [ "$rc" -eq 0 ] && { DERBY_PORT=$port; break; }
    [ "$rc" -eq 2 ] && grep -q -E "Address already in use|BindException" "$KIT_DIR/derby.log" &&
      { kit_wait "$DERBY_PID"; continue; }
    fail "the Derby network server with -ssl $1 did not start: $(tail -n 3 "$KIT_DIR/derby.log")"
  done
  [ -n "$DERBY_PORT" ] || fail "no free port for the Derby network server in 5 attempts"
  JAVA_TOOL_OPTIONS=$TLS_DERBY_OPTS derby_control ping -h 127.0.0.1 -p "$DERBY_PORT" >"$KIT_DIR/derby-ping.txt" 2>&1 ||
    fail "the Derby network server does not answer its own ping over TLS: $(cat "$KIT_DIR/derby-ping.txt")"
  note "Derby network server with -ssl $1 ($2.p12) on 127.0.0.1 port $DERBY_PORT"
}

tls_derby_stop() {
  JAVA_TOOL_OPTIONS=$TLS_DERBY_OPTS derby_stop
}

tls_subject() {
  timeout -k 2 10 openssl s_client -connect "127.0.0.1:$1" -servername localhost </dev/null 2>/dev/null |
    openssl x509 -noout -subject -nameopt RFC2253 2>/dev/null | sed 's/^subject=//'
}
