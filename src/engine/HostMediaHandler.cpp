/*
 * Adapts the host's local-media handler, a C object with a table of function pointers, to the
 * engine's LocalMediaHandler interface. Each method resets the output code and converts engine
 * file records to host records where needed. It then calls the matching table entry with the host
 * object as first argument and passes the result through Checked. CurrentMediaHandler picks
 * between this adapter and the built-in handler from the handler stored in the options.
 */
#include "engine/HostMediaHandler.h"

#include <algorithm>
#include <cstring>

#include "engine/BuEngImp.h"
#include "media/BuiltInMedia.h"
#include "settings/EngineOptions.h"

namespace bueng::engine {

[[maybe_unused]] static constexpr const char kModule[] = "HostMediaHandler";

namespace {

// The host's record of a file, with room for its digest.
struct HostRecord {
  BuEngMediaFileRecord record{};
  BuEngFileDigest digest{};

  // record.digest points at this object's own digest member, so the host record is valid only
  // while this HostRecord lives at its address. Without a digest, the pointer stays null from
  // value-initialisation.
  explicit HostRecord(const MediaFileRecord& from) {
    record.path = from.path;
    if (from.digest != nullptr) {
      std::copy(from.digest->md5.begin(), from.digest->md5.end(), digest.md5);
      digest.size = from.digest->bytes;
      digest.mediaValue = from.digest->reserved;
      record.digest = &digest;
    }
    record.size = from.size;
    record.mediaValue = from.mediaValue;
    record.time = from.time;
    record.attributes = from.attributes;
  }
};

class HostMediaHandler final : public LocalMediaHandler {
 public:
  // The host and its table are both dereferenced here, so both must be non-null;
  // CurrentMediaHandler builds this adapter only then. The table is held by reference.
  explicit HostMediaHandler(BuEngLocalMediaHandler* host) : h_(host), v_(*host->vtbl) {}

  uint32_t BeginBackup(const char16_t* mediaRoot, const char16_t* setName,
                       const char16_t* baseFolder, uint32_t& outCode, const char16_t* dataFolder,
                       uint64_t zero) override {
    // The code is zeroed first so Checked can tell whether the host set one.
    outCode = 0;
    return Checked(v_.BeginBackup(h_, mediaRoot, setName, baseFolder, &outCode, dataFolder, zero),
                   outCode);
  }
  uint32_t EndBackup(const char16_t* mediaRoot, uint32_t& outCode) override {
    outCode = 0;
    return Checked(v_.EndBackup(h_, mediaRoot, &outCode), outCode);
  }
  uint32_t BeginRead(const char16_t* mediaRoot, const char16_t* setName, const char16_t* baseFolder,
                     uint32_t& outCode, const char16_t* dataFolder) override {
    outCode = 0;
    return Checked(v_.BeginRead(h_, mediaRoot, setName, baseFolder, &outCode, dataFolder), outCode);
  }
  uint32_t EndRead(const char16_t* mediaRoot, uint32_t& outCode, uint32_t previousCode) override {
    outCode = 0;
    return Checked(v_.EndRead(h_, mediaRoot, &outCode, previousCode), outCode);
  }
  uint32_t PrepareRead(const char16_t* mediaRoot, uint32_t& outCode) override {
    outCode = 0;
    return Checked(v_.PrepareRead(h_, mediaRoot, &outCode), outCode);
  }
  uint32_t BackUpFile(const char16_t* mediaRoot, const char16_t* destination,
                      const char16_t* source, MediaFileRecord& record, uint32_t& outCode,
                      uint32_t flag) override {
    outCode = 0;
    HostRecord host(record);
    const uint32_t rc =
        v_.BackUpFile(h_, mediaRoot, destination, source, &host.record, &outCode, flag);
    // Only mediaValue is copied back from the host record; any other field the host changes is
    // dropped.
    record.mediaValue = host.record.mediaValue;
    return Checked(rc, outCode);
  }
  uint32_t RestoreFile(const char16_t* mediaRoot, const char16_t* destination,
                       const char16_t* source, const char16_t* machinePath,
                       const MediaFileRecord& record, uint32_t& outCode,
                       uint32_t overwrite) override {
    outCode = 0;
    HostRecord host(record);
    return Checked(v_.RestoreFile(h_, mediaRoot, destination, source, machinePath, &host.record,
                                  &outCode, overwrite),
                   outCode);
  }
  uint32_t RemoveFile(const char16_t* mediaRoot, const char16_t* path, const char16_t* machinePath,
                      uint32_t& outCode) override {
    outCode = 0;
    return Checked(v_.RemoveFile(h_, mediaRoot, path, machinePath, &outCode), outCode);
  }
  uint32_t VerifyFile(const char16_t* mediaRoot, const void* reserved,
                      const MediaFileRecord& record, uint32_t& outCode) override {
    outCode = 0;
    HostRecord host(record);
    return Checked(v_.VerifyFile(h_, mediaRoot, reserved, &host.record, &outCode), outCode);
  }
  uint32_t CheckCapacity(uint16_t& percent, uint32_t& outCode) override {
    outCode = 0;
    return Checked(v_.CheckCapacity(h_, &percent, &outCode), outCode);
  }

 private:
  static uint32_t Checked(uint32_t result, uint32_t& outCode) {
    // A failing host call that left the code at 0 gets the media-failed code, so every failure
    // carries a nonzero code; the result itself is returned unchanged.
    if (result != 0 && outCode == 0) outCode = code::kMediaFailed;
    return result;
  }

  BuEngLocalMediaHandler* h_;
  const BuEngLocalMediaHandlerVtbl& v_;
};

}  // namespace

std::unique_ptr<LocalMediaHandler> MakeHostMediaHandler(BuEngLocalMediaHandler* host) {
  return std::make_unique<HostMediaHandler>(host);
}

std::unique_ptr<LocalMediaHandler> CurrentMediaHandler(bool& builtIn) {
  BuEngLocalMediaHandler* host = ToHost(options::LocalMediaHandler());
  // A handler without a table counts as none, and the built-in handler is used.
  builtIn = host == nullptr || host->vtbl == nullptr;
  if (builtIn) return MakeBuiltInMediaHandler();
  return MakeHostMediaHandler(host);
}

}  // namespace bueng::engine
