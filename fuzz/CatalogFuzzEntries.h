// Entry function of the catalog fuzz target, shared with the regression test that replays the
// saved inputs (tests/catalog/CatalogFuzzRegressionTest.cpp). Arbitrary bytes are opened as a
// catalog without the seal check (anyone can recompute a seal) and walked whole; the reader must
// answer with codes, never crash, overrun or allocate beyond the input's size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/DbIo.h"
#include "catalog/EntryHistory.h"

namespace bueng::fuzz {

inline void CatalogWalk(DbIo& db, bool raw) {
  CallContext ctx;
  for (int guard = 0; guard < 100000; ++guard) {
    const uint32_t rc = raw ? db.NextEntryRaw(ctx) : db.NextEntry(ctx);
    if (rc != 0 && rc != code::kPathTooLong) return;
    bool depends = false;
    (void)DependsOnHiddenRevisions(ctx, db, depends);
    uint16_t revision = 0;
    (void)FindDataRevision(ctx, db, revision);
    De b;
    for (uint32_t i = 0; i <= db.BlockCount(); ++i) {
      const uint32_t brc = db.NextBlock(ctx, b);
      if (brc != 0 && brc != code::kHiddenBlock) break;
    }
    VersionRecord v;
    for (uint32_t i = 0; i <= db.VersionCount(); ++i) {
      if (db.NextVersion(ctx, v) != 0) break;
    }
  }
}

inline void CatalogInput(const uint8_t* data, size_t size) {
  DbIo db;
  CallContext ctx;
  DbOpenOptions options;
  options.skipVerification = true;
  options.chunkLimit = 2;
  if (db.OpenImage(ctx, std::span<const uint8_t>(data, size), options) != 0) {
    if (db.IsOpen()) std::abort();
    return;
  }
  std::u16string own;
  (void)db.OwnName(ctx, own);
  CatalogWalk(db, true);
  if (db.TotalRevisionCount() > 1) db.SetWindow(db.AllRevisions()[0].setDescriptor);
  (void)db.Rewind(ctx);
  CatalogWalk(db, false);
  (void)db.Close(ctx);
}

}  // namespace bueng::fuzz
