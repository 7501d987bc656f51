/* A stand-in for pkexec whose answer the test controls: installed setuid
 * root beside a root-owned file "pkexec-answer" ("allow", "cancel" or
 * anything else for a refusal), it answers like pkexec does and appends each
 * call to "pkexec-calls" in the same folder. */
#define _GNU_SOURCE
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 127;
    self[n] = '\0';
    const char* dir = dirname(self);
    char path[PATH_MAX + 32];

    uid_t caller = getuid();
    snprintf(path, sizeof path, "%s/pkexec-calls", dir);
    FILE* calls = fopen(path, "a");
    if (calls != NULL) {
        fprintf(calls, "%u", (unsigned)caller);
        for (int i = 1; i < argc; ++i) fprintf(calls, " %s", argv[i]);
        fputc('\n', calls);
        fclose(calls);
    }

    char answer[32] = "";
    snprintf(path, sizeof path, "%s/pkexec-answer", dir);
    FILE* f = fopen(path, "r");
    if (f != NULL) {
        if (fgets(answer, sizeof answer, f) == NULL) answer[0] = '\0';
        fclose(f);
    }
    answer[strcspn(answer, "\n")] = '\0';
    if (strcmp(answer, "cancel") == 0) {
        fprintf(stderr, "Error executing command as another user: Request dismissed\n");
        return 126;
    }
    if (strcmp(answer, "allow") != 0 || argc < 2 || argv[1][0] != '/') {
        fprintf(stderr, "Error executing command as another user: Not authorized\n");
        return 127;
    }
    char uid[32];
    snprintf(uid, sizeof uid, "%u", (unsigned)caller);
    if (clearenv() != 0 || setenv("PKEXEC_UID", uid, 1) != 0 ||
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1) != 0 || setgid(0) != 0 ||
        setuid(0) != 0) {
        return 127;
    }
    execv(argv[1], argv + 1);
    perror("pkexec stand-in: exec");
    return 127;
}
