// Preloaded into the test programs of a cross build that run under a user-mode
// emulator (qemu-aarch64): such an emulator cannot start another program of
// its own architecture by itself (the host kernel has no handler for it), so
// execv of one (GoogleTest's death tests start the test program again) goes
// through the emulator instead. Other programs (the host's /bin/sh) start as
// they are.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The emulator's words (ZURUDUVE_EXEC_EMULATOR, from the build), space-separated.
static const char kEmulator[] = ZURUDUVE_EXEC_EMULATOR;

// Nothing this process starts inherits the preload: a host program would
// only warn about a library of another architecture.
__attribute__((constructor)) static void dropPreload(void) { unsetenv("LD_PRELOAD"); }

static int isOwnArchitecture(const char* path) {
    Elf64_Ehdr h;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t got = read(fd, &h, sizeof h);
    close(fd);
    return got == (ssize_t)sizeof h && memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 && h.e_machine == EM_AARCH64;
}

int execv(const char* path, char* const argv[]) {
    if (!isOwnArchitecture(path)) return execve(path, argv, environ);
    char words[sizeof kEmulator];
    memcpy(words, kEmulator, sizeof kEmulator);
    size_t n = 0;
    while (argv[n]) ++n;
    char* args[64 + n + 1];
    size_t k = 0;
    for (char* w = strtok(words, " "); w && k < 64; w = strtok(NULL, " ")) args[k++] = w;
    args[k++] = (char*)path;
    for (size_t i = 1; i <= n; ++i) args[k++] = argv[i];  // argv[n] is the terminating null
    return execve(args[0], args, environ);
}
