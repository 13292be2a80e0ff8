// The revision reader and the revision check.
#include "restore/RevisionReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "archive/ArcFormat.h"
#include "archive/NewArcIo.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "base/FileRawIo.h"
#include "base/FullSplitPath.h"
#include "base/StrUtil.h"
#include "catalog/DbFormat.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "platform/WinError.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "RevisionReader";

// Bytes an archive is read in, for its index and for its blocks.
constexpr size_t kWindowBytes = 256 * 1024;
// Archives kept open at once; the others are opened again when needed.
constexpr size_t kOpenArchives = 4;

std::string U8(std::u16string_view s) {
  return Utf16ToUtf8(s);
}

// The first eight bytes of a digest in hexadecimal: enough to tell blocks apart in a message.
std::string ShortMd5(const std::array<uint8_t, 16>& md5) {
  // Sixteen hex digits and a NUL. Each snprintf call writes two digits and a NUL, and the next
  // call writes over that NUL; for example, md5[0] = 0xAB gives "ab" at text[0..1].
  char text[17];
  for (size_t i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", md5[i]);
  return std::string(text, 16);
}

// The last component of `path`, in UTF-8, so messages name an archive without its folder.
std::string NameOf(std::u16string_view path) {
  std::u16string folder, name;
  SplitPath(path, folder, name);
  return U8(name);
}

// What a block's failure means, for people.
const char* BlockFailure(uint32_t code) {
  // Read errors that are not listed here fall to the default text.
  switch (code) {
    case code::kWrongKey:
      return "its decoded bytes do not match its MD5 (damaged, or no key opens it)";
    case code::kWrongBlockLength:
      return "it decodes to another length than its record states";
    case code::kShortRead:
      return "it is cut short by the end of the archive";
    case code::kWrongState:
    case code::kBadFileFormat:
      return "its header is damaged";
    default:
      return "it cannot be read";
  }
}

// An archive file read through a window of kWindowBytes: every view is checked against the size.
class ArchiveWindow {
 public:
  // The size is taken once, here. Every later View is checked against this size, so bytes added to
  // the file after Open are never seen.
  [[nodiscard]] uint32_t Open(CallContext& ctx, const std::u16string& path) {
    BU_TRY(ctx, file_.Open(ctx, path.c_str(), kFileOpenRead));
    BU_TRY(ctx, file_.GetSize64(ctx, size_));
    buffer_.resize(kWindowBytes);
    return 0;
  }
  uint64_t size() const { return size_; }

  // `n` (at most kWindowBytes) bytes at `pos`; 0x2000089E when the file ends before them. The
  // view stays valid until the next call.
  [[nodiscard]] uint32_t View(CallContext& ctx, uint64_t pos, size_t n,
                              std::span<const uint8_t>& out) {
    // `pos > size_` is tested first so that `size_ - pos` cannot wrap; a request longer than the
    // buffer is refused like a read past the end.
    if (pos > size_ || size_ - pos < n || n > buffer_.size())
      return BU_FAIL_TEXTS(ctx, code::kShortRead, pos, file_.name());
    // A hit needs the whole range [pos, pos + n) inside the buffered range [start_, start_ +
    // length_). The subtractions are ordered so that none can wrap. On a miss the buffer is
    // refilled starting at `pos`.
    if (pos < start_ || pos - start_ > length_ || length_ - (pos - start_) < n) {
      start_ = pos;
      length_ = 0;
      // The refill takes a full buffer, or the rest of the file, so that nearby views are served
      // without reading again. For example, with a 300 KiB file and pos = 100 KiB, want = min(256
      // KiB, 200 KiB) = 200 KiB.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), size_ - pos));
      BU_TRY(ctx, file_.SeekTo(ctx, pos));
      // Read may return fewer bytes than asked for, so reading goes on until `want` bytes are in
      // or a read returns 0.
      while (length_ < want) {
        uint32_t got = 0;
        BU_TRY(ctx, file_.Read(ctx, buffer_.data() + length_, static_cast<uint32_t>(want - length_),
                               got));
        if (got == 0) break;
        length_ += got;
      }
      // The file ended before `size_` said it would.
      if (length_ < n) return BU_FAIL_TEXTS(ctx, code::kShortRead, pos, file_.name());
    }
    // The span points into buffer_, so the next refill invalidates it.
    out = std::span<const uint8_t>(buffer_.data() + (pos - start_), n);
    return 0;
  }

 private:
  DiskFile file_;
  uint64_t size_ = 0;
  std::vector<uint8_t> buffer_;
  uint64_t start_ = 0;
  size_t length_ = 0;
};

// One block of an archive's index.
struct BlockSlot {
  Md5Digest md5;
  uint64_t offset;
};

// Orders by digest and then by offset. Copies of one block are adjacent and in file order, and a
// key with offset 0 finds the first copy with lower_bound.
bool SlotBefore(const BlockSlot& a, const BlockSlot& b) {
  return a.md5 != b.md5 ? a.md5 < b.md5 : a.offset < b.offset;
}

}  // namespace

struct RevisionReader::Archive {
  std::u16string path;
  bool indexed = false;
  // Nonzero when the archive could not be opened for indexing. The failure is cached, and every
  // block of this set fails with this code.
  uint32_t unusable = 0;  // the archive cannot be opened: this code
  std::string unusableText;
  std::vector<BlockSlot> index;  // sorted by digest
  bool whole = false;            // the walk reached the last trailer
  // The index is one-based so that 0 can mean no damage.
  size_t damage = 0;             // when not whole: 1 + its entry in damage_
  std::unique_ptr<ArchiveWindow> window;
  // The value of Archives::clock at the last Prepare; DecodeAt uses it to pick the window to
  // close.
  uint64_t lastUse = 0;
};

struct RevisionReader::Archives {
  // One Archive per archive set number, created on the first block that names the set.
  std::unordered_map<uint16_t, Archive> bySet;
  uint64_t clock = 0;
  // How many Archives hold a window; DecodeAt keeps this at or below kOpenArchives.
  size_t open = 0;
};

RevisionReader::RevisionReader() : archives_(std::make_unique<Archives>()) {}
RevisionReader::~RevisionReader() = default;

uint32_t RevisionReader::Open(CallContext& ctx, std::u16string_view catalogPath,
                              std::u16string_view archiveFolder,
                              std::span<const ArchiveKey> extraKeys) {
  ctx.ClearError();
  // A second Open without Close is refused before the catalog is touched.
  if (db_.IsOpen()) return BU_FAIL(ctx, code::kWrongState);
  BU_TRY(ctx, db_.Open(ctx, catalogPath, DbOpenOptions{}));
  if (archiveFolder.empty()) {
    std::u16string name;
    SplitPath(catalogPath, archiveFolder_, name);
  } else {
    archiveFolder_ = archiveFolder;
    // `archiveFolder_` is not empty at this point, so back() is valid.
    if (archiveFolder_.back() != u'\\') archiveFolder_.push_back(u'\\');
  }
  // The catalog's keys come first; an extra key that equals one already present is not added
  // again.
  std::vector<ArchiveKey> keys(db_.ArchiveKeys().begin(), db_.ArchiveKeys().end());
  for (const ArchiveKey& k : extraKeys)
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  decoder_.SetKeys(keys);
  // Every decoded block is written into this one buffer. The span that ReadBlock returns is valid
  // only until the next block is decoded.
  plain_.resize(abh::kMaxBlockBytes);
  return 0;
}

void RevisionReader::Close() {
  // Errors from closing the catalog go into a throwaway context, so Close reports nothing.
  CallContext ignored;
  (void)db_.Close(ignored);
  // A fresh Archives drops every index and every open window, and restarts the clock.
  archives_ = std::make_unique<Archives>();
  damage_.clear();
  pending_.clear();
  archivesIndexed_ = blocksDecoded_ = 0;
}

uint32_t RevisionReader::NextEntry(CallContext& ctx) {
  if (db_.NextEntry(ctx) != 0) return BU_TRACE(ctx);
  return 0;
}

// With no block records, the size decides between empty and digest-only. Exactly one whole-file
// record is the library case. A whole-file record among several blocks counts as stored, and
// ReadBlock then fails the file.
RevisionFileKind RevisionReader::Kind() const {
  if (db_.BlockCount() == 0)
    return db_.Size() == 0 ? RevisionFileKind::kEmpty : RevisionFileKind::kDigestOnly;
  if (db_.IsWholeFileReference() && db_.BlockCount() == 1) return RevisionFileKind::kLibrary;
  return RevisionFileKind::kStored;
}

uint32_t RevisionReader::FileFailed(CallContext& ctx, std::string text) {
  failureText_ = std::move(text);
  return BU_TRACE(ctx);
}

uint32_t RevisionReader::ReadFile(CallContext& ctx, ContentSink* sink, uint64_t& bytes) {
  ctx.ClearError();
  bytes = 0;
  failureText_.clear();
  // Cleared so that bytes held back from an earlier failed file never reach this file's sink.
  pending_.clear();
  const RevisionFileKind kind = Kind();
  // Library and digest-only files have no bytes in archives to reassemble.
  if (!IsFile() || (kind != RevisionFileKind::kStored && kind != RevisionFileKind::kEmpty))
    return BU_FAIL(ctx, code::kWrongState);

  Md5State md5;
  uint64_t total = 0;
  // Block records are taken in file order until kNoMoreBlocks; `i` numbers them for the failure
  // text.
  for (uint32_t i = 0;; ++i) {
    De record;
    const uint32_t rc = db_.NextBlock(ctx, record);
    if (rc == code::kNoMoreBlocks) break;
    if (rc == code::kHiddenBlock)
      return FileFailed(ctx, "block " + std::to_string(i) + " belongs to a hidden revision");
    // A malformed record whose set number lies past the revision table, but below the hidden
    // marker, gets a specific text. Other malformed records get the generic one.
    if (rc == code::kMalformedRecord && record.archiveSet >= db_.TotalRevisionCount() &&
        record.archiveSet < dbfmt::kHiddenRevision)
      return FileFailed(ctx, "block " + std::to_string(i) + " names archive set " +
                                 std::to_string(record.archiveSet) +
                                 ", which is not in the revision table");
    if (rc != 0) return FileFailed(ctx, "block record " + std::to_string(i) + " cannot be read");
    std::span<const uint8_t> plain;
    // ReadBlock has already set failureText_ through FileFailed, so its code is passed on as it
    // is.
    BU_TRY(ctx, ReadBlock(ctx, record, i, plain));
    // The MD5 and the length are computed over every block, whether or not there is a sink.
    md5.Update(plain.data(), plain.size());
    total += plain.size();
    if (sink) {
      // Bytes are handed over in whole blocks. The buffer is flushed only when the next block
      // would push it past kContentBlockBytes, so the last piece of a file is still held when the
      // digest is checked.
      if (pending_.size() + plain.size() > kContentBlockBytes) {
        if (const uint32_t answer =
                sink->Put(pending_.data(), static_cast<uint32_t>(pending_.size()))) {
          (void)BU_FAIL_TEXTS(ctx, answer, db_.FullPath());
          return FileFailed(ctx, "the receiver of the bytes stopped");
        }
        pending_.clear();
      }
      pending_.insert(pending_.end(), plain.begin(), plain.end());
    }
  }

  const FileDigest& digest = db_.Digest();
  const Md5Digest got = md5.Finish();
  // Catalogs before format 0x0203 keep only 16 bits of the digested length.
  const bool fullLength = RecordSizesOf(db_.FormatVersion()).digest == dbfmt::kFileDigestBytes;
  if (fullLength ? total != digest.bytes : (total & 0xFFFF) != (digest.bytes & 0xFFFF)) {
    (void)BU_FAIL_TEXTS(ctx, code::kDigestMismatch, db_.FullPath());
    return FileFailed(ctx, "the blocks hold " + std::to_string(total) +
                               " bytes, the file digest says " + std::to_string(digest.bytes));
  }
  if (got != digest.md5) {
    (void)BU_FAIL_TEXTS(ctx, code::kDigestMismatch, db_.FullPath());
    return FileFailed(ctx, "the MD5 of the bytes (" + ShortMd5(got) +
                               "...) differs from the file digest (" + ShortMd5(digest.md5) +
                               "...)");
  }
  // This is reached only after both checks pass. Any held-back bytes are handed over, and then a
  // zero-length Put closes the file.
  if (sink) {
    uint32_t answer = 0;
    if (!pending_.empty())
      answer = sink->Put(pending_.data(), static_cast<uint32_t>(pending_.size()));
    if (answer == 0) answer = sink->Put(pending_.data(), 0);
    pending_.clear();
    if (answer != 0) {
      (void)BU_FAIL_TEXTS(ctx, answer, db_.FullPath());
      return FileFailed(ctx, "the receiver of the bytes stopped");
    }
  }
  // `bytes` is set only on success; a failed file leaves it 0.
  bytes = total;
  return 0;
}

uint32_t RevisionReader::ReadBlock(CallContext& ctx, const De& record, uint32_t index,
                                   std::span<const uint8_t>& plain) {
  const std::string which = "block " + std::to_string(index) + " (" + ShortMd5(record.md5) + "...)";
  // A whole-file reference is valid only as the library case in Kind. Among stored blocks it is
  // malformed.
  if (record.archiveSet == dbfmt::kNoArchive) {
    (void)BU_FAIL_TEXTS(ctx, code::kMalformedRecord, db_.FullPath());
    return FileFailed(ctx, which + " is a whole-file reference among the file's blocks");
  }
  // A null result means the set number is not in the catalog's revision table.
  const RevisionRecord* revision = db_.Revision(record.archiveSet);
  if (!revision) {
    (void)BU_FAIL_TEXTS(ctx, code::kMalformedRecord, db_.FullPath());
    return FileFailed(ctx, which + " names archive set " + std::to_string(record.archiveSet) +
                               ", which is not in the revision table");
  }
  Archive* archive = nullptr;
  // Prepare fails only for an unusable archive. `archive` is still set in that case, so its text
  // can be read.
  if (Prepare(ctx, record.archiveSet, archive) != 0)
    return FileFailed(ctx, which + ": " + archive->unusableText);
  const std::string where = which + " in " + NameOf(archive->path);

  // Offset 0 sorts before every copy with this digest.
  BlockSlot key{record.md5, 0};
  auto it = std::lower_bound(archive->index.begin(), archive->index.end(), key, SlotBefore);
  if (it == archive->index.end() || it->md5 != record.md5) {
    // A missing digest means "not in the archive" when the walk reached the last trailer.
    // Otherwise the block may lie beyond the damage, and that damage is reported instead.
    if (archive->whole || archive->damage == 0) {
      (void)BU_FAIL_TEXTS(ctx, code::kNoSuchItem, db_.FullPath());
      return FileFailed(ctx, where + " is not in the archive");
    }
    const ArchiveDamage& d = damage_[archive->damage - 1];
    (void)BU_FAIL_TEXTS(ctx, code::kBadFileFormat, d.offset, archive->path);
    return FileFailed(ctx, where +
                               " is not among the blocks before the archive's damage at offset " +
                               std::to_string(d.offset) + " (" + d.what + ")");
  }
  // A block stored twice is good when any copy is.
  uint32_t first = 0;
  std::string firstText;
  for (; it != archive->index.end() && it->md5 == record.md5; ++it) {
    if (DecodeAt(ctx, *archive, it->offset, record, plain) == 0) {
      ++blocksDecoded_;
      return 0;
    }
    if (first == 0) {
      first = ctx.GetCode();
      firstText = where + " at offset " + std::to_string(it->offset) + ": " + BlockFailure(first);
    }
  }
  (void)BU_FAIL_TEXTS(ctx, first, db_.FullPath());
  return FileFailed(ctx, firstText);
}

uint32_t RevisionReader::Prepare(CallContext& ctx, uint16_t set, Archive*& archive) {
  Archives& all = *archives_;
  // try_emplace creates the Archive on first use; its path comes from the revision's set
  // descriptor, which ReadBlock has already checked.
  auto [it, fresh] = all.bySet.try_emplace(set);
  archive = &it->second;
  if (fresh)
    archive->path =
        SetFileName(archiveFolder_, db_.Revision(set)->setDescriptor, arcfmt::kArchiveExtension);
  // Stamped on every use, even an unusable one, so the least recently used window is the one
  // closed.
  archive->lastUse = ++all.clock;
  // Each archive is indexed at most once. A failed open is cached too, so a missing archive is not
  // looked for again for later files.
  if (!archive->indexed) Index(*archive);
  if (archive->unusable) return BU_FAIL_TEXTS(ctx, archive->unusable, archive->path);
  return 0;
}

// Walks the archive's chunks: every block header is read through the block codec and recorded,
// payloads are skipped, trailers are checked against the counts before them. Damage ends the walk;
// the blocks before it stay findable.
void RevisionReader::Index(Archive& archive) {
  // Set first, so that an archive that fails here is never walked again.
  archive.indexed = true;
  // The walk has its own context. Its errors land in `unusable` or in damage_, never in the
  // caller's context.
  CallContext ctx;
  // This window is local and closes when indexing ends; decoding opens its own window later.
  ArchiveWindow window;
  if (window.Open(ctx, archive.path) != 0) {
    archive.unusable = ctx.GetCode();
    archive.unusableText =
        "archive " + NameOf(archive.path) +
        (archive.unusable == code::kNotFound ? " is missing" : " cannot be read");
    return;
  }
  ++archivesIndexed_;
  // Records damage with the context's code, unless there is none or it is a short read; in those
  // cases it records kBadFileFormat. `archive.damage` becomes the one-based position of the new
  // entry.
  auto damaged = [&](uint64_t offset, const char* what) {
    ArchiveDamage d;
    d.path = archive.path;
    d.code =
        ctx.Failed() && ctx.GetCode() != code::kShortRead ? ctx.GetCode() : code::kBadFileFormat;
    d.offset = offset;
    d.what = what;
    damage_.push_back(std::move(d));
    archive.damage = damage_.size();
  };
  std::span<const uint8_t> view;
  // The running block and payload counts are never reset, so each trailer is checked against
  // totals from the start of the file.
  uint64_t pos = 0, blocks = 0, payload = 0;
  std::vector<BlockSlot>& index = archive.index;
  if (window.View(ctx, 0, arcfmt::kFileHeadBytes, view) != 0) {
    damaged(0, "file head cut short");
  } else if (ByteReader head(view);
             head.U16() != arcfmt::kFileSignature || head.U16() != arcfmt::kVersion) {
    damaged(0, "file head");
  } else {
    pos = arcfmt::kFileHeadBytes;
    for (;;) {
      if (window.View(ctx, pos, 2, view) != 0) {
        damaged(pos, "archive ends without a last trailer");
        break;
      }
      // The two bytes at `pos` tell a block header from a chunk trailer or the file's last
      // trailer.
      const uint16_t signature = ByteReader(view).U16();
      if (signature == arcfmt::kBlockSignature) {
        BlockHeader h;
        if (window.View(ctx, pos, abh::kHeaderBytes, view) != 0) {
          damaged(pos, "block header cut short");
          break;
        }
        if (ReadBlockHeader(ctx, view, false, h) != 0) {
          // The codec's error is cleared, so `damaged` records the header as structural damage
          // (kBadFileFormat).
          ctx.ClearError();
          damaged(pos, "block header");
          break;
        }
        // The payload is skipped by arithmetic and never read; only the header is read.
        const uint64_t next = pos + abh::kHeaderBytes + h.payloadSize;
        if (next > window.size()) {
          damaged(pos + abh::kHeaderBytes, "payload cut short");
          break;
        }
        // The offset of the header is stored, because DecodeAt reads the header again there.
        index.push_back(BlockSlot{h.de.md5, pos});
        ++blocks;
        payload += h.payloadSize;
        pos = next;
        continue;
      }
      if (signature != arcfmt::kChunkSignature && signature != arcfmt::kFileSignature) {
        damaged(pos, "neither a block nor a trailer");
        break;
      }
      if (window.View(ctx, pos, 4, view) != 0) {
        damaged(pos, "trailer cut short");
        break;
      }
      // The version sits at byte 2 of a trailer. The long form has a 64-bit block count at 4 and
      // the payload total at 12; the short form has a 32-bit count at 4 and the payload total at
      // 8.
      const uint16_t version = ByteReader(view).U16At(2);
      const bool longForm = version == arcfmt::kLongTrailerVersion;
      if (version != arcfmt::kVersion && !longForm) {
        damaged(pos + 2, "trailer version");
        break;
      }
      const size_t length = longForm ? arcfmt::kLongTrailerBytes : arcfmt::kShortTrailerBytes;
      if (window.View(ctx, pos, length, view) != 0) {
        damaged(pos, "trailer cut short");
        break;
      }
      ByteReader t(view);
      const uint64_t blocksSoFar = longForm ? t.U64At(4) : t.U32At(4);
      const uint64_t payloadSoFar = t.U64At(longForm ? 12 : 8);
      if (blocksSoFar != blocks || payloadSoFar != payload) {
        damaged(pos + 4, "trailer counts differ from the blocks before it");
        break;
      }
      pos += length;
      // The file's trailer must end exactly at the file size. Extra bytes count as damage, and
      // `whole` stays false.
      if (signature == arcfmt::kFileSignature) {
        if (pos != window.size())
          damaged(pos, "bytes after the last trailer");
        else
          archive.whole = true;
        break;
      }
      // A chunk trailer must be followed by the head of a new chunk.
      if (window.View(ctx, pos, arcfmt::kChunkHeadBytes, view) != 0) {
        damaged(pos, "chunk head cut short");
        break;
      }
      if (ByteReader c(view); c.U16() != arcfmt::kChunkSignature || c.U16() != arcfmt::kVersion) {
        damaged(pos, "chunk head");
        break;
      }
      pos += arcfmt::kChunkHeadBytes;
    }
  }
  // The index is sorted after the walk, so blocks indexed before any damage stay findable by
  // lower_bound.
  std::sort(index.begin(), index.end(), SlotBefore);
  index.shrink_to_fit();
}

uint32_t RevisionReader::DecodeAt(CallContext& ctx, Archive& archive, uint64_t offset,
                                  const De& record, std::span<const uint8_t>& plain) {
  Archives& all = *archives_;
  if (!archive.window) {
    // At the limit, the window with the smallest lastUse is closed. The archive being decoded has
    // no window, so it is never the one chosen.
    if (all.open >= kOpenArchives) {
      Archive* oldest = nullptr;
      for (auto& [set, a] : all.bySet)
        if (a.window && (!oldest || a.lastUse < oldest->lastUse)) oldest = &a;
      if (oldest) {
        oldest->window.reset();
        --all.open;
      }
    }
    auto window = std::make_unique<ArchiveWindow>();
    // If the open fails, the archive is left without a window, and the next DecodeAt on it tries
    // again.
    BU_TRY(ctx, window->Open(ctx, archive.path));
    archive.window = std::move(window);
    ++all.open;
  }
  ArchiveWindow& window = *archive.window;
  std::span<const uint8_t> view;
  BU_TRY(ctx, window.View(ctx, offset, abh::kHeaderBytes, view));
  BlockHeader h;
  BU_TRY(ctx, ReadBlockHeader(ctx, view, false, h));
  // The header is read again at the indexed offset and checked against the record: a different
  // digest counts as bad format, and a different size as a wrong length.
  if (h.de.md5 != record.md5) return BU_FAIL_TEXTS(ctx, code::kBadFileFormat, offset, archive.path);
  if (h.de.size != record.size)
    return BU_FAIL_TEXTS(ctx, code::kWrongBlockLength, offset, archive.path);
  BU_TRY(ctx, window.View(ctx, offset + abh::kHeaderBytes, h.payloadSize, view));
  int keyUsed = -1;
  // The output takes the record's size from the shared buffer plain_.
  const std::span<uint8_t> out = std::span<uint8_t>(plain_).first(h.de.size);
  BU_TRY(ctx, decoder_.Decode(ctx, h, view, out, keyUsed));
  plain = out;
  return 0;
}

uint32_t VerifyRevision(CallContext& ctx, const VerifyOptions& options, VerifyReport& report) {
  ctx.ClearError();
  // The report is reset, so a report that was reused never mixes two walks.
  report = VerifyReport{};
  // Running out of memory anywhere in the walk returns kOutOfMemory; the report keeps what it had
  // gathered by then.
  try {
    RevisionReader reader;
    if (reader.Open(ctx, options.catalogPath, options.archiveFolder, options.extraKeys) != 0) {
      report.problems.push_back({options.catalogPath, ctx.GetCode(), "the catalog cannot be read"});
      return BU_TRACE(ctx);
    }
    // A position in reader.archiveDamage(), so that each damage entry is reported once, after the
    // file whose read found it.
    size_t damageSeen = 0;
    for (;;) {
      if (reader.NextEntry(ctx) != 0) {
        // kCatalogEnd is the normal end. Any other code is reported with the entry's position, and
        // the walk stops there.
        if (ctx.GetCode() == code::kCatalogEnd) break;
        report.problems.push_back({options.catalogPath, ctx.GetCode(),
                                   "the catalog is damaged at offset " +
                                       std::to_string(reader.catalog().EntryPosition())});
        break;
      }
      const DbIo& entry = reader.catalog();
      // Deleted entries are not counted at all.
      if (entry.IsDeleted()) continue;
      if (entry.IsFolder()) {
        ++report.folders;
        continue;
      }
      ++report.files;
      const RevisionFileKind kind = reader.Kind();
      // Library and digest-only files are counted but not read.
      if (kind == RevisionFileKind::kLibrary) {
        ++report.libraryFiles;
        continue;
      }
      if (kind == RevisionFileKind::kDigestOnly) {
        ++report.digestOnlyFiles;
        continue;
      }
      ContentSink* sink = options.sinkFor ? options.sinkFor(entry) : nullptr;
      // Each file gets its own context, so a failed file leaves the caller's context untouched and
      // the walk goes on.
      CallContext fileCtx;
      uint64_t bytes = 0;
      const uint32_t rc = reader.ReadFile(fileCtx, sink, bytes);
      for (; damageSeen < reader.archiveDamage().size(); ++damageSeen) {
        const ArchiveDamage& d = reader.archiveDamage()[damageSeen];
        report.problems.push_back(
            {d.path, d.code,
             "archive damaged at offset " + std::to_string(d.offset) + ": " + d.what});
      }
      if (rc != 0) {
        ++report.failures;
        report.problems.push_back({entry.FullPath(), rc, reader.failureText()});
        continue;
      }
      ++report.verifiedFiles;
      report.bytes += bytes;
      // Empty files are counted both as verified and as empty.
      if (kind == RevisionFileKind::kEmpty) ++report.emptyFiles;
    }
    // Counts only archives whose open succeeded during indexing.
    report.archives = reader.archivesIndexed();
    report.blocks = reader.blocksDecoded();
  } catch (const std::bad_alloc&) {
    return BU_FAIL(ctx, code::kOutOfMemory);
  }
  // Clears the end-of-catalog code, so a clean walk returns 0 with no error left.
  ctx.ClearError();
  if (report.problems.empty()) return 0;
  const VerifyProblem& first = report.problems.front();
  // The code and path of the first problem stand for the whole check.
  return BU_FAIL_TEXTS(ctx, first.code, first.path);
}

}  // namespace bueng
