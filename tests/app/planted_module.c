/* A shared library that must never be loaded from where it is planted: when
 * it is, it leaves a file named by ORVEX_PLANTED_MARKER. It also answers as
 * a wizard module of another build. */
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void Planted(void) {
    const char* marker = getenv("ORVEX_PLANTED_MARKER");
    if (marker != NULL) {
        const int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            close(fd);
        }
    }
}

/* The first field of the program's entry record: an interface of the future. */
const int OrvexWizardEntry[16] = {999};
