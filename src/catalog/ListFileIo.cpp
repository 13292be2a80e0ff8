/*
 * Writes list files record by record and loads them back as sorted, searchable selections. Writing
 * goes through one function-local ListWriter: the first add starts a replacement file,
 * AppendRecord appends each record that BuildListRecord builds, and ListClose commits the file
 * under its name while ListDelete drops it. Loading scans the records with RecordScanner, gathers
 * the path texts, sorts them with ComparePaths and keeps only record offsets plus a fence of every
 * 32nd text. Lookups binary-search through CompareItem, which reads texts back through ItemText's
 * cache; Select and MayHoldSelected build on LowerBound and Find.
 */
#include "catalog/ListFileIo.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "base/NameOrder.h"
#include "platform/AtomicFile.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"

namespace bueng {

static constexpr const char kModule[] = "ListFileIo";

namespace {

using listfmt::kHeadBytes;
using listfmt::kPartCount;

bool IsDriveLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// A drive letter, a colon and a backslash.
bool StartsAtDriveRoot(std::u16string_view path) {
  return path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == u':' && path[2] == u'\\';
}

// A path of a list record: at a drive root and shorter than 260 units.
bool IsListPath(std::u16string_view path) {
  // A NUL unit inside the path is refused as well. Example: "C:\" (3 units) passes, and so does a
  // path of 259 units, but one of 260 does not.
  return StartsAtDriveRoot(path) && path.size() < listfmt::kMaxPathUnits &&
         path.find(u'\0') == std::u16string_view::npos;
}

// Each UTF-16 unit becomes two bytes, so a path of L units gives the 2L bytes of part 0.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  ByteWriter w;
  w.Utf16(text);
  return std::move(w.buffer());
}

// ---- The list being written -------------------------------------------------------------

struct ListWriter {
  // The file written beside the final name until ListClose commits it.
  platform::Replacement out;
  std::u16string name;  // the full engine path it takes at ListClose
  bool open = false;
  bool replaces = false;  // started by ListAddEntry: an existing file of the name is replaced
  // Bytes of whole records written so far; a failed write cuts the file back to this size.
  uint64_t size = 0;
};

// A function-local static, so every add, ListClose and ListDelete work on the same single list.
ListWriter& Writer() {
  static ListWriter writer;
  return writer;
}

// Starts the list when none is being written.
uint32_t StartList(CallContext& ctx, std::u16string_view listPath, bool replace) {
  ListWriter& w = Writer();
  // A list that is already open is reused: the list path and the replace flag of this call are
  // then ignored.
  if (w.open) return 0;
  std::u16string full;
  BU_TRY(ctx, BeginFileReplacement(ctx, listPath, replace,
                                   platform::ReplaceMode::kKeepModeElseOwnerOnly, w.out, full));
  w.name = std::move(full);
  w.open = true;
  // Remembered for ListClose, which picks Commit or CommitNew by it.
  w.replaces = replace;
  w.size = 0;
  return 0;
}

// Appends one record with one write; a failed write cuts the file back to the record's start.
uint32_t AppendRecord(CallContext& ctx, std::u16string_view listPath, bool replace,
                      const std::array<std::span<const uint8_t>, kPartCount>& parts) {
  std::vector<uint8_t> record;
  // The record is built before the list is started, so an oversized part leaves no file behind.
  if (!BuildListRecord(parts, record)) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, listPath);
  BU_TRY(ctx, StartList(ctx, listPath, replace));
  ListWriter& w = Writer();
  platform::File& f = w.out.file();
  size_t written = 0;
  uint32_t err = f.Write(record.data(), record.size(), written);
  // A short write counts as a failure, so the record is never left half written.
  if (err == 0 && written < record.size()) err = win::kWriteFault;
  if (err == 0) {
    w.size += record.size();
    return 0;
  }
  // The file ends at the previous record again; later records stay aligned.
  if (f.SetSize(w.size) == 0)
    (void)f.Seek(static_cast<int64_t>(w.size), platform::SeekFrom::kBegin);
  // The file is seeked back only when cutting it succeeded; either way the write failure is
  // reported with the list's full name.
  return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, w.name);
}

uint32_t CheckListArgs(CallContext& ctx, std::u16string_view listPath, std::u16string_view path) {
  // Only part 0 is checked here; ListAddPath checks its second text itself.
  if (listPath.empty()) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "listFileName");
  if (!IsListPath(path)) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, path);
  return 0;
}

}  // namespace

bool BuildListRecord(const std::array<std::span<const uint8_t>, kPartCount>& parts,
                     std::vector<uint8_t>& record) {
  // Every part is checked before anything is written to `record`, so a false result leaves it
  // untouched.
  size_t total = kHeadBytes;
  for (const auto& p : parts) {
    if (p.size() > UINT16_MAX) return false;
    total += p.size();
  }
  record.clear();
  record.reserve(total);
  ByteWriter w(record);
  // The five lengths first, then the parts in index order. Example: text "C:\a" gives head 8, 0,
  // 0, 0, 0 and a record of 18 bytes.
  for (const auto& p : parts) w.U16(static_cast<uint16_t>(p.size()));
  for (const auto& p : parts) w.Bytes(p);
  return true;
}

std::array<uint8_t, listfmt::kBlockBytes> BuildEntryBlock(const CatalogEntryFields& f) {
  // Zero-filled so any bytes the writer does not reach stay 0.
  std::array<uint8_t, listfmt::kBlockBytes> block{};
  ByteWriter w(block.data(), block.size());
  // The write order matches the kBlock offsets of ListFileFormat.h, from attributes at 0 to the
  // set descriptor at 66.
  w.U32(f.attributes);
  w.U64(f.creationTime);
  w.U64(f.lastAccessTime);
  w.U64(f.lastWriteTime);
  w.U64(f.size);
  w.Bytes(f.shortName.data(), f.shortName.size());
  w.U64(f.revisionTime);
  w.U32(f.state);
  w.U32(f.digestReserved);
  w.U64(f.setDescriptor);
  return block;
}

bool ReadEntryBlock(std::span<const uint8_t> block, CatalogEntryFields& f) {
  // Any other size is refused before reading, so the offsets below always line up.
  if (block.size() != listfmt::kBlockBytes) return false;
  ByteReader r(block);
  f.attributes = r.U32();
  f.creationTime = r.U64();
  f.lastAccessTime = r.U64();
  f.lastWriteTime = r.U64();
  f.size = r.U64();
  r.Bytes(f.shortName.data(), f.shortName.size());
  f.revisionTime = r.U64();
  f.state = r.U32();
  f.digestReserved = r.U32();
  f.setDescriptor = r.U64();
  // ok() reports whether every read stayed inside the block.
  return r.ok();
}

uint32_t ListAddText(CallContext& ctx, std::u16string_view listPath, std::u16string_view text) {
  ctx.ClearError();
  BU_TRY(ctx, CheckListArgs(ctx, listPath, text));
  const std::vector<uint8_t> path = Utf16Bytes(text);
  // A plain text record carries only part 0.
  BU_TRY(ctx, AppendRecord(ctx, listPath, false, {path, {}, {}, {}, {}}));
  return 0;
}

uint32_t ListAddTextWithValue(CallContext& ctx, std::u16string_view listPath, uint64_t value,
                              std::u16string_view text) {
  ctx.ClearError();
  BU_TRY(ctx, CheckListArgs(ctx, listPath, text));
  const std::vector<uint8_t> path = Utf16Bytes(text);
  std::array<uint8_t, listfmt::kValueBytes> v{};
  // The value fills the 8 bytes of part 1.
  ByteWriter(v.data(), v.size()).U64(value);
  BU_TRY(ctx, AppendRecord(ctx, listPath, false, {path, v, {}, {}, {}}));
  return 0;
}

uint32_t ListAddPath(CallContext& ctx, std::u16string_view listPath, const ListPathParts& parts) {
  ctx.ClearError();
  BU_TRY(ctx, CheckListArgs(ctx, listPath, parts.path));
  // The second text follows the same length limit as the path, checked separately because
  // CheckListArgs sees only the path.
  if (parts.target.size() >= listfmt::kMaxPathUnits)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, parts.target);
  if (parts.data.size() > UINT16_MAX)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "dataLength");
  const std::vector<uint8_t> path = Utf16Bytes(parts.path);
  const std::vector<uint8_t> target = Utf16Bytes(parts.target);
  std::array<uint8_t, listfmt::kValueBytes> v{};
  ByteWriter(v.data(), v.size()).U64(parts.value);
  BU_TRY(ctx, AppendRecord(ctx, listPath, false, {path, v, parts.data, {}, target}));
  return 0;
}

uint32_t ListAddEntry(CallContext& ctx, std::u16string_view listPath, const ListEntryParts& parts) {
  ctx.ClearError();
  BU_TRY(ctx, CheckListArgs(ctx, listPath, parts.path));
  // The entry block is built from these fields, so a null pointer is refused before anything is
  // written.
  if (!parts.fields) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "pEntry=NULL");
  if (parts.variables.size() > UINT16_MAX)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "variablesLength");
  const std::vector<uint8_t> path = Utf16Bytes(parts.path);
  const auto block = BuildEntryBlock(*parts.fields);
  // Passes replace=true, so an entry list replaces an existing file; the MD5 goes in part 1 and
  // the block in part 3.
  BU_TRY(ctx,
         AppendRecord(ctx, listPath, true, {path, parts.fields->md5, parts.variables, block, {}}));
  return 0;
}

uint32_t ListDelete(CallContext& ctx, std::u16string_view listPath) {
  ctx.ClearError();
  if (listPath.empty()) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "listFileName");
  {
    // A throwaway context, so a failed delete leaves ctx with no error.
    CallContext ignored;
    (void)ForceDeleteFile(ignored, std::u16string(listPath).c_str());
  }
  ListWriter& w = Writer();
  // Drops the file being written so it never takes its final name, then resets the writer for the
  // next add.
  w.out.Abandon();
  w.open = false;
  w.name.clear();
  w.size = 0;
  return 0;
}

uint32_t ListClose(CallContext& ctx, std::u16string_view listPath) {
  ctx.ClearError();
  if (listPath.empty()) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "listFileName");
  ListWriter& w = Writer();
  if (!w.open) return 0;
  // The writer is reset before committing, so after a failed commit no list is left open and the
  // next add starts a new one.
  const std::u16string name = std::move(w.name);
  const bool replaces = w.replaces;
  w.open = false;
  w.name.clear();
  w.size = 0;
  // Entry lists replace an existing file; the other kinds use CommitNew, which answers kFileExists
  // when the name is taken.
  uint32_t err = replaces ? w.out.Commit() : w.out.CommitNew();
  // Called on both outcomes, before the error is turned into a result.
  w.out.Abandon();
  if (err == win::kFileExists) return BU_FAIL_TEXTS(ctx, code::kFileExists, name);
  if (err) return BU_FAIL_TEXTS(ctx, err, name);
  return 0;
}

bool ListBeingWritten() {
  return Writer().open;
}

// ---- Order ----------------------------------------------------------------------------------

int ComparePaths(std::u16string_view a, std::u16string_view b) {
  // Folder components inside the common leading units are equal: start after the last
  // backslash there.
  const size_t common = static_cast<size_t>(
      std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
      a.begin());
  // Example: "C:\a\z" and "C:\a\b\c" share "C:\a\", so both scans start at offset 5.
  const size_t last = a.substr(0, common).rfind(u'\\');
  size_t ia = last == std::u16string_view::npos ? 0 : last + 1;
  size_t ib = ia;
  for (;;) {
    const size_t sa = a.find(u'\\', ia);
    const size_t sb = b.find(u'\\', ib);
    if (sa == std::u16string_view::npos) {
      // `a` has reached its final name while `b` still has a folder: the file sorts before the
      // subfolder's contents, so "C:\a\z" comes before "C:\a\b\c".
      if (sb != std::u16string_view::npos) return -1;
      return CompareNames(a.substr(ia), b.substr(ib));
    }
    // The mirror case: `a` goes deeper than `b` and sorts after it.
    if (sb == std::u16string_view::npos) return 1;
    const int c = CompareNames(a.substr(ia, sa - ia), b.substr(ib, sb - ib));
    if (c != 0) return c;
    // Equal components: both scans move past their backslashes to the next component.
    ia = sa + 1;
    ib = sb + 1;
  }
}

int ComparePaths(const char16_t* a, const char16_t* b) {
  // A null path sorts before any other; two nulls compare equal.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return ComparePaths(std::u16string_view(a), std::u16string_view(b));
}

namespace {

int CompareItemTexts(std::u16string_view a, std::u16string_view b) {
  // A view with null data is an item without text and sorts first, the same way the pointer
  // overload treats a null path; an empty view that is not null is compared as a path.
  if (!a.data() || !b.data()) return a.data() ? 1 : (b.data() ? -1 : 0);
  return ComparePaths(a, b);
}

// ---- Loading --------------------------------------------------------------------------------

// Reads a list file front to back through a buffer.
class RecordScanner {
 public:
  explicit RecordScanner(ByteSource& source) : source_(source) {}

  // Makes n bytes from `offset` available; fewer when the source ends first.
  uint32_t Fill(CallContext& ctx, uint64_t offset, size_t n, std::span<const uint8_t>& out) {
    // The buffer is refilled only when the wanted range is not wholly inside it.
    if (offset < start_ || offset + n > start_ + buf_.size()) {
      // A range starting before the buffer or past its end cannot reuse it; otherwise the bytes
      // before `offset` are dropped and the overlap is kept.
      if (offset < start_ || offset > start_ + buf_.size()) {
        buf_.clear();
        start_ = offset;
      } else {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(offset - start_));
        start_ = offset;
      }
      const uint64_t size = source_.Size();
      while (buf_.size() < n) {
        const size_t have = buf_.size();
        const uint64_t from = start_ + have;
        // At least one 256 KiB chunk is read, or more when n needs it, capped at the bytes left in
        // the source; the inner min keeps the subtraction from wrapping past the end.
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(std::max(kChunk, n - have), size - std::min(size, from)));
        // The source has ended: `out` comes back shorter than n.
        if (want == 0) break;
        buf_.resize(have + want);
        const uint32_t rc = source_.ReadAt(ctx, from, buf_.data() + have, want);
        // On a failed read the buffer shrinks back to the bytes it held before, so it holds only
        // bytes actually read.
        if (rc != 0) buf_.resize(have);
        BU_TRY(ctx, rc);
      }
    }
    const size_t at = static_cast<size_t>(offset - start_);
    out = std::span<const uint8_t>(buf_.data() + at, std::min(n, buf_.size() - at));
    return 0;
  }

 private:
  static constexpr size_t kChunk = 256 * 1024;
  ByteSource& source_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
};

void LogListRecord(LogSink* log, std::u16string_view list, uint64_t offset, const char16_t* what) {
  LogTo(log, u"List file %s: the record at offset %I64u %s.", std::u16string(list), offset, what);
}

// A text gathered at load, kept in one arena until the items are sorted.
struct LoadedText {
  // The record's offset in the file, the index of the text's first unit in the arena and its
  // length in units. An index is used because the arena reallocates as it grows.
  uint64_t offset;
  uint32_t at;
  uint32_t units;
};

}  // namespace

std::u16string ListRecord::Path() const {
  const auto& p = parts[listfmt::kPartPath];
  // An odd byte count cannot be UTF-16 text.
  if (p.size() % 2 != 0) return {};
  ByteReader r(p.data(), p.size());
  return r.Utf16(p.size() / 2);
}

SelectionList::SelectionList() = default;
SelectionList::~SelectionList() {
  // Clear closes the file LoadFile opened.
  Clear();
}

void SelectionList::Clear() {
  CallContext ignored;
  if (file_.IsOpen()) (void)file_.Close(ignored);
  fileSource_ = FileByteSource{};
  source_ = nullptr;
  fileBacked_ = false;
  offsets_ = {};
  fence_ = {};
  folderLengths_.reset();
  memory_ = {};
  owned_ = {};
  drives_ = {};
  // Resets the cache slots and the clock, so no text cached from a previous list is served.
  for (CacheSlot& s : cache_) s = CacheSlot{};
  clock_ = 0;
}

void SelectionList::NoteFolder(std::u16string_view text) {
  // Example: "C:\a\" sets bit 5, letting Select and MayHoldSelected skip Find at lengths where no
  // folder item exists.
  if (!text.empty() && text.back() == u'\\' && text.size() < folderLengths_.size())
    folderLengths_.set(text.size());
}

void SelectionList::MarkDrive(std::u16string_view text) {
  if (text.empty()) return;
  // Only an item whose first unit is a letter from A to Z, after UpperDriveLetter, marks a drive.
  const char16_t c = platform::UpperDriveLetter(text[0]);
  if (c >= u'A' && c <= u'Z') drives_[c - u'A'] = true;
}

bool SelectionList::DriveListed(char16_t letter) const {
  const char16_t c = platform::UpperDriveLetter(letter);
  return c >= u'A' && c <= u'Z' && drives_[c - u'A'];
}

uint32_t SelectionList::LoadFile(CallContext& ctx, std::u16string_view listPath, ListUse use,
                                 LogSink* log) {
  ctx.ClearError();
  Clear();
  const std::u16string path(listPath);
  BU_TRY(ctx, file_.Open(ctx, path.c_str(), kFileOpenRead));
  // On a failed attach the list is cleared, which closes the file just opened.
  if (fileSource_.Attach(ctx, file_) != 0) {
    const uint32_t rc = BU_TRACE(ctx);
    Clear();
    return rc;
  }
  return Load(ctx, fileSource_, use, log);
}

uint32_t SelectionList::Load(CallContext& ctx, ByteSource& source, ListUse use, LogSink* log) {
  ctx.ClearError();
  // A source other than the file LoadFile opened replaces it.
  if (&source != &fileSource_) Clear();
  // The source's name is used only in log lines.
  const std::u16string_view path = source.Name();
  source_ = &source;
  // Set for any ByteSource, in memory or on disk, since items are read back through source_.
  fileBacked_ = true;
  RecordScanner scan(source);
  std::vector<char16_t> arena;
  std::vector<LoadedText> texts;
  uint64_t offset = 0;
  uint64_t last = 0;
  for (;;) {
    std::span<const uint8_t> head;
    // A read failure breaks the loop; the ctx.Failed() check after it turns that into an empty
    // list.
    if (scan.Fill(ctx, offset, kHeadBytes, head) != 0) break;
    if (head.size() < kHeadBytes) {
      // A file that ends exactly at a record boundary ends the list without a log line.
      if (!head.empty())
        LogListRecord(log, path, offset, u"is cut short in its head; the list ends");
      break;
    }
    std::array<uint16_t, kPartCount> lengths{};
    ByteReader h(head);
    uint64_t total = kHeadBytes;
    // The record's full size: the head plus the five part lengths.
    for (uint16_t& l : lengths) total += (l = h.U16());
    const size_t pathBytes = lengths[listfmt::kPartPath];
    // Entry lists take every part; the other uses only the path.
    const size_t need =
        use == ListUse::kEntry ? static_cast<size_t>(total) : kHeadBytes + pathBytes;
    std::span<const uint8_t> bytes;
    if (scan.Fill(ctx, offset, need, bytes) != 0) break;
    // The record runs past the end of the source, so no later record boundary can be trusted.
    if (bytes.size() < need) {
      LogListRecord(log, path, offset, u"is cut short; the list ends");
      break;
    }
    // An odd length or a path of 260 units or more is skipped, but the offset still moves past the
    // record.
    if (pathBytes % 2 != 0 || pathBytes > listfmt::kMaxTextBytes) {
      LogListRecord(log, path, offset, u"has no usable path and is skipped");
    } else {
      ByteReader r(bytes.subspan(kHeadBytes, pathBytes));
      const size_t units = pathBytes / 2;
      const uint32_t at = static_cast<uint32_t>(arena.size());
      // The arena index must fit the 32-bit `at` field.
      if (arena.size() + units > UINT32_MAX) return BU_FAIL_TEXTS(ctx, code::kOutOfMemory, path);
      for (size_t i = 0; i < units; ++i) arena.push_back(static_cast<char16_t>(r.U16()));
      texts.push_back({offset, at, static_cast<uint32_t>(units)});
      if (use == ListUse::kBackup) MarkDrive(std::u16string_view(arena.data() + at, units));
    }
    last = offset;
    offset += total;
  }
  // Only a read failure reaches here with the context failed; the partly gathered items are
  // dropped.
  if (ctx.Failed()) {
    const uint32_t rc = BU_TRACE(ctx);
    Clear();
    return rc;
  }
  // The record cut short at the end of the file is one that the restore and backup uses did not
  // read whole.
  if (use != ListUse::kEntry && offset > source.Size())
    LogListRecord(log, path, last, u"is cut short in its last parts");

  const auto view = [&](const LoadedText& t) {
    return std::u16string_view(arena.data() + t.at, t.units);
  };
  // A stable sort keeps file order among equal paths, so the first record naming a path comes
  // first and survives the duplicate check below.
  std::stable_sort(texts.begin(), texts.end(), [&](const LoadedText& a, const LoadedText& b) {
    return ComparePaths(view(a), view(b)) < 0;
  });
  offsets_.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // A path named twice keeps its first record (equal paths are exactly equal).
    if (use != ListUse::kEntry && i > 0 && view(texts[i]) == view(texts[i - 1])) continue;
    // A fence text is taken when the item about to be added is at a multiple of kFenceStride, so
    // fence_[k] is the text of item k * 32.
    if (offsets_.size() % kFenceStride == 0) fence_.emplace_back(view(texts[i]));
    NoteFolder(view(texts[i]));
    offsets_.push_back(texts[i].offset);
  }
  // The list is read-only from here on, so spare capacity is released.
  offsets_.shrink_to_fit();
  fence_.shrink_to_fit();
  return 0;
}

void SelectionList::LoadMemory(std::span<const MemoryItem> items, bool markDrives) {
  CallContext ignored;
  if (file_.IsOpen()) (void)file_.Close(ignored);
  fileSource_ = FileByteSource{};
  source_ = nullptr;
  fileBacked_ = false;
  offsets_.clear();
  drives_ = {};
  // owned_ is not cleared here: LoadOwnedTexts fills it just before, and the items' texts point
  // into it.
  memory_.assign(items.begin(), items.end());
  folderLengths_.reset();
  for (const MemoryItem& m : memory_) NoteFolder(m.text);
  if (markDrives)
    for (const MemoryItem& m : memory_) MarkDrive(m.text);
  // Stable, so items with equal texts keep the host's order, and items without text sort first.
  std::stable_sort(memory_.begin(), memory_.end(), [](const MemoryItem& a, const MemoryItem& b) {
    return CompareItemTexts(a.text, b.text) < 0;
  });
}

void SelectionList::LoadOwnedTexts(std::vector<std::u16string> texts, bool markDrives) {
  owned_ = std::move(texts);
  std::vector<MemoryItem> items(owned_.size());
  // No value: UINT64_MAX; the index is the text's position, which matches owned_.
  for (size_t i = 0; i < owned_.size(); ++i) items[i] = MemoryItem{owned_[i], UINT64_MAX, i};
  LoadMemory(items, markDrives);
}

bool SelectionList::ItemText(CallContext& ctx, size_t i, std::u16string& text, uint64_t& value) {
  ctx.ClearError();
  value = UINT64_MAX;
  text.clear();
  // An index past the end gives false with no error in the context.
  if (i >= size()) return false;
  if (!fileBacked_) {
    const MemoryItem& m = memory_[i];
    if (!m.text.data()) return false;
    text.assign(m.text);
    value = m.value;
    return true;
  }
  if (!source_) return false;
  const uint64_t offset = offsets_[i];
  // Looks for the offset among the 48 slots and tracks the least recently used one; never-used
  // slots have stamp 0 and so are filled first.
  CacheSlot* oldest = &cache_[0];
  for (CacheSlot& s : cache_) {
    if (s.offset == offset) {
      s.stamp = ++clock_;
      text = s.text;
      value = s.value;
      return true;
    }
    if (s.stamp < oldest->stamp) oldest = &s;
  }
  // Enough for the head, the longest path and an 8-byte value: 10 + 518 + 8 = 536 bytes.
  uint8_t buf[kHeadBytes + listfmt::kMaxTextBytes + listfmt::kValueBytes];
  const uint64_t size = source_->Size();
  const size_t got =
      static_cast<size_t>(std::min<uint64_t>(sizeof buf, size - std::min(size, offset)));
  if (source_->ReadAt(ctx, offset, buf, got) != 0) {
    (void)BU_TRACE(ctx);
    return false;
  }
  ByteReader r(buf, got);
  std::array<uint16_t, kPartCount> lengths{};
  for (uint16_t& l : lengths) l = r.U16();
  const size_t pathBytes = lengths[listfmt::kPartPath];
  if (!r.ok() || pathBytes % 2 != 0 || pathBytes > listfmt::kMaxTextBytes) return false;
  std::u16string t = r.Utf16(pathBytes / 2);
  if (!r.ok()) return false;
  uint64_t v = UINT64_MAX;
  // The value follows the path directly because part 1 comes right after part 0. Only an 8-byte
  // part 1 counts; an entry record's 16-byte MD5 gives no value.
  if (lengths[listfmt::kPartValue] == listfmt::kValueBytes) {
    const uint64_t read = r.U64();
    if (r.ok()) v = read;
  }
  // Only successful reads are cached, in the least recently used slot.
  oldest->offset = offset;
  oldest->stamp = ++clock_;
  oldest->text = t;
  oldest->value = v;
  text = std::move(t);
  value = v;
  return true;
}

uint32_t SelectionList::ReadRecord(CallContext& ctx, size_t i, ListRecord& record) {
  ctx.ClearError();
  // Items loaded from memory have no records.
  if (!fileBacked_ || i >= offsets_.size() || !source_) return BU_FAIL(ctx, code::kWrongState);
  record = ListRecord{};
  record.offset = offsets_[i];
  uint8_t head[kHeadBytes];
  uint64_t at = record.offset;
  BU_TRY(ctx, source_->ReadAt(ctx, at, head, kHeadBytes));
  at += kHeadBytes;
  ByteReader h(head, sizeof head);
  for (size_t p = 0; p < kPartCount; ++p) {
    record.lengths[p] = h.U16();
    record.parts[p].resize(record.lengths[p]);
  }
  for (size_t p = 0; p < kPartCount; ++p) {
    // Empty parts are not read; the offset still advances by each part's length, so every part
    // starts right after the one before it.
    if (record.lengths[p] != 0)
      BU_TRY(ctx, source_->ReadAt(ctx, at, record.parts[p].data(), record.lengths[p]));
    at += record.lengths[p];
  }
  return 0;
}

uint32_t SelectionList::CompareItem(CallContext& ctx, size_t i, std::u16string_view key,
                                    int& order) {
  // An item at a fence index is compared against its text in memory, with no read.
  if (fileBacked_ && i % kFenceStride == 0) {
    order = ComparePaths(std::u16string_view(fence_[i / kFenceStride]), key);
    return 0;
  }
  std::u16string text;
  uint64_t value = 0;
  order = -1;  // an item without text sorts first
  if (ItemText(ctx, i, text, value)) {
    order = ComparePaths(std::u16string_view(text), key);
  } else if (ctx.Failed()) {
    return BU_TRACE(ctx);
  }
  return 0;
}

uint32_t SelectionList::LowerBound(CallContext& ctx, std::u16string_view key, size_t& at) {
  size_t lo = 0;
  size_t hi = size();
  // The narrowing is correct because fence_[j] is item j*32 and is not before the key, while
  // fence_[j-1] is before it.
  if (fileBacked_ && !fence_.empty()) {
    // The fence (every kFenceStride-th text, in memory) narrows the range to one stride.
    const auto f = std::lower_bound(fence_.begin(), fence_.end(), key,
                                    [](const std::u16string& t, std::u16string_view k) {
                                      return ComparePaths(std::u16string_view(t), k) < 0;
                                    });
    const size_t j = static_cast<size_t>(f - fence_.begin());
    hi = std::min(hi, j * kFenceStride);
    // Example: j = 2 gives lo = 33 and hi = 64, so at most 31 items are searched. When j is past
    // the fence, hi is capped at size().
    lo = j == 0 ? 0 : (j - 1) * kFenceStride + 1;
  }
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    int c = 0;
    BU_TRY(ctx, CompareItem(ctx, mid, key, c));
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  at = lo;
  return 0;
}

uint32_t SelectionList::Find(CallContext& ctx, std::u16string_view key, size_t& at) {
  at = kNone;
  size_t lo = 0;
  BU_TRY(ctx, LowerBound(ctx, key, lo));
  // LowerBound gives the first item not before the key; it matches only when it compares equal.
  if (lo < size()) {
    int c = 0;
    BU_TRY(ctx, CompareItem(ctx, lo, key, c));
    if (c == 0) at = lo;
  }
  return 0;
}

uint32_t SelectionList::MayHoldSelected(CallContext& ctx, std::u16string_view folder, bool& may) {
  ctx.ClearError();
  may = false;
  // Nothing can be selected in a nameless folder or from an empty list.
  if (folder.empty() || size() == 0) return 0;
  // The folder or one of its ancestors is listed as a folder: everything below it is selected.
  for (size_t sep = folder.find(u'\\'); sep != std::u16string_view::npos;
       sep = folder.find(u'\\', sep + 1)) {
    // The final backslash of `folder` is included, so the folder itself is checked as well as each
    // ancestor.
    if (sep + 1 >= folderLengths_.size() || !folderLengths_.test(sep + 1)) continue;
    size_t matched = kNone;
    BU_TRY(ctx, Find(ctx, folder.substr(0, sep + 1), matched));
    if (matched != kNone) {
      may = true;
      return 0;
    }
  }
  // Something below it is listed: in path order everything below a folder follows it at once.
  size_t at = 0;
  // Example: folder "C:\a\" and item "C:\a\b\x": the lower bound lands on that item, whose first 5
  // units equal the folder.
  BU_TRY(ctx, LowerBound(ctx, folder, at));
  if (at >= size()) return 0;
  std::u16string text;
  uint64_t value = 0;
  if (!ItemText(ctx, at, text, value)) {
    BU_TRY(ctx, ctx.GetCode());
    return 0;
  }
  // The text must be longer than the folder, so an item equal to the folder only counts through
  // the folder-length check above.
  may = text.size() > folder.size() &&
        ComparePaths(std::u16string_view(text).substr(0, folder.size()), folder) == 0;
  return 0;
}

uint32_t SelectionList::Select(CallContext& ctx, std::u16string_view path, size_t& matched) {
  ctx.ClearError();
  matched = kNone;
  // Nothing matches an empty path, and an empty list selects nothing.
  if (path.empty() || size() == 0) return 0;
  // Each ancestor folder, shallowest first, as "folder\"; then the path itself. Only lengths at
  // which the list names a folder are looked up.
  for (size_t sep = path.find(u'\\'); sep != std::u16string_view::npos && sep + 1 < path.size();
       sep = path.find(u'\\', sep + 1)) {
    // The loop stops before a backslash that ends the path, so a folder path ending in one is
    // looked up only once, by the Find below.
    if (sep + 1 >= folderLengths_.size() || !folderLengths_.test(sep + 1)) continue;
    BU_TRY(ctx, Find(ctx, path.substr(0, sep + 1), matched));
    if (matched != kNone) return 0;
  }
  // No ancestor folder matched: `path` is looked up as it stands.
  BU_TRY(ctx, Find(ctx, path, matched));
  return 0;
}

}  // namespace bueng
