// Process-wide state of the code-set library: the built-in code sets, the default and the
// system code set, lazy initialisation and the NLSPATH and UCXDIR settings.
#ifndef KORV_UCX_INIT_H
#define KORV_UCX_INIT_H

struct UcxCodeSet;

extern UcxCodeSet *const utf8_cs; // built-in UTF-8 code set, never freed
extern UcxCodeSet *const os_cs;   // built-in "OS" pass-through code set, never freed
extern UcxCodeSet *def_cs;        // used wherever a call passes a null handle
extern UcxCodeSet *os_loc_cs;     // the system's code set
extern unsigned char ucx_initialized;
// The default handle ucx_init made: released by ucx_uninit even after ucx_set_def_cs has
// replaced it, so that replacing the default loses nothing.
extern UcxCodeSet *ucx_init_def_cs;

// cs, or the default code set (initialising the library first) when cs is null.
UcxCodeSet *ucx_resolve_cs(UcxCodeSet *cs);

int ucx_init(void);
int ucx_uninit(void);
int ucx_set_nlspath(const char *path);
int ucx_prepend_nlspath(const char *path);
const char *ucx_get_nlspath(void);
int ucx_set_dir(const char *dir);
const char *ucx_get_dir(void);

#endif
