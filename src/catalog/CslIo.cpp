/*
 * Opens a common software library file, checks its seal, and answers whether a file's MD5 and size
 * are listed in it. OpenLibrary builds an in-memory index holding the first record of every page.
 * LookUp binary-searches that index to pick a page, loads that one page through LoadPage, which
 * caches it, and then binary-searches the page. The library is opened on the object itself as a
 * file, and CloseLibrary or a failed open releases the buffers before closing it.
 */
#include "catalog/CslIo.h"

#include <algorithm>
#include <cstring>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/CslFormat.h"

namespace bueng {

static constexpr const char kModule[] = "CslIo";

namespace {

static_assert(cslfmt::kRecordMd5Bytes == kMd5Bytes && cslfmt::kSealBytes == kMd5Bytes);

// Reads up to n bytes (several reads when the system returns fewer); `got` tells how many came.
uint32_t ReadUpTo(CallContext& ctx, DiskFile& file, uint8_t* out, size_t n, size_t& got) {
  // A read that returns zero bytes is the end of the file, so `got` can end below n without an
  // error.
  got = 0;
  while (got < n) {
    uint32_t chunk = 0;
    if (file.Read(ctx, out + got, static_cast<uint32_t>(n - got), chunk) != 0) return ctx.GetCode();
    if (chunk == 0) break;
    got += chunk;
  }
  return 0;
}

}  // namespace

CslIo::CslIo() = default;

CslIo::~CslIo() {
  Release();
}

void CslIo::Release() {
  std::vector<uint8_t>().swap(pageIndex_);
  std::vector<uint8_t>().swap(page_);
  pageCount_ = 0;
  pageHeld_ = SIZE_MAX;
  pageRecords_ = 0;
  open_ = false;
}

uint32_t CslIo::OpenLibrary(CallContext& ctx, const char16_t* path, bool loadIndex) {
  ctx.ClearError();
  if (open_ || IsOpen()) return BU_FAIL(ctx, code::kWrongState);
  BU_TRY(ctx, Open(ctx, path, kFileOpenRead));

  // Closes with a throwaway context so the close cannot overwrite the code already set in ctx,
  // then drops everything built so far.
  auto fail = [&](uint32_t rc) {
    CallContext ignored;
    (void)Close(ignored);
    Release();
    return rc;
  };
  if (VerifySealedFile(ctx, *this) != 0) return fail(BU_TRACE(ctx));
  uint64_t size = 0;
  if (GetSize64(ctx, size) != 0) return fail(BU_TRACE(ctx));
  uint8_t head[cslfmt::kFirstRecordAt];  // head and description, not interpreted
  if (Rewind(ctx) != 0 || ReadExact(ctx, head, sizeof head) != 0) return fail(BU_TRACE(ctx));
  firstRecord_ = cslfmt::kFirstRecordAt;
  // A file no larger than head, description and trailer has an empty record range.
  recordsEnd_ = size > cslfmt::kFrameBytes ? size - cslfmt::kTrailerBytes : firstRecord_;

  if (loadIndex && size > cslfmt::kFrameBytes) {
    const uint64_t n = (size - cslfmt::kFrameBytes) / cslfmt::kRecordBytes;
    // The pages needed for n records, rounded up: 3000 records give 2 pages, the second holding 23
    // records.
    const size_t counted = n == 0 ? 0 : static_cast<size_t>((n - 1) / cslfmt::kPageRecords + 1);
    pageIndex_.reserve(counted * cslfmt::kRecordBytes);
    page_.resize(cslfmt::kPageBytes);
    for (size_t k = 0;; ++k) {
      const uint64_t at = firstRecord_ + static_cast<uint64_t>(k) * cslfmt::kPageBytes;
      if (at >= recordsEnd_) break;
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(cslfmt::kPageBytes, recordsEnd_ - at));
      size_t got = 0;
      if (SeekTo(ctx, at) != 0 || ReadUpTo(ctx, *this, page_.data(), want, got) != 0) {
        return fail(BU_TRACE(ctx));
      }
      // A page with less than one whole record ends the index; finding more pages than counted is
      // an error rather than a longer index.
      if (got < cslfmt::kRecordBytes) break;
      if (k >= counted) return fail(BU_FAIL(ctx, code::kTooManyPages));
      pageIndex_.insert(pageIndex_.end(), page_.begin(), page_.begin() + cslfmt::kRecordBytes);
    }
    pageCount_ = pageIndex_.size() / cslfmt::kRecordBytes;
  }
  open_ = true;
  return 0;
}

uint32_t CslIo::LoadPage(CallContext& ctx, size_t page) {
  if (pageHeld_ == page) return 0;
  // Nothing is marked held until the read succeeds, so a failed load never leaves a stale page in
  // use.
  pageHeld_ = SIZE_MAX;
  pageRecords_ = 0;
  const uint64_t at = firstRecord_ + static_cast<uint64_t>(page) * cslfmt::kPageBytes;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(cslfmt::kPageBytes, recordsEnd_ - at));
  size_t got = 0;
  if (SeekTo(ctx, at) != 0 || ReadUpTo(ctx, *this, page_.data(), want, got) != 0) {
    return BU_TRACE(ctx);
  }
  pageHeld_ = page;
  pageRecords_ = got / cslfmt::kRecordBytes;
  return 0;
}

uint32_t CslIo::LookUp(CallContext& ctx, const DigestResult& digest) {
  ctx.ClearError();
  if (!open_ || pageCount_ == 0) return BU_FAIL(ctx, code::kNoSuchItem);
  const uint8_t* key = digest.md5.data();
  auto md5Less = [](const uint8_t* record, const uint8_t* k) {
    return std::memcmp(record + cslfmt::kRecordMd5At, k, kMd5Bytes) < 0;
  };

  // The first page whose first record is not below the key; the key lies in the page before it
  // unless that page starts with the key itself.
  size_t lo = 0, hi = pageCount_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (md5Less(&pageIndex_[mid * cslfmt::kRecordBytes], key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // With page starts A, C and E, key D gives lo 2, whose first record is not D, so the search
  // moves to page 1. Key C stays on page 1. Key F gives lo 3, so the search takes the last page. A
  // key below A stays on page 0.
  size_t page = lo;
  if (page == pageCount_ ||
      (page > 0 && std::memcmp(&pageIndex_[page * cslfmt::kRecordBytes + cslfmt::kRecordMd5At], key,
                               kMd5Bytes) != 0)) {
    --page;
  }
  BU_TRY(ctx, LoadPage(ctx, page));

  lo = 0;
  hi = pageRecords_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (md5Less(&page_[mid * cslfmt::kRecordBytes], key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < pageRecords_) {
    ByteReader records(page_.data(), pageRecords_ * cslfmt::kRecordBytes);
    records.Seek(lo * cslfmt::kRecordBytes);
    ByteReader record = records.Sub(cslfmt::kRecordBytes);
    record.Seek(cslfmt::kRecordMd5At);
    const std::span<const uint8_t> md5 = record.Span(cslfmt::kRecordMd5Bytes);
    // A size of 0x00012345 is stored as high 0x0001 and low 0x2345. A hit also needs the MD5 at
    // the lower bound to equal the key.
    const uint32_t high = record.U16At(cslfmt::kRecordSizeHighAt);
    const uint32_t low = record.U16At(cslfmt::kRecordSizeLowAt);
    // The low 32 bits of the size count.
    if (record.ok() && std::memcmp(md5.data(), key, kMd5Bytes) == 0 &&
        ((high << 16) | low) == static_cast<uint32_t>(digest.bytes)) {
      return 0;
    }
  }
  return BU_FAIL(ctx, code::kNoSuchItem);
}

uint32_t CslIo::CloseLibrary(CallContext& ctx) {
  ctx.ClearError();
  // Closing a library that is not open succeeds without touching the file.
  if (!open_) return 0;
  Release();
  BU_TRY(ctx, Close(ctx));
  return 0;
}

}  // namespace bueng
