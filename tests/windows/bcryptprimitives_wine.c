/* For the tests under Wine only: Debian 12's Wine 8 has no
 * bcryptprimitives.dll, whose ProcessPrng every program of Go 1.22 and later
 * (the cores) loads at its start, and dies without. This stand-in hands the
 * call on to bcrypt's system random numbers, as Windows' own does. */
// bcrypt.h needs the types windows.h declares.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        ULONG chunk = size > 0x40000000 ? 0x40000000 : (ULONG)size;
        if (BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return FALSE;
        data += chunk;
        size -= chunk;
    }
    return TRUE;
}
