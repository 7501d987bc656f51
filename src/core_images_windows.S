// The core executables carried inside the client, in a read-only section of
// the executable (COFF). The assembler reads them at build time. Without a
// path the symbols mark an empty image.

#define TELMIR_IMAGE(name, file)        \
    .globl telmir_##name##_image_start; \
    .globl telmir_##name##_image_end;   \
    .balign 16;                         \
    telmir_##name##_image_start:        \
    .incbin file;                       \
    telmir_##name##_image_end:

#define TELMIR_NO_IMAGE(name)           \
    .globl telmir_##name##_image_start; \
    .globl telmir_##name##_image_end;   \
    telmir_##name##_image_start:        \
    telmir_##name##_image_end:

    .section .rdata$telmir_core_images, "dr"

#ifdef TELMIR_XRAY_IMAGE_FILE
TELMIR_IMAGE(xray, TELMIR_XRAY_IMAGE_FILE)
#else
TELMIR_NO_IMAGE(xray)
#endif

#ifdef TELMIR_SINGBOX_IMAGE_FILE
TELMIR_IMAGE(singbox, TELMIR_SINGBOX_IMAGE_FILE)
#else
TELMIR_NO_IMAGE(singbox)
#endif
