// The host's local-media handler (installed with SetLocalMediaHandler) seen as the engine's
// LocalMediaHandler: each operation goes through the host's table of functions with the records
// in the host's layout. A host operation that fails (nonzero result) without naming an engine
// code answers 0x20002AF8, so that the failure is never recorded as success.
#pragma once
#include <memory>

#include "bueng/bueng.h"
#include "media/LocalMedia.h"

namespace bueng::engine {

std::unique_ptr<LocalMediaHandler> MakeHostMediaHandler(BuEngLocalMediaHandler* host);

// The handler a local operation uses now: the host's when one is installed, else a fresh
// built-in one. `builtIn` tells which (the built-in one digests its copies).
std::unique_ptr<LocalMediaHandler> CurrentMediaHandler(bool& builtIn);

}  // namespace bueng::engine
