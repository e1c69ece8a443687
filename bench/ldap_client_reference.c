/* The same searches as ldap_client_bench, made with OpenLDAP's own C client library, for
 * side-by-side figures.
 *
 *   ldap_client_reference URL CA CERT KEY BASE N
 */
#include <stdio.h>
#include <stdlib.h>

#include "reference_client.h"

/* Connects through connect_external, repeats the base search n times for the ou attribute alone,
   then runs one one-level search and decodes everything it returns. Clock readings between the
   stages give the three durations, so freeing the results and decoding the entries count towards
   their stage. Any LDAP failure goes through fail, whose return value of 1 becomes the exit
   status. */
static int fail(const char* what, int rc) {
  fprintf(stderr, "%s: %s\n", what, ldap_err2string(rc));
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s URL CA CERT KEY BASE N\n", argv[0]);
    return 2;
  }
  const char* base = argv[5];
  int n = atoi(argv[6]);
  double t0 = now_ms();
  LDAP* ld = NULL;
  const char* step = NULL;
  int rc = connect_external(argv[1], argv[2], argv[3], argv[4], &ld, &step);
  if (rc != LDAP_SUCCESS) return fail(step, rc);
  double t1 = now_ms();

  /* libldap finds the end of the attribute list by its NULL. */
  char* ou[] = {"ou", NULL};
  for (int i = 0; i < n; ++i) {
    LDAPMessage* res = NULL;
    rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_BASE, "(objectClass=*)", ou, 0, NULL, NULL, NULL, 0, &res);
    if (rc != LDAP_SUCCESS) return fail("base search", rc);
    ldap_msgfree(res);
  }
  double t2 = now_ms();

  LDAPMessage* res = NULL;
  rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", NULL, 0, NULL, NULL, NULL, 0, &res);
  if (rc != LDAP_SUCCESS) return fail("one-level search", rc);
  /* Decode every entry as our client does: DN, attribute names and all values. */
  size_t entries = 0, values = 0;
  /* The entries point into res, so res may be freed only after this loop. */
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    ++entries;
    char* dn = ldap_get_dn(ld, e);
    ldap_memfree(dn);
    BerElement* ber = NULL;
    for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
      struct berval** vals = ldap_get_values_len(ld, e, a);
      values += (size_t)ldap_count_values_len(vals);
      ldap_value_free_len(vals);
      ldap_memfree(a);
    }
    /* The 0 frees the BerElement but not the buffer, which belongs to the message and goes with
       ldap_msgfree. */
    ber_free(ber, 0);
  }
  ldap_msgfree(res);
  double t3 = now_ms();
  printf("connect_ms=%.2f base_searches=%d base_total_ms=%.2f one_level_entries=%zu values=%zu one_level_ms=%.2f\n",
         t1 - t0, n, t2 - t1, entries, values, t3 - t2);
  ldap_unbind_ext_s(ld, NULL, NULL);
  return 0;
}
