// The library's exported entry points: the only symbols the shared library makes visible.
#include "bueng/bueng.h"

#include "base/EngineCodes.h"
#include "catalog/DbIo.h"
#include "engine/BrowseOps.h"
#include "engine/BuEng.h"
#include "engine/BuEngImp.h"
#include "engine/HostPosixMetadata.h"
#include "engine/HostSettings.h"
#include "platform/VolumeMap.h"

#include <algorithm>
#include <cstring>
#include <string>

static constexpr const char kModule[] = "Exports";

// Copies a translated path with its terminator into the caller's buffer of `capacity` units; a
// buffer too small is recorded (the host is answered 0x2000089A, never success with nothing
// written).
namespace {

template <typename Char>
uint32_t CopyOut(bueng::CallContext& ctx, const std::basic_string<Char>& text, Char* out,
                 uint32_t capacity, uint32_t* needed) {
  // The needed count includes the terminator and is written whenever needed is non-null, even when
  // the copy fails, so a host can call with no buffer to learn the size. Example: a 4-unit text
  // needs 5, and a capacity of 4 is refused.
  const uint32_t units = static_cast<uint32_t>(text.size()) + 1;
  if (needed) *needed = units;
  if (!out || capacity < units) return BU_FAIL(ctx, bueng::code::kBufferTooSmall);
  // copy writes no terminator, so one is added after the text.
  text.copy(out, text.size());
  out[text.size()] = 0;
  return 0;
}

}  // namespace

extern "C" {

// Answers without the lock or a context: a null pointer returns the invalid-argument code
// directly, otherwise the built-in version is stored.
BUENG_API uint32_t BuEngGetVersion(uint32_t* version) {
  if (!version) return bueng::code::kInvalidArgument;
  *version = BUENG_VERSION;
  return 0;
}

// Also runs outside RunOperation; it hands out the one interface object.
BUENG_API uint32_t BuEngGetInterface(BuEngInterface** engine) {
  if (!engine) return bueng::code::kInvalidArgument;
  *engine = bueng::engine::Interface();
  return 0;
}

BUENG_API uint32_t BuEngSetDriveRoot(const char16_t* root, const char* hostFolder) {
  // The volume map is read by every operation: it changes only under the engine lock.
  return bueng::engine::RunOperation(bueng::engine::Locking::kTake, [&](bueng::CallContext& ctx) {
    const uint32_t rc = bueng::platform::SetDriveRoot(root, hostFolder);
    // The code is recorded in the context so that RunOperation returns it to the host through
    // GetReturnCode.
    if (rc != 0) (void)ctx.SetError("Exports", __LINE__, rc);
    return rc;
  });
}

BUENG_API uint32_t BuEngSetEngineValue(const char16_t* name, uint32_t value) {
  // The settings are read at the start of each operation that uses them, under the engine lock.
  return bueng::engine::RunOperation(bueng::engine::Locking::kTake, [&](bueng::CallContext& ctx) {
    return bueng::engine::SetHostValue(ctx, name, value);
  });
}

BUENG_API uint32_t BuEngSetEngineText(const char16_t* name, const char16_t* text) {
  return bueng::engine::RunOperation(bueng::engine::Locking::kTake, [&](bueng::CallContext& ctx) {
    return bueng::engine::SetHostText(ctx, name, text);
  });
}

BUENG_API uint32_t BuEngHostToEnginePath(const char* hostPath, char16_t* out, uint32_t capacity,
                                         uint32_t* needed) {
  return bueng::engine::RunOperation(bueng::engine::Locking::kTake, [&](bueng::CallContext& ctx) {
    // A null host path is refused before translation; a null out is answered by CopyOut as
    // buffer-too-small, with the needed length still written.
    if (!hostPath) return BU_FAIL(ctx, bueng::code::kInvalidArgument);
    std::u16string engine;
    if (const uint32_t rc = bueng::platform::HostToEngine(hostPath, engine))
      return BU_FAIL(ctx, rc);
    return CopyOut(ctx, engine, out, capacity, needed);
  });
}

BUENG_API uint32_t BuEngEngineToHostPath(const char16_t* enginePath, char* out, uint32_t capacity,
                                         uint32_t* needed) {
  return bueng::engine::RunOperation(bueng::engine::Locking::kTake, [&](bueng::CallContext& ctx) {
    if (!enginePath) return BU_FAIL(ctx, bueng::code::kInvalidArgument);
    std::string host;
    if (const uint32_t rc = bueng::platform::EngineToHost(enginePath, host))
      return BU_FAIL(ctx, rc);
    return CopyOut(ctx, host, out, capacity, needed);
  });
}

BUENG_API uint32_t BuEngExplainSelection(const char16_t* listFile, const char16_t* path,
                                         uint32_t* selected, int32_t* ruleIndex,
                                         uint32_t* builtIn) {
  return bueng::engine::RunOperation(bueng::engine::Locking::kTake, [&](bueng::CallContext& ctx) {
    // The host's list file is passed as the rule file name; all checks and writes are
    // ExplainSelection's.
    return bueng::engine::imp::ExplainSelection(ctx, listFile, path, selected, ruleIndex, builtIn);
  });
}

BUENG_API uint32_t BuEngVerifyCatalog(const char16_t* catalogPath) {
  return bueng::engine::RunOperation(bueng::engine::Locking::kTake, [&](bueng::CallContext& ctx) {
    return bueng::engine::browse::VerifyCatalog(ctx, catalogPath);
  });
}

BUENG_API uint32_t BuEngReadPosixMetadata(const uint8_t* variables, uint32_t length,
                                          BuEngPosixMetadata* out) {
  // Runs outside RunOperation: no engine lock, no context and no catch-all.
  return bueng::engine::ReadHostPosixMetadata(variables, length, out);
}

}  // extern "C"
