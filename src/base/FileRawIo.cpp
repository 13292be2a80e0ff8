/*
 * Moves whole file contents through a push/pull block protocol: readers push blocks into a
 * ContentSink and writers pull them from a ContentSource, and a zero-length block ends the stream.
 * RawFileReader opens a file either through the platform raw export (encrypted file, raw enabled)
 * or as a DiskFile, and ReadAll pumps its contents into a sink. DigestAll and ExportTo use ReadAll
 * with a DigestSink or a FileSink. RawFileWriter creates the target, WriteAll drains a source (a
 * FileSource for ImportFrom), and Close removes a target whose writing failed. Each class needs
 * Open, then transfer, then Close, and the destructors close with errors dropped.
 */
#include "base/FileRawIo.h"

#include <algorithm>
#include <vector>

#include "base/EngineCodes.h"
#include "base/Progress.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"

namespace bueng {

static constexpr const char kModule[] = "FileRawIo";

namespace {

// This records the error under this module and puts the path or target into text slot 1 of the
// context.
uint32_t Fail(CallContext& ctx, int line, uint32_t code, const char16_t* text1) {
  const uint32_t rc = ctx.SetError(kModule, line, code);
  if (text1) ctx.SetText(1, text1);
  return rc;
}

// A null pointer becomes an empty view, so the path fields can be assigned without a null check.
std::u16string_view View(const char16_t* text) {
  return text ? std::u16string_view(text, WLen(text)) : std::u16string_view();
}

}  // namespace

DigestSink::DigestSink(const char16_t* name, uint8_t* md5Out, uint64_t* bytesOut, bool quiet,
                       Progress* progress)
    : name_(View(name)), md5Out_(md5Out), bytesOut_(bytesOut), quiet_(quiet), progress_(progress) {}

uint32_t DigestSink::Put(const uint8_t* data, uint32_t length) {
  // The count is read before Finish because Finish resets the state and its byte count to zero.
  if (length == 0) {
    if (bytesOut_) *bytesOut_ = md5_.bytes();
    const Md5Digest digest = md5_.Finish();
    if (md5Out_) std::copy(digest.begin(), digest.end(), md5Out_);
    return 0;
  }
  // A cancellation is recorded in the sink's own context and its code is returned as the answer;
  // ReadAll then records that code again with the path.
  if (!quiet_ && progress_ && progress_->Comparing(name_.c_str(), 0, md5_.bytes()) != 0)
    return BU_FAIL(ctx_, code::kCancelled);
  md5_.Update(data, length);
  return 0;
}

FileSink::FileSink(const char16_t* path, bool failIfExists) : failIfExists_(failIfExists) {
  const std::u16string target(View(path));
  std::string host;
  createError_ = platform::EngineToHost(target, host);
  if (!createError_) {
    // A target that another handle holds is refused now, as creating it over would be.
    platform::File probe;
    // The probe opens for write while sharing read only, so it fails when another handle writes
    // the target or the target is read-only. The probe handle is closed immediately.
    const uint32_t held =
        probe.Open(target, platform::kGenericWrite, platform::kShareRead, platform::kOpenExisting);
    (void)probe.Close();
    // With failIfExists, any probe result other than "not found" refuses the target, an access
    // error included. Without it, a missing folder (kPathNotFound) becomes the creation error.
    const bool absent = held == win::kFileNotFound || held == win::kPathNotFound;
    if (failIfExists && !absent)
      createError_ = win::kFileExists;
    else if (held != 0 && held != win::kFileNotFound)
      createError_ = held;
  }
  if (!createError_) createError_ = replacement_.Begin(host, platform::ReplaceMode::kKeepMode);
  // From here on every Put answers kInvalidHandle, while createError() keeps the real cause.
  if (createError_) error_ = win::kInvalidHandle;
}

FileSink::~FileSink() {
  // A sink dropped before its closing block, or whose commit failed, removes what it wrote.
  if (!finished_ || error_) Abandon();
}

uint32_t FileSink::Put(const uint8_t* data, uint32_t length) {
  if (error_) return error_;
  if (length == 0) {
    finished_ = true;
    // CommitNew is used with failIfExists so that a file that took the name meanwhile is not
    // replaced.
    error_ = failIfExists_ ? replacement_.CommitNew() : replacement_.Commit();
    return error_;
  }
  size_t written = 0;
  if (const uint32_t err = replacement_.file().Write(data, length, written)) return error_ = err;
  if (written < length) return error_ = win::kWriteFault;
  return 0;
}

void FileSink::Abandon() {
  replacement_.Abandon();
  // The first recorded error wins; kOperationAborted is only set when nothing failed before.
  if (!error_) error_ = win::kOperationAborted;
}

FileSource::FileSource(const char16_t* path) {
  // An open failure is kept for the caller only, and Get then answers kInvalidHandle because the
  // file is not open.
  openError_ =
      file_.Open(View(path), platform::kGenericRead, platform::kShareRead, platform::kOpenExisting);
}

uint32_t FileSource::Get(uint8_t* buffer, uint32_t capacity, uint32_t& length) {
  // length is set to 0 before any early return, so a failing call never reports stale data.
  length = 0;
  if (error_) return error_;
  if (!file_.IsOpen()) return win::kInvalidHandle;
  size_t got = 0;
  if (const uint32_t err = file_.Read(buffer, capacity, got)) return error_ = err;
  // The file is closed at end of stream, so any later Get answers kInvalidHandle.
  if (got == 0) (void)file_.Close();
  length = static_cast<uint32_t>(got);
  return 0;
}

RawFileReader::~RawFileReader() {
  CallContext ignored;
  (void)Close(ignored);  // a destructor has nobody to report to
}

uint32_t RawFileReader::OpenForBackup(CallContext& ctx, const char16_t* path) {
  ctx.ClearError();
  if (!path) return BU_FAIL(ctx, code::kInvalidArgument);
  if (isOpen_) return Fail(ctx, __LINE__, code::kWrongState, path);
  path_.assign(View(path));
  // The attributes are cleared first, so a failed open leaves no attribute data from a previously
  // opened file.
  attributes_ = platform::FileInfo();
  platform::FileInfo info;
  uint32_t err = platform::GetFileInfo(path_, info);
  // A successful call that still yields the invalid attribute value is treated as invalid data.
  if (err == 0 && info.attributes == platform::kInvalidAttributes) err = win::kInvalidData;
  if (err) return Fail(ctx, __LINE__, err, path);
  attributes_ = info;
  if (rawEnabled_ && (info.attributes & platform::kAttrEncrypted)) {
    if ((err = raw_.Open(path_)) != 0) return Fail(ctx, __LINE__, err, path);
  } else if (file_.Open(ctx, path, kFileOpenBackupRead)) {
    return BU_TRACE(ctx);
  }
  isOpen_ = true;
  return 0;
}

uint32_t RawFileReader::ReadAll(CallContext& ctx, ContentSink& sink) {
  ctx.ClearError();
  if (!isOpen_) return Fail(ctx, __LINE__, code::kWrongState, path_.c_str());
  // One buffer per thread for every file it reads: a backup reads many small files.
  static thread_local std::vector<uint8_t> buffer(kContentBlockBytes);
  for (;;) {
    uint32_t got = 0;
    if (raw_.IsOpen()) {
      size_t n = 0;
      if (const uint32_t err = raw_.Read(buffer.data(), buffer.size(), n))
        return Fail(ctx, __LINE__, err, path_.c_str());
      got = static_cast<uint32_t>(n);
    } else if (file_.Read(ctx, buffer.data(), kContentBlockBytes, got)) {
      return BU_TRACE(ctx);
    }
    // The closing zero-length block also goes through the sink, so a commit or flush failure in a
    // FileSink is reported here.
    if (const uint32_t answer = sink.Put(buffer.data(), got))
      return Fail(ctx, __LINE__, answer, path_.c_str());
    if (got == 0) return 0;
  }
}

uint32_t RawFileReader::DigestAll(CallContext& ctx, const char16_t* name, uint8_t* md5Out,
                                  uint64_t& bytes, Progress* progress) {
  ctx.ClearError();
  if (!md5Out) return BU_FAIL(ctx, code::kInvalidArgument);
  if (attributes_.attributes == platform::kInvalidAttributes) return BU_FAIL(ctx, code::kNoData);
  if (!isOpen_) return Fail(ctx, __LINE__, code::kWrongState, path_.c_str());
  if (raw_.IsOpen()) {
    uint64_t streamBytes = 0;
    DigestSink sink(name, md5Out, &streamBytes, false, progress);
    BU_TRY(ctx, ReadAll(ctx, sink));
    // For the raw form, the byte count is the file's size from its attributes, not the length of
    // the raw stream that was digested.
    bytes = attributes_.size;
    return 0;
  }
  // A plain file: digested from its start, its position kept.
  DigestResult result;
  // A null progress makes DigestFile quiet, so it reports nothing and does not take the file size.
  BU_TRY(ctx, DigestFile(ctx, file_, result, progress == nullptr, progress));
  std::copy(result.md5.begin(), result.md5.end(), md5Out);
  bytes = result.bytes;
  return 0;
}

uint32_t RawFileReader::ExportTo(CallContext& ctx, const char16_t* target, bool failIfExists) {
  ctx.ClearError();
  if (!target) return BU_FAIL(ctx, code::kInvalidArgument);
  if (attributes_.attributes == platform::kInvalidAttributes) return BU_FAIL(ctx, code::kNoData);
  FileSink sink(target, failIfExists);
  // An unopened reader fails inside ReadAll with kWrongState before anything is written.
  if (ReadAll(ctx, sink)) {
    sink.Abandon();
    // kInvalidHandle together with a creation error means the failure came from the target, so
    // text slot 1 names the target and slot 2 gets the creation error code.
    if (ctx.GetCode() == win::kInvalidHandle && sink.createError()) {
      // The target could not be created: name it rather than the source.
      ctx.SetText(1, target);
      ctx.SetTextUInt(2, sink.createError());
    }
    return BU_TRACE(ctx);
  }
  return 0;
}

uint32_t RawFileReader::Close(CallContext& ctx) {
  ctx.ClearError();
  if (!isOpen_) return 0;
  // The flag is cleared before closing, so a failed close is not tried again by the destructor.
  isOpen_ = false;
  if (raw_.IsOpen()) {
    if (const uint32_t err = raw_.Close()) return Fail(ctx, __LINE__, err, path_.c_str());
    return 0;
  }
  BU_TRY(ctx, file_.Close(ctx));
  return 0;
}

RawFileWriter::~RawFileWriter() {
  CallContext ignored;
  (void)Close(ignored);  // a destructor has nobody to report to
}

uint32_t RawFileWriter::OpenForRestore(CallContext& ctx, const char16_t* path, bool raw) {
  ctx.ClearError();
  if (!path) return BU_FAIL(ctx, code::kInvalidArgument);
  if (isOpen_) return Fail(ctx, __LINE__, code::kWrongState, path);
  raw_ = raw;
  // The first character of the path is kept as the drive, and Close clears it back to 0.
  drive_ = path[0];
  path_.assign(View(path));
  failed_ = false;
  finished_ = false;
  if (raw) {
    if (const uint32_t err = import_.Create(path_)) return Fail(ctx, __LINE__, err, path);
  } else if (file_.Create(ctx, path, true, true)) {
    return BU_TRACE(ctx);
  }
  isOpen_ = true;
  return 0;
}

uint32_t RawFileWriter::WriteAll(CallContext& ctx, ContentSource& source) {
  ctx.ClearError();
  if (!isOpen_ || finished_) return Fail(ctx, __LINE__, code::kWrongState, path_.c_str());
  std::vector<uint8_t> buffer(kContentBlockBytes);
  for (;;) {
    uint32_t length = 0;
    if (const uint32_t answer = source.Get(buffer.data(), kContentBlockBytes, length)) {
      failed_ = true;
      // When the source already left an error in the context, that error is returned unchanged
      // instead of the source's answer.
      BU_TRY(ctx, ctx.Failed());
      return Fail(ctx, __LINE__, answer, path_.c_str());
    }
    if (raw_) {
      // For a raw import, the closing block calls Finish, which may fail like any other write.
      const uint32_t err = length == 0 ? import_.Finish() : import_.Write(buffer.data(), length);
      if (err) {
        failed_ = true;
        return Fail(ctx, __LINE__, err, path_.c_str());
      }
    } else if (length > 0 && file_.Write(ctx, buffer.data(), length)) {
      failed_ = true;
      return BU_TRACE(ctx);
    }
    // finished_ blocks another WriteAll on the same target with kWrongState.
    if (length == 0) {
      finished_ = true;
      return 0;
    }
  }
}

uint32_t RawFileWriter::ImportFrom(CallContext& ctx, const char16_t* sourcePath) {
  ctx.ClearError();
  if (!sourcePath) return BU_FAIL(ctx, code::kInvalidArgument);
  FileSource source(sourcePath);
  if (WriteAll(ctx, source)) {
    // A source that could not be opened shows up as kInvalidHandle, and in that case text slot 1
    // is set to the source path.
    if (ctx.GetCode() == win::kInvalidHandle && source.openError()) ctx.SetText(1, sourcePath);
    return BU_TRACE(ctx);
  }
  return 0;
}

uint32_t RawFileWriter::Close(CallContext& ctx) {
  ctx.ClearError();
  if (!isOpen_) return 0;
  isOpen_ = false;
  drive_ = 0;
  if (raw_) {
    // A raw form that did not arrive whole leaves nothing behind.
    import_.Abandon();
    return 0;
  }
  const bool incomplete = failed_;
  if (file_.Close(ctx)) {
    // If the close fails, the file is still deleted using a throwaway context so that the close
    // error stays in ctx.
    CallContext ignored;
    (void)file_.Delete(ignored);  // the close failure is what is reported
    return BU_TRACE(ctx);
  }
  // Only a recorded failure removes the target; a target that WriteAll never wrote to is kept.
  if (incomplete && file_.Delete(ctx)) return BU_TRACE(ctx);
  return 0;
}

}  // namespace bueng
