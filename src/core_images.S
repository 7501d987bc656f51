// The core executables carried inside the client. The assembler reads them at
// build time; they sit in a read-only section and are paged in only when an
// extraction reads them. Without a path the symbols mark an empty image.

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

    .section .rodata.telmir_core_images, "a", @progbits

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

    .section .note.GNU-stack, "", @progbits
