// Whole contents of files: read for backup into a sink, written back on restore from a source,
// including the raw form of files whose attributes say encrypted (platform/EncryptedRaw.h).
//
// A sink receives consecutive blocks and then one block of length 0 that ends the stream; it
// answers 0 to go on or a nonzero code to stop, and that code becomes the transfer's error. A
// source fills a buffer and tells how much it produced; 0 bytes end the stream.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "base/CallContext.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "platform/AtomicFile.h"
#include "platform/EncryptedRaw.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformFs.h"

namespace bueng {

class Progress;

// Contents move in blocks of this size.
inline constexpr uint32_t kContentBlockBytes = 65536;

class ContentSink {
 public:
  virtual ~ContentSink() = default;
  // A block of `length` bytes; length 0 ends the stream. 0: go on; nonzero: stop with that code.
  virtual uint32_t Put(const uint8_t* data, uint32_t length) = 0;
};

class ContentSource {
 public:
  virtual ~ContentSource() = default;
  // Fills up to `capacity` bytes and sets `length`; a length of 0 ends the stream. A nonzero
  // answer stops the transfer with that code.
  virtual uint32_t Get(uint8_t* buffer, uint32_t capacity, uint32_t& length) = 0;
};

// The MD5 and byte count of a stream. For every block with data it first reports
// Progress::Comparing (name, 0, bytes so far) unless quiet or without a progress object; a
// nonzero answer stops the stream with 0x200008B5. The closing block stores the MD5 in md5Out[16]
// and the count in bytesOut.
class DigestSink final : public ContentSink {
 public:
  DigestSink(const char16_t* name, uint8_t* md5Out, uint64_t* bytesOut, bool quiet,
             Progress* progress);
  uint32_t Put(const uint8_t* data, uint32_t length) override;
  CallContext& context() { return ctx_; }

 private:
  std::u16string name_;
  uint8_t* md5Out_;
  uint64_t* bytesOut_;
  bool quiet_;
  Progress* progress_;
  CallContext ctx_;
  Md5State md5_;
};

// Writes the stream to a file that it creates itself (others may read the target until it is
// replaced; with `failIfExists` the target must not exist, else it is replaced). The stream is
// written beside the target through a platform::Replacement and takes the target's name only when
// it ended cleanly: flushed to the device, renamed, the folder flushed. So a stream that did not
// end cleanly leaves the target as it was (or absent) and removes what it wrote, and a partial
// copy never looks complete. The sink remembers the first error and answers it from then on:
// ERROR_INVALID_HANDLE (6) when the file could not be created (createError() tells why: 80 for an
// existing target with `failIfExists`, 5 for a read-only one, 32 for one another handle holds),
// ERROR_WRITE_FAULT (29) for a short write, and the error of the final flush or rename (80 when a
// file took the name meanwhile with `failIfExists`).
class FileSink final : public ContentSink {
 public:
  FileSink(const char16_t* path, bool failIfExists);
  ~FileSink() override;
  uint32_t Put(const uint8_t* data, uint32_t length) override;
  // The error of the creation itself (0 when the file was created).
  uint32_t createError() const { return createError_; }
  // Ends the stream as failed: what was written is removed, the target left as it was.
  void Abandon();

 private:
  platform::Replacement replacement_;
  bool failIfExists_;
  uint32_t error_ = 0;
  uint32_t createError_ = 0;
  bool finished_ = false;
};

// Reads a file (read access, others may read). Answers the remembered error, or
// ERROR_INVALID_HANDLE (6) when the file is not open; a read of 0 bytes closes the file.
class FileSource final : public ContentSource {
 public:
  explicit FileSource(const char16_t* path);
  // Reads a file opened already (a copy opened beneath a medium's root, say).
  explicit FileSource(platform::File&& file) : file_(std::move(file)) {}
  uint32_t Get(uint8_t* buffer, uint32_t capacity, uint32_t& length) override;
  uint32_t openError() const { return openError_; }

 private:
  platform::File file_;
  uint32_t error_ = 0;
  uint32_t openError_ = 0;
};

// The backup side: a file's contents, or its raw form when it is encrypted and raw reading is on.
class RawFileReader {
 public:
  explicit RawFileReader(bool rawEnabled = false) : rawEnabled_(rawEnabled) {}
  ~RawFileReader();
  RawFileReader(const RawFileReader&) = delete;
  RawFileReader& operator=(const RawFileReader&) = delete;

  void SetRawEnabled(bool enabled) { rawEnabled_ = enabled; }
  // Takes the file's attribute data, then opens it: for its raw form when raw reading is on and
  // the file is encrypted, otherwise as a DiskFile in backup-read mode.
  [[nodiscard]] uint32_t OpenForBackup(CallContext& ctx, const char16_t* path);
  // Feeds the whole contents (or raw form) to the sink in blocks of 65,536 bytes, then a block of
  // 0 bytes. A read failure ends the stream with its error (no closing block); a nonzero answer of
  // the sink is recorded with the path.
  [[nodiscard]] uint32_t ReadAll(CallContext& ctx, ContentSink& sink);
  // MD5 and byte count of the contents into md5Out[16] and bytes. Before the attributes were
  // taken: 0x20000073. The raw form is digested as a stream (Progress::Comparing with `name` per
  // block) and its byte count is the file size; a plain file is digested by DigestFile
  // (Progress::File with the file's name, size and bytes so far before each read), and its
  // position is kept. A null progress reports nothing. A nonzero progress answer: 0x200008B5.
  [[nodiscard]] uint32_t DigestAll(CallContext& ctx, const char16_t* name, uint8_t* md5Out,
                                   uint64_t& bytes, Progress* progress);
  // Copies the contents (or raw form) into a new file at `target`.
  [[nodiscard]] uint32_t ExportTo(CallContext& ctx, const char16_t* target, bool failIfExists);
  [[nodiscard]] uint32_t Close(CallContext& ctx);

  bool isOpen() const { return isOpen_; }
  bool isRaw() const { return raw_.IsOpen(); }
  // The attribute data taken by OpenForBackup (attributes all ones before).
  const platform::FileInfo& attributes() const { return attributes_; }
  // The permission bits of the file read (0600 for a raw form, which is no file of the user's).
  uint32_t permissions() const { return raw_.IsOpen() ? 0600 : file_.PermissionBits(); }
  DiskFile& file() { return file_; }

 private:
  bool rawEnabled_;
  bool isOpen_ = false;
  platform::FileInfo attributes_;
  DiskFile file_;
  platform::RawExport raw_;
  std::u16string path_;
};

// The restore side: writes a file's contents, or rebuilds it from its raw form.
class RawFileWriter {
 public:
  RawFileWriter() = default;
  ~RawFileWriter();
  RawFileWriter(const RawFileWriter&) = delete;
  RawFileWriter& operator=(const RawFileWriter&) = delete;

  // Creates the target: for a raw import with `raw`, else as a DiskFile with overwrite and long
  // paths.
  [[nodiscard]] uint32_t OpenForRestore(CallContext& ctx, const char16_t* path, bool raw);
  // Pulls blocks of up to 65,536 bytes from the source until it produces 0 bytes. A nonzero
  // answer of the source is recorded (unless the context already holds an error) and ends the
  // transfer. After a failure the target is incomplete: Close removes it.
  [[nodiscard]] uint32_t WriteAll(CallContext& ctx, ContentSource& source);
  // WriteAll from a file source on `sourcePath`.
  [[nodiscard]] uint32_t ImportFrom(CallContext& ctx, const char16_t* sourcePath);
  // Closes the target; one whose writing failed or did not finish its raw form is removed.
  [[nodiscard]] uint32_t Close(CallContext& ctx);

  bool isOpen() const { return isOpen_; }
  bool isRaw() const { return raw_; }
  char16_t drive() const { return drive_; }
  DiskFile& file() { return file_; }

 private:
  DiskFile file_;
  platform::RawImport import_;
  std::u16string path_;
  bool isOpen_ = false;
  bool raw_ = false;
  bool failed_ = false;
  bool finished_ = false;
  char16_t drive_ = 0;
};

}  // namespace bueng
