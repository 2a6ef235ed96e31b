/* A provider for the tests that stands in for a FIPS module: it offers
 * the default provider's algorithms (loaded in a library context of its own)
 * but for those a FIPS module lacks (ChaCha20, X25519 and X448, EdDSA, SM2,
 * DSA, finite-field DH and every cipher but AES in GCM, CTR and ECB modes),
 * each marked "fips=yes" as a FIPS module marks its own. Built by the test
 * that loads it through OPENSSL_CONF. */
#include <stdlib.h>
#include <string.h>

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#define OPERATIONS 32

static OSSL_LIB_CTX *inner;
static OSSL_PROVIDER *deflt;
static OSSL_ALGORITHM *offered[OPERATIONS];

static int has_name(const char *names, const char *name) {
  size_t n = strlen(name);
  for (const char *at = names; at != NULL; at = strchr(at, ':')) {
    if (*at == ':') at++;
    if (strncmp(at, name, n) == 0 && (at[n] == ':' || at[n] == '\0')) return 1;
  }
  return 0;
}

static int kept(int operation, const char *names) {
  static const char *const lacking[] = {"X25519", "X448", "ED25519", "ED448", "SM2", "DSA", "DH", "DHX", NULL};
  if (operation == OSSL_OP_CIPHER)
    return strncmp(names, "AES-", 4) == 0 &&
           (strstr(names, "-GCM") != NULL || strstr(names, "-CTR") != NULL || strstr(names, "-ECB") != NULL);
  if (operation == OSSL_OP_KEYMGMT || operation == OSSL_OP_KEYEXCH || operation == OSSL_OP_SIGNATURE ||
      operation == OSSL_OP_ENCODER || operation == OSSL_OP_DECODER) {
    for (int i = 0; lacking[i] != NULL; i++)
      if (has_name(names, lacking[i])) return 0;
  }
  return 1;
}

/* "provider=default,..." becomes "provider=fips-like,fips=yes,...", with
 * any "fips" the default provider gave dropped. */
static const char *marked(const char *properties) {
  const char *rest = properties != NULL && strncmp(properties, "provider=default", 16) == 0 ? properties + 16 : "";
  size_t size = strlen("provider=fips-like,fips=yes") + strlen(rest) + 1;
  char *text = malloc(size);
  if (text == NULL) return NULL;
  strcpy(text, "provider=fips-like,fips=yes");
  while (*rest == ',') {
    const char *end = strchr(rest + 1, ',');
    size_t n = end != NULL ? (size_t)(end - rest) : strlen(rest);
    if (strncmp(rest, ",fips=", 6) != 0) strncat(text, rest, n);
    rest += n;
  }
  return text;
}

static const OSSL_ALGORITHM *query(void *provctx, int operation, int *no_cache) {
  (void)provctx;
  *no_cache = 0;
  return operation >= 0 && operation < OPERATIONS ? offered[operation] : NULL;
}

static int capabilities(void *provctx, const char *capability, OSSL_CALLBACK *cb, void *arg) {
  (void)provctx;
  return OSSL_PROVIDER_get_capabilities(deflt, capability, cb, arg);
}

static void teardown(void *provctx) { (void)provctx; }

static const OSSL_DISPATCH dispatch[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, (void (*)(void))query},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, (void (*)(void))capabilities},
    {OSSL_FUNC_PROVIDER_TEARDOWN, (void (*)(void))teardown},
    {0, NULL}};

int OSSL_provider_init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in, const OSSL_DISPATCH **out,
                       void **provctx) {
  (void)handle;
  (void)in;
  inner = OSSL_LIB_CTX_new();
  if (inner == NULL || (deflt = OSSL_PROVIDER_load(inner, "default")) == NULL) return 0;
  for (int operation = 1; operation < OPERATIONS; operation++) {
    int no_cache = 0;
    const OSSL_ALGORITHM *all = OSSL_PROVIDER_query_operation(deflt, operation, &no_cache);
    if (all == NULL) continue;
    size_t count = 0;
    while (all[count].algorithm_names != NULL) count++;
    OSSL_ALGORITHM *copy = calloc(count + 1, sizeof *copy);
    if (copy == NULL) return 0;
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
      if (!kept(operation, all[i].algorithm_names)) continue;
      copy[used] = all[i];
      copy[used].property_definition = marked(all[i].property_definition);
      if (copy[used].property_definition == NULL) return 0;
      used++;
    }
    offered[operation] = copy;
  }
  *provctx = OSSL_PROVIDER_get0_provider_ctx(deflt);
  *out = dispatch;
  return 1;
}
