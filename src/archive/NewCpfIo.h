// The package writer: the mirror of the package reader (CpfIo), for a server that sends a file
// outside backups (layout in archive/CpfFormat.h). The contents go in chunks of up to 0x8000
// bytes stored as they are (the reader expands imploded chunks; the engine has no implode
// encoder, and a stored chunk is always valid).
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace bueng {

class ByteSink;
class CallContext;

struct PackageArgs {
  std::u16string_view name;  // the target's plain file name
  uint16_t dosDate = 0;
  uint16_t dosTime = 0;
};

// Writes the whole package of `contents` into `sink`: head (with the contents' MD5), name,
// chunks, end mark. A name the reader would refuse (empty, "." or "..", holding "\", "/", ":"
// or NUL, or longer than 130 characters): 0x20000069, nothing written. The sink's failure is
// answered as it is.
[[nodiscard]] uint32_t WritePackage(CallContext& ctx, const PackageArgs& args,
                                    std::span<const uint8_t> contents, ByteSink& sink);

}  // namespace bueng
