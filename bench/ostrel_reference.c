/* The searches of one ostrel run made with OpenLDAP's own C client on one connection:
 * WhoAmI, the device search, per device the sshHostname address lookup (when set) and the
 * key search. Every value is read, nothing is printed but the figures.
 *
 *   ostrel_reference URL CA CERT KEY BASE
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reference_client.h"

static int fail(const char* what, int rc) {
  fprintf(stderr, "%s: %s\n", what, ldap_err2string(rc));
  return 1;
}

static size_t searches = 0, entries = 0, values = 0;
/* Time spent in the address lookups, which the server answers without an index on cn. */
static double lookup_ms = 0;

/* One one-level search whose entries and values are all read. */
static int search(LDAP* ld, const char* base, const char* filter, char** attrs, LDAPMessage** out) {
  ++searches;
  int rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_ONELEVEL, filter, attrs, 0, NULL, NULL, NULL, 0, out);
  if (rc != LDAP_SUCCESS) return rc;
  for (LDAPMessage* e = ldap_first_entry(ld, *out); e; e = ldap_next_entry(ld, e)) {
    ++entries;
    for (char** a = attrs; *a; ++a) {
      struct berval** vals = ldap_get_values_len(ld, e, *a);
      values += (size_t)ldap_count_values_len(vals);
      ldap_value_free_len(vals);
    }
  }
  return LDAP_SUCCESS;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s URL CA CERT KEY BASE\n", argv[0]);
    return 2;
  }
  double t0 = now_ms();
  LDAP* ld = NULL;
  const char* step = NULL;
  int rc = connect_external(argv[1], argv[2], argv[3], argv[4], &ld, &step);
  if (rc != LDAP_SUCCESS) return fail(step, rc);
  struct berval* identity = NULL;
  rc = ldap_whoami_s(ld, &identity, NULL, NULL);
  if (rc != LDAP_SUCCESS) return fail("whoami", rc);
  ber_bvfree(identity);
  double t1 = now_ms();

  char devices_base[1024];
  snprintf(devices_base, sizeof devices_base, "ou=devices,%s", argv[5]);
  char* device_attrs[] = {"cn", "ipHostNumber", "sshHostname", "sshPort", "sshAdditionalPort", NULL};
  char* address_attrs[] = {"ipHostNumber", NULL};
  char* key_attrs[] = {"sshPublicKeyType", "sshPublicKeyContent", NULL};
  LDAPMessage* devices = NULL;
  rc = search(ld, devices_base, "(objectClass=*)", device_attrs, &devices);
  if (rc != LDAP_SUCCESS) return fail("device search", rc);
  for (LDAPMessage* d = ldap_first_entry(ld, devices); d; d = ldap_next_entry(ld, d)) {
    struct berval** hostname = ldap_get_values_len(ld, d, "sshHostname");
    if (hostname && hostname[0]) {
      struct berval escaped = {0, NULL};
      ldap_bv2escaped_filter_value(hostname[0], &escaped);
      char filter[1024];
      snprintf(filter, sizeof filter, "(&(cn=%s)(ipHostNumber=*))", escaped.bv_val);
      ber_memfree(escaped.bv_val);
      LDAPMessage* res = NULL;
      double l0 = now_ms();
      rc = search(ld, devices_base, filter, address_attrs, &res);
      lookup_ms += now_ms() - l0;
      if (rc != LDAP_SUCCESS) return fail("address lookup", rc);
      ldap_msgfree(res);
    }
    ldap_value_free_len(hostname);
    char* dn = ldap_get_dn(ld, d);
    char keys_base[1024];
    snprintf(keys_base, sizeof keys_base, "ou=sshkeys,%s", dn);
    ldap_memfree(dn);
    LDAPMessage* res = NULL;
    rc = search(ld, keys_base, "(objectClass=sshPublicKey)", key_attrs, &res);
    if (rc != LDAP_SUCCESS) return fail("key search", rc);
    ldap_msgfree(res);
  }
  ldap_msgfree(devices);
  double t2 = now_ms();
  printf("connect_ms=%.2f searches=%zu entries=%zu values=%zu walk_ms=%.2f lookup_ms=%.2f\n", t1 - t0, searches,
         entries, values, t2 - t1, lookup_ms);
  ldap_unbind_ext_s(ld, NULL, NULL);
  return 0;
}
