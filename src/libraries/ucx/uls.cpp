// Code-set names: the system's code set as the locale reports it, the normalisation that
// turns a caller's name into a table name, and the aliases file that maps names to tables.
#include "uls.h"

#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static void upcase(char *s) {
    for (; *s != '\0'; s++)
        if (*s >= 'a' && *s <= 'z')
            *s = (char)(*s - 'a' + 'A');
}

int get_cs_name(char *out, size_t len) {
    if (len == 0)
        return 1;
    setlocale(LC_ALL, "");
    const char *cs = nl_langinfo(CODESET);
    if (cs == nullptr || *cs == '\0')
        cs = "ISO88591";
    size_t n = strlen(cs);
    if (n > len - 1)
        n = len - 1;
    memcpy(out, cs, n);
    out[n] = '\0';
    return 0;
}

int get_table_name(const char *name, char *out, size_t len) {
    if (len == 0)
        return 1;
    size_t n = strlen(name);
    if (n >= len) {
        // a name that does not fit is refused rather than cut into another name
        out[0] = '\0';
        return 1;
    }
    memcpy(out, name, n + 1);
    upcase(out);
    if (strcmp(out, "DOS") == 0 || strcmp(out, "WIN") == 0 || strcmp(out, "OS") == 0) {
        get_cs_name(out, len);
        upcase(out);
    }
    char *s = out;
    if (strncmp(s, "ZUN", 3) == 0)
        s += 3;
    char *d = out;
    for (; *s != '\0'; s++)
        if ((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9'))
            *d++ = *s;
    *d = '\0';
    get_alias(out, len);
    return 0;
}

static FILE *open_aliases(void) {
    char path[256];
    const char *dir = getenv("UCXDIR");
    FILE *f = nullptr;
    if (dir != nullptr && *dir != '\0') {
        size_t n = strlen(dir);
        if (n <= 237) {
            snprintf(path, sizeof path, "%s/codeset/aliases", dir);
            f = fopen(path, "re");
        }
        if (f == nullptr && n <= 245) {
            snprintf(path, sizeof path, "%s/aliases", dir);
            f = fopen(path, "re");
        }
    }
    if (f == nullptr)
        f = fopen("aliases", "re");
    return f;
}

int get_alias(char *name, size_t len) {
    if (len == 0)
        return 1;
    FILE *f = open_aliases();
    if (f == nullptr)
        return 1;
    char line[128];
    size_t nlen = strlen(name);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '#')
            continue;
        char *w1 = line;
        while (is_space(*w1))
            w1++;
        char *e1 = w1;
        while (*e1 != '\0' && !is_space(*e1))
            e1++;
        if ((size_t)(e1 - w1) != nlen || memcmp(w1, name, nlen) != 0)
            continue;
        char *w2 = e1;
        while (is_space(*w2))
            w2++;
        char *e2 = w2;
        while (*e2 != '\0' && !is_space(*e2))
            e2++;
        if (e2 == w2 || *e2 == '\0')
            continue; // one word only, or the second runs to the end without a line end
        size_t n = (size_t)(e2 - w2);
        if (n > len - 1)
            n = len - 1;
        memcpy(name, w2, n);
        name[n] = '\0';
        break;
    }
    fclose(f);
    return 0;
}

int ucx_os_cs_name(char *buffer, size_t len) {
    get_table_name("OS", buffer, len);
    return 0;
}
