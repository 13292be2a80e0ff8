// Stamping the server's job id into a restore list.
#pragma once
#include <cstdint>

namespace bueng {

class CallContext;

// Puts `jobId` into a restore list whose header still holds the placeholder 0xDEAD: into the
// header and, when it holds the placeholder too, into the first record; then seals the list
// again. The list is replaced as a whole (written beside it, mode 0600, renamed over it), never
// rewritten in place. A list that already holds a job id is left unchanged. Only lists of
// version 0x0201 can be stamped (their job ids lie at file offsets 4 and 90): older ones fail
// with 0x2000100F. An empty path does nothing. The reader's codes (RstIo::OpenList) pass through.
[[nodiscard]] uint32_t StampJobId(CallContext& ctx, const char16_t* path, uint64_t jobId);

}  // namespace bueng
