/* A loader audit module (LD_AUDIT) that hides every Qt library: a process
 * run with it starts, or loads a module, as on a machine without Qt. */
/* The loader's audit interface in <link.h> is a GNU extension. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier) */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

unsigned int la_version(unsigned int version) {
    return version < LAV_CURRENT ? version : LAV_CURRENT;
}

char* la_objsearch(const char* name, uintptr_t* cookie, unsigned int flag) {
    (void)cookie;
    (void)flag;
    const char* base = strrchr(name, '/');
    base = base != NULL ? base + 1 : name;
    if (strncmp(base, "libQt", strlen("libQt")) == 0) {
        return NULL;
    }
    /* The loader's interface hands the name back as char*; nothing writes to it. */
    char* same;
    memcpy(&same, &name, sizeof same);
    return same;
}
