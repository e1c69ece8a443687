/* The searches of a velmora generate run with explicit key owners, made with OpenLDAP's own
 * C client on one connection: bind, WhoAmI, then one key search per owner in the order
 * given. Every value is read, nothing is printed but the figures.
 *
 *   velmora_reference URL CA CERT KEY OWNER_DN...
 */
#define LDAP_DEPRECATED 0
#include <ldap.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int fail(const char* what, const char* dn, int rc) {
  fprintf(stderr, "%s %s: %s\n", what, dn, ldap_err2string(rc));
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s URL CA CERT KEY OWNER_DN...\n", argv[0]);
    return 2;
  }
  /* A rejected certificate otherwise ends the process on the next write. */
  signal(SIGPIPE, SIG_IGN);
  double t0 = now_ms();
  LDAP* ld = NULL;
  int rc = ldap_initialize(&ld, argv[1]);
  if (rc != LDAP_SUCCESS) return fail("ldap_initialize", argv[1], rc);
  int version = LDAP_VERSION3, demand = LDAP_OPT_X_TLS_DEMAND, zero = 0;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, argv[2]);
  ldap_set_option(ld, LDAP_OPT_X_TLS_CERTFILE, argv[3]);
  ldap_set_option(ld, LDAP_OPT_X_TLS_KEYFILE, argv[4]);
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &zero);
  struct berval empty = {0, ""};
  rc = ldap_sasl_bind_s(ld, NULL, "EXTERNAL", &empty, NULL, NULL, NULL);
  if (rc != LDAP_SUCCESS) return fail("bind", argv[1], rc);
  struct berval* identity = NULL;
  rc = ldap_whoami_s(ld, &identity, NULL, NULL);
  if (rc != LDAP_SUCCESS) return fail("whoami", argv[1], rc);
  ber_bvfree(identity);
  double t1 = now_ms();

  char* attrs[] = {"sshPublicKeyFingerprint", "sshPublicKeySize", "sshPublicKeyType", "sshPublicKeyContent", NULL};
  size_t searches = 0, keys = 0, values = 0;
  for (int i = 5; i < argc; ++i) {
    size_t len = strlen(argv[i]) + sizeof "ou=sshkeys,";
    char* base = malloc(len);
    snprintf(base, len, "ou=sshkeys,%s", argv[i]);
    LDAPMessage* res = NULL;
    rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_ONELEVEL, "(objectClass=sshPublicKey)", attrs, 0, NULL, NULL, NULL,
                           0, &res);
    ++searches;
    if (rc != LDAP_SUCCESS) return fail("key search", base, rc);
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
      char* dn = ldap_get_dn(ld, e);
      for (char** a = attrs; *a; ++a) {
        struct berval** vals = ldap_get_values_len(ld, e, *a);
        values += (size_t)ldap_count_values_len(vals);
        ldap_value_free_len(vals);
      }
      ldap_memfree(dn);
      ++keys;
    }
    ldap_msgfree(res);
    free(base);
  }
  double t2 = now_ms();
  printf("connect_ms=%.2f load_ms=%.2f total_ms=%.2f searches=%zu keys=%zu values=%zu\n", t1 - t0, t2 - t1, t2 - t0,
         searches, keys, values);
  ldap_unbind_ext_s(ld, NULL, NULL);
  return 0;
}
