/* The searches of a velmora generate run with explicit key owners, made with OpenLDAP's own
 * C client on one connection: bind, WhoAmI, then one key search per owner in the order
 * given. Every value is read, nothing is printed but the figures.
 *
 *   velmora_reference URL CA CERT KEY OWNER_DN...
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reference_client.h"

static int fail(const char* what, const char* dn, int rc) {
  fprintf(stderr, "%s %s: %s\n", what, dn, ldap_err2string(rc));
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s URL CA CERT KEY OWNER_DN...\n", argv[0]);
    return 2;
  }
  double t0 = now_ms();
  LDAP* ld = NULL;
  const char* step = NULL;
  int rc = connect_external(argv[1], argv[2], argv[3], argv[4], &ld, &step);
  if (rc != LDAP_SUCCESS) return fail(step, argv[1], rc);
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
