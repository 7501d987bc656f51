#include "core_images.h"

namespace telmir {

extern "C" {
extern const unsigned char telmir_xray_image_start[];
extern const unsigned char telmir_xray_image_end[];
extern const unsigned char telmir_singbox_image_start[];
extern const unsigned char telmir_singbox_image_end[];
}

// Only the bounds are taken here; no byte of an image is read.
std::span<const unsigned char> embeddedXray() {
    return {telmir_xray_image_start, telmir_xray_image_end};
}

std::span<const unsigned char> embeddedSingbox() {
    return {telmir_singbox_image_start, telmir_singbox_image_end};
}

}  // namespace telmir
