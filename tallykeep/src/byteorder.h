/* Loads and stores of the integers in the module's request and reply
 * buffers: native byte order, at any alignment (the layouts are packed).
 * Header only; nothing here allocates or fails. */
#ifndef TALLYKEEP_BYTEORDER_H
#define TALLYKEEP_BYTEORDER_H

#include <stdint.h>
#include <string.h>

static inline void put_u32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static inline void put_i64(uint8_t *p, int64_t v) { memcpy(p, &v, 8); }

static inline uint32_t get_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static inline int64_t get_i64(const uint8_t *p)
{
    int64_t v;
    memcpy(&v, p, 8);
    return v;
}

#endif
