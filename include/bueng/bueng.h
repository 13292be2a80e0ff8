/* The host interface of the bueng backup engine (C11 and C++20). */
#ifndef BUENG_BUENG_H
#define BUENG_BUENG_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(__GNUC__)
#define BUENG_API __attribute__((visibility("default")))
#else
#define BUENG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the engine version (706). */
BUENG_API uint32_t BuEngGetVersion(uint32_t* version);

#ifdef __cplusplus
}
#endif

#endif /* BUENG_BUENG_H */
