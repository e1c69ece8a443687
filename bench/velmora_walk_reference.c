/* The searches of velmora's key-owner walk and key loading, made with OpenLDAP's own C
 * client library for side-by-side figures: the same base-object searches in the same
 * depth-first order, then one key search per distinct owner.
 *
 *   velmora_walk_reference URL CA CERT KEY DEVICE_DN
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reference_client.h"

/* Starts at one device, follows its owner, project and administrator values depth first, and then
   loads the keys of each DN met on the way. walk and classify_and_walk call each other, while
   push_owner gathers the DNs in the shared owners array; main passes that array to load_keys only
   once the walk is over. The connection and the counters are shared in the same way, so
   connect_external must fill ld before any search. Errors exit on the spot, which spares the
   recursion from passing them back. */
static LDAP* ld;
static char** owners;
static size_t owner_count, owner_cap, searches, keys;

static void die(const char* what, const char* dn, int rc) {
  fprintf(stderr, "%s %s: %s\n", what, dn, ldap_err2string(rc));
  exit(1);
}

/* Keeps first-seen order and stores its own copy, since walk frees the string it passes. The
   comparison is by exact bytes, so DNs that differ only in case are two owners. Capacity goes from
   0 to 64, then doubles to 128 when the 65th distinct DN arrives. */
static void push_owner(const char* dn) {
  for (size_t i = 0; i < owner_count; ++i)
    if (strcmp(owners[i], dn) == 0) return;
  if (owner_count == owner_cap) {
    owner_cap = owner_cap ? owner_cap * 2 : 64;
    owners = realloc(owners, owner_cap * sizeof *owners);
  }
  owners[owner_count++] = strdup(dn);
}

enum walker { DEVICE, PROJECT, ORGANIZATION };
static void walk(const char* dn, enum walker kind);

/* The generated data has no blanks after commas, so plain substrings do for the patterns. */
static void classify_and_walk(const char* dn) {
  /* People are leaves: already recorded as owners by walk, they lead to no further search. */
  if (strstr(dn, "ou=people,dc=")) return;
  if (strstr(dn, "ou=projects,dc=")) return walk(dn, PROJECT);
  if (strstr(dn, "ou=organizations,dc=")) return walk(dn, ORGANIZATION);
  const char* accounts = strstr(dn, "ou=accounts,cn=");
  /* Must come before the device test: "uid=a,ou=accounts,cn=h,ou=devices,dc=x" also contains
     "ou=devices,dc=" and would otherwise be walked as a device. */
  if (accounts && strstr(accounts, ",ou=devices,dc=")) return;
  if (strstr(dn, "ou=devices,dc=")) return walk(dn, DEVICE);
  fprintf(stderr, "unknown DN %s\n", dn);
  exit(1);
}

static void walk(const char* dn, enum walker kind) {
  static char* device_attrs[] = {"owner", "relatedToProject", "systemAdministrator", NULL};
  static char* project_attrs[] = {"leader", "member", "client", NULL};
  static char* organization_attrs[] = {"owner", "systemAdministrator", NULL};
  char** attrs = kind == DEVICE ? device_attrs : kind == PROJECT ? project_attrs : organization_attrs;
  LDAPMessage* res = NULL;
  int rc = ldap_search_ext_s(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, NULL, NULL, NULL, 0, &res);
  ++searches;
  if (rc != LDAP_SUCCESS) die("walk search", dn, rc);
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    for (char** a = attrs; *a; ++a) {
      struct berval** vals = ldap_get_values_len(ld, e, *a);
      /* vals is null when the entry lacks the attribute, and the loop then does nothing. */
      for (int i = 0; vals && vals[i]; ++i) {
        char* v = strndup(vals[i]->bv_val, vals[i]->bv_len);
        /* Recorded before descending, so a project or organization precedes the DNs found below
           it. A duplicate is not stored again but is still walked, so searches counts repeat
           visits. */
        push_owner(v);
        /* The attribute itself settles the kind here, so the DN is not matched against the
           patterns. */
        if (kind == DEVICE && strcmp(*a, "relatedToProject") == 0) {
          walk(v, PROJECT);
        } else {
          classify_and_walk(v);
        }
        free(v);
      }
      ldap_value_free_len(vals);
    }
  }
  ldap_msgfree(res);
}

static void load_keys(const char* owner) {
  static char* attrs[] = {"sshPublicKeyFingerprint", "sshPublicKeySize", "sshPublicKeyType", "sshPublicKeyContent",
                          NULL};
  /* sizeof counts the terminating NUL, so the prefix adds 12: a 20-character owner gives 32 bytes
     for 31 characters and the NUL. */
  size_t len = strlen(owner) + sizeof "ou=sshkeys,";
  char* base = malloc(len);
  snprintf(base, len, "ou=sshkeys,%s", owner);
  LDAPMessage* res = NULL;
  int rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_ONELEVEL, "(objectClass=sshPublicKey)", attrs, 0, NULL, NULL, NULL,
                             0, &res);
  ++searches;
  /* An owner without an ou=sshkeys entry yields noSuchObject and ends the run, unlike one whose
     entry is merely empty. */
  if (rc != LDAP_SUCCESS) die("key search", base, rc);
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    /* The values are decoded and dropped at once, so that this work is part of load_ms. */
    for (char** a = attrs; *a; ++a) ldap_value_free_len(ldap_get_values_len(ld, e, *a));
    ldap_memfree(dn);
    ++keys;
  }
  ldap_msgfree(res);
  free(base);
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s URL CA CERT KEY DEVICE_DN\n", argv[0]);
    return 2;
  }
  double t0 = now_ms();
  const char* step = NULL;
  int rc = connect_external(argv[1], argv[2], argv[3], argv[4], &ld, &step);
  if (rc != LDAP_SUCCESS) die(step, argv[1], rc);
  double t1 = now_ms();
  walk(argv[5], DEVICE);
  double t2 = now_ms();
  for (size_t i = 0; i < owner_count; ++i) load_keys(owners[i]);
  double t3 = now_ms();
  printf("connect_ms=%.2f walk_ms=%.2f load_ms=%.2f total_ms=%.2f owners=%zu searches=%zu keys=%zu\n", t1 - t0,
         t2 - t1, t3 - t2, t3 - t0, owner_count, searches, keys);
  ldap_unbind_ext_s(ld, NULL, NULL);
  return 0;
}
