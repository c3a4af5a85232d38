/* The kernel filter driver's interface as the filter loader uses it: the device, its
 * two requests and their 24-byte argument. The loader reaches the device only through
 * kzdrv_open, kzdrv_ioctl and kzdrv_close (open, ioctl, close).
 *
 * A character device at the path gets the real calls. A regular file there is the
 * stand-in device: it checks a configuration with the compiler's own reader and keeps
 * the accepted image as the file's content (empty when nothing is loaded).
 */
#ifndef KZDRV_H
#define KZDRV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KZA_DEVICE "/dev/kza"
#define KZA_IOCTL_SET_FILTER_CONFIG 0x0100F800u
#define KZA_IOCTL_CLR_FILTER_CONFIG 0x0A000000u
/* The driver's answer to a clear request when no configuration is loaded. */
#define KZA_NOT_LOADED (-10017)

typedef struct kza_filter_config_arg {
    uint64_t addr; /* user-space address of the image, 0 for clear */
    uint64_t reserved0;
    uint32_t length; /* image length in bytes, 0 for clear */
    uint32_t reserved1;
} kza_filter_config_arg;
#ifdef __cplusplus
static_assert(sizeof(kza_filter_config_arg) == 24, "kza_filter_config_arg");
#else
_Static_assert(sizeof(kza_filter_config_arg) == 24, "kza_filter_config_arg");
#endif

/* As open(2), ioctl(2) and close(2). A driver result below -4095 comes back as the
 * return value itself; -1 comes with errno. */
int kzdrv_open(const char *path, int flags);
int kzdrv_ioctl(int fd, unsigned long request, void *arg);
int kzdrv_close(int fd);

#ifdef __cplusplus
}
#endif

#endif /* KZDRV_H */
