/* What the libldap reference clients of the benchmarks share: a monotonic clock and the
 * connection made the way the programs make theirs (ldaps with a client certificate,
 * SASL EXTERNAL).
 */
#ifndef LDAPSSH_BENCH_REFERENCE_CLIENT_H
#define LDAPSSH_BENCH_REFERENCE_CLIENT_H

#define LDAP_DEPRECATED 0
#include <ldap.h>
#include <signal.h>
#include <time.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Opens URL with the CA file and the client certificate and key, and binds with SASL
 * EXTERNAL. Returns an LDAP result code; *what names the step that failed. */
static int connect_external(const char* url, const char* ca, const char* cert, const char* key, LDAP** out,
                            const char** what) {
  /* A rejected certificate otherwise ends the process on the next write. */
  signal(SIGPIPE, SIG_IGN);
  LDAP* ld = NULL;
  *what = "ldap_initialize";
  int rc = ldap_initialize(&ld, url);
  if (rc != LDAP_SUCCESS) return rc;
  int version = LDAP_VERSION3, demand = LDAP_OPT_X_TLS_DEMAND, zero = 0;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  /* libldap would otherwise chase references silently. */
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca);
  ldap_set_option(ld, LDAP_OPT_X_TLS_CERTFILE, cert);
  ldap_set_option(ld, LDAP_OPT_X_TLS_KEYFILE, key);
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &zero);
  /* EXTERNAL needs an empty berval: a null one is answered with saslBindInProgress. */
  struct berval empty = {0, ""};
  *what = "bind";
  rc = ldap_sasl_bind_s(ld, NULL, "EXTERNAL", &empty, NULL, NULL, NULL);
  *out = ld;
  return rc;
}

#endif
