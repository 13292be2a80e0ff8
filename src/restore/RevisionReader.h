// The revision reader: takes a catalog and the folder of its archives and gives back the bytes of
// every file of the catalog's newest revision, block by block, from the archives that hold them;
// and the revision check built on it, which proves every file whole against its file digest.
//
// Block records name the revision that holds each block (its archive is that revision's
// "<descriptor>.ARC"); inside an archive a block is found by its MD5. Archives are indexed when
// first needed by walking their block headers and skipping the payloads: an index holds one small
// record per block (MD5 and file offset), never the archive's data. Blocks are then read by offset
// through a small window and decoded with the catalog's archive keys.
//
// Everything read is untrusted: a missing or damaged archive, a block whose decoded bytes do not
// match its record, a record that names no archive, a file whose bytes do not match its digest,
// each fail that one file with an engine code and a short text, and the walk goes on.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/BlockCodec.h"
#include "archive/Encrypt.h"
#include "catalog/DbIo.h"

namespace bueng {

class ContentSink;
class CallContext;

// What a file entry of the revision holds.
enum class RevisionFileKind {
  kStored,      // block records: the bytes are in archives of this data folder
  kEmpty,       // no bytes (no block records, size 0)
  kLibrary,     // one whole-file reference (archive set 0xFFFF): the service's common library
  kDigestOnly,  // no block records but a size: only the file digest was backed up
};

// Damage found while indexing an archive: blocks after `offset` cannot be found in it.
struct ArchiveDamage {
  std::u16string path;  // the archive
  uint32_t code = 0;    // 0x2000100C for a damaged structure, else the read error
  uint64_t offset = 0;  // the first byte that could not be read as archive
  std::string what;
};

class RevisionReader {
 public:
  RevisionReader();
  ~RevisionReader();
  RevisionReader(const RevisionReader&) = delete;
  RevisionReader& operator=(const RevisionReader&) = delete;

  // Opens the catalog (seal checked) and takes its archive keys and `extraKeys`. Archives are
  // looked for in `archiveFolder`, or in the catalog's folder when it is empty. Already open:
  // 0x20000898; the catalog's own codes (DbIo::Open).
  [[nodiscard]] uint32_t Open(CallContext& ctx, std::u16string_view catalogPath,
                              std::u16string_view archiveFolder,
                              std::span<const ArchiveKey> extraKeys);
  // Closes the catalog and every archive; the indexes are dropped.
  void Close();
  bool IsOpen() const { return db_.IsOpen(); }

  // The next entry of the catalog, whatever it is (root, folder, deleted entry or file): 0, or
  // 0x20000899 at the end; a damaged catalog: the reader's codes.
  [[nodiscard]] uint32_t NextEntry(CallContext& ctx);
  // The catalog and its current entry (path, record, digest).
  const DbIo& catalog() const { return db_; }
  // Whether the current entry is a file of the newest revision (not a folder, not deleted).
  bool IsFile() const { return db_.IsOpen() && !db_.IsFolder() && !db_.IsDeleted(); }
  // What the current file holds (meaningful when IsFile()).
  RevisionFileKind Kind() const;

  // Reassembles the current file (kStored or kEmpty) into `sink` (may be null) in pieces of at
  // most kContentBlockBytes, computing its MD5 and length, and checks them against the file
  // digest; `bytes` is the length. Only a file that verified gets the sink's closing block (length
  // 0): a sink that saw no closing block must drop what it received. Not a file, or a file of
  // another kind: 0x20000898. Otherwise, with `failureText()` telling which block and why:
  //   0x200008AD      the archive that holds a block is missing
  //   0x2000100C      a block lies beyond damage in its archive (archiveDamage() tells where)
  //   0x2000089C      a block is not in its (whole) archive
  //   0x200008A0      a block's decoded bytes do not match its MD5, or no key opens it
  //   0x200008A2      a block decodes to another length than its record states
  //   0x2000089E      a block is cut short by the end of its archive
  //   0x200008B6      a block record names no revision of the catalog or no archive at all
  //   0x200008E1      a block record belongs to a revision hidden from the catalog
  //   0x2000089B      the reassembled bytes differ from the file digest (MD5 or length)
  //   any other code  a read error, or the sink's answer when it refused a piece
  [[nodiscard]] uint32_t ReadFile(CallContext& ctx, ContentSink* sink, uint64_t& bytes);
  // Why the last ReadFile failed, for people.
  const std::string& failureText() const { return failureText_; }

  // Damage found in archives indexed so far, in the order found.
  const std::vector<ArchiveDamage>& archiveDamage() const { return damage_; }
  uint64_t archivesIndexed() const { return archivesIndexed_; }
  uint64_t blocksDecoded() const { return blocksDecoded_; }

 private:
  struct Archive;
  struct Archives;

  [[nodiscard]] uint32_t ReadBlock(CallContext& ctx, const De& record, uint32_t index,
                                   std::span<const uint8_t>& plain);
  [[nodiscard]] uint32_t Prepare(CallContext& ctx, uint16_t set, Archive*& archive);
  void Index(Archive& archive);
  [[nodiscard]] uint32_t DecodeAt(CallContext& ctx, Archive& archive, uint64_t offset,
                                  const De& record, std::span<const uint8_t>& plain);
  [[nodiscard]] uint32_t FileFailed(CallContext& ctx, std::string text);

  DbIo db_;
  std::u16string archiveFolder_;
  BlockDecoder decoder_;
  std::unique_ptr<Archives> archives_;
  std::vector<uint8_t> plain_;
  std::vector<uint8_t> pending_;  // bytes for the sink not handed over yet
  std::string failureText_;
  std::vector<ArchiveDamage> damage_;
  uint64_t archivesIndexed_ = 0;
  uint64_t blocksDecoded_ = 0;
};

// What VerifyRevision checks and where.
struct VerifyOptions {
  std::u16string catalogPath;                              // engine path of the catalog (".VDB")
  std::u16string archiveFolder;                            // empty: the catalog's folder
  std::vector<ArchiveKey> extraKeys;                       // tried after the catalog's own keys
  std::function<ContentSink*(const DbIo& entry)> sinkFor;  // optional: receives each file's bytes
};

// One file (or archive, or the catalog) that did not verify.
struct VerifyProblem {
  std::u16string path;  // the file's path in the catalog; an archive's or the catalog's path
  uint32_t code = 0;
  std::string text;
};

struct VerifyReport {
  uint64_t files = 0;          // file entries of the revision, of every kind
  uint64_t verifiedFiles = 0;  // reassembled and matched their digest (empty files included)
  uint64_t bytes = 0;          // bytes of the verified files
  uint64_t folders = 0;        // folder entries, roots included
  uint64_t emptyFiles = 0;
  uint64_t libraryFiles = 0;            // whole-file references: not checkable here
  uint64_t digestOnlyFiles = 0;         // not stored: not checkable, not failures
  uint64_t failures = 0;                // files that did not verify
  uint64_t archives = 0;                // archives opened and indexed
  uint64_t blocks = 0;                  // blocks decoded
  std::vector<VerifyProblem> problems;  // failed files, damaged archives, a damaged catalog
};

// Reassembles and checks every file of the catalog's newest revision. 0 when every stored file
// verified and no archive or catalog damage was found; otherwise the code of the first problem,
// with the report filled as far as the walk got (a catalog that cannot be read ends the walk; a
// file that fails does not).
[[nodiscard]] uint32_t VerifyRevision(CallContext& ctx, const VerifyOptions& options,
                                      VerifyReport& report);

}  // namespace bueng
