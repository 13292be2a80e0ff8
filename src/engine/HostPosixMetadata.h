// The host's record of an entry's Linux metadata (BuEngPosixMetadata) from the variables a
// browsing operation returns: the one place the catalog item becomes host bytes.
#pragma once
#include <cstdint>

#include "bueng/bueng.h"

namespace bueng::engine {

// Reads only the bytes given: 0 with `out` filled, 0x20000069 for a null out (or null variables
// with a length), 0x200008AD when the variables hold no such item or hold it damaged.
uint32_t ReadHostPosixMetadata(const uint8_t* variables, uint32_t length, BuEngPosixMetadata* out);

}  // namespace bueng::engine
