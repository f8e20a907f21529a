// Process-wide state: the two built-in code sets, the default and the system code set made on
// first use from UCX_CODESET and the locale, and the NLSPATH and UCXDIR strings handed to the
// environment. Nothing here is locked; callers serialise.
#include "init.h"

#include "codeset.h"
#include "ucx_int.h"
#include "uls.h"

#include <stdlib.h>
#include <string.h>

static UcxCodeSet utf8_uc_ch_t = {nullptr, UCX_TYPE_UTF8, "UTF8", 0, 0, 0, 0, 0};
static UcxCodeSet os_uc_ch_t = {nullptr, UCX_TYPE_OS, "OS", 0, 0, 0, 0, 0};

UcxCodeSet *const utf8_cs = &utf8_uc_ch_t;
UcxCodeSet *const os_cs = &os_uc_ch_t;
UcxCodeSet *def_cs = &os_uc_ch_t;
UcxCodeSet *os_loc_cs = &os_uc_ch_t;
unsigned char ucx_initialized;
UcxCodeSet *ucx_init_def_cs;

// The assignments last handed to putenv. The environment keeps pointing at them, so they are
// released only when replaced, never by ucx_uninit.
static char *nls_path;
static char *ucxdir;

UcxCodeSet *ucx_resolve_cs(UcxCodeSet *cs) {
    if (cs != nullptr)
        return cs;
    if (!ucx_initialized)
        ucx_init();
    return def_cs;
}

int ucx_init(void) {
    char name[128];
    if (ucx_initialized)
        return 0;
    ucx_initialized = 1;
    const char *want = getenv("UCX_CODESET");
    if (want == nullptr || *want == '\0')
        want = "OS";
    UcxCodeSet *cs = nullptr;
    if (get_table_name(want, name, sizeof name) == 0)
        cs = ucx_cs_new(name);
    if (cs == nullptr)
        cs = ucx_cs_new("DEFAULT");
    if (cs != nullptr)
        def_cs = ucx_init_def_cs = cs;
    ucx_os_cs_name(name, sizeof name);
    cs = ucx_cs_new(name);
    if (cs == nullptr)
        cs = ucx_cs_new("OSDEFAULT");
    if (cs != nullptr)
        os_loc_cs = cs;
    return 0;
}

int ucx_uninit(void) {
    if (!ucx_initialized)
        return 0;
    ucx_initialized = 0;
    ucx_cs_free(def_cs);
    ucx_cs_free(os_loc_cs);
    ucx_cs_free(ucx_init_def_cs);
    return 0;
}

// Hands "<var>=<a><b><c>" to the environment and replaces *held by it; -1 without memory.
static int hand_to_env(char **held, const char *var, const char *a, const char *b, const char *c) {
    size_t lv = strlen(var), la = strlen(a), lb = strlen(b), lc = strlen(c);
    char *s = (char *)malloc(lv + la + lb + lc + 2);
    if (s == nullptr)
        return -1;
    memcpy(s, var, lv);
    s[lv] = '=';
    memcpy(s + lv + 1, a, la);
    memcpy(s + lv + 1 + la, b, lb);
    memcpy(s + lv + 1 + la + lb, c, lc + 1);
    if (putenv(s) != 0) {
        free(s);
        return -1;
    }
    free(*held);
    *held = s;
    return 0;
}

int ucx_set_nlspath(const char *path) {
    return hand_to_env(&nls_path, "NLSPATH", path != nullptr ? path : "", "", "");
}

int ucx_prepend_nlspath(const char *path) {
    return hand_to_env(&nls_path, "NLSPATH", path != nullptr ? path : "", ":", ucx_get_nlspath());
}

const char *ucx_get_nlspath(void) {
    const char *v = getenv("NLSPATH");
    return v != nullptr ? v : "";
}

int ucx_set_dir(const char *dir) {
    return hand_to_env(&ucxdir, "UCXDIR", dir != nullptr ? dir : "", "", "");
}

const char *ucx_get_dir(void) {
    const char *v = getenv("UCXDIR");
    return v != nullptr ? v : "";
}
