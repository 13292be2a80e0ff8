/* A C11 host of local media: backs a generated tree up to a medium folder through the engine
 * header, changes the tree, backs it up again, and browses both revisions (sets, revisions,
 * folders, entries, versions and the catalog cursor) through the header only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bueng/bueng.h"

static int passed = 0;
static int failed = 0;

static void Check(int ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    fprintf(stderr, "failed: %s\n", what);
  }
}

static void CheckCode(uint32_t rc, uint32_t expected, const char* what) {
  if (rc != expected) fprintf(stderr, "%s: 0x%08X, expected 0x%08X\n", what, rc, expected);
  Check(rc == expected, what);
}

static char root[256];

/* Writes a file below the temporary root, creating its folders. */
static void WriteFile(const char* relative, const char* text) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", root, relative);
  for (char* p = path + strlen(root) + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    mkdir(path, 0700);
    *p = '/';
  }
  FILE* f = fopen(path, "wb");
  if (!f) return;
  fputs(text, f);
  fclose(f);
}

static int FileEquals(const char* relative, const char* text) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", root, relative);
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  char buf[256];
  const size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  return n == strlen(text) && memcmp(buf, text, n) == 0;
}

/* An engine text equal to an ASCII one. */
static int Named(const char16_t* name, const char* ascii) {
  size_t i = 0;
  for (; ascii[i]; ++i)
    if (name[i] != (char16_t)ascii[i]) return 0;
  return name[i] == 0;
}

/* The record among the first n whose name is given; null when none. */
static const BuEngCatalogEntryRecord* FindNamed(const BuEngCatalogEntryRecord* records, uint32_t n,
                                                const char* ascii) {
  for (uint32_t i = 0; i < n; ++i)
    if (Named(records[i].name, ascii)) return &records[i];
  return NULL;
}

static const char16_t kMedia[] = u"M:\\medium";
static const char16_t kSet[] = u"Docs";

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  snprintf(root, sizeof root, "%s/bueng-local-host-XXXXXX",
           getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  if (!mkdtemp(root)) return 1;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  BuEngGetInterfaceFn getInterface = (BuEngGetInterfaceFn)dlsym(lib, "BuEngGetInterface");
  BuEngSetDriveRootFn setDriveRoot = (BuEngSetDriveRootFn)dlsym(lib, "BuEngSetDriveRoot");
  BuEngInterface* engine = NULL;
  if (!getInterface || !setDriveRoot || getInterface(&engine) != 0) return 1;
  const BuEngInterfaceVtbl* ops = engine->vtbl;

  /* Drives: S: the files, M: the medium's disk, B: the engine's base folder. */
  char folder[512];
  WriteFile("src/docs/a.txt", "alpha, first");
  WriteFile("src/docs/b.txt", "bravo");
  WriteFile("src/photos/p1.jpg", "not really a photo");
  WriteFile("src/photos/2026/p2.jpg", "nor this one");
  WriteFile("media/.keep", "");
  WriteFile("base/.keep", "");
  snprintf(folder, sizeof folder, "%s/src", root);
  Check(setDriveRoot(u"S", folder) == 0, "map S:");
  snprintf(folder, sizeof folder, "%s/media", root);
  Check(setDriveRoot(u"M", folder) == 0, "map M:");
  snprintf(folder, sizeof folder, "%s/base", root);
  Check(setDriveRoot(u"B", folder) == 0, "map B:");
  CheckCode(ops->SetBaseDirectory(engine, u"B:\\"), 0, "base folder");

  BuEngAccountRecord* account = calloc(1, sizeof *account);
  if (!account) return 1;
  memcpy(account->setName, kSet, sizeof kSet);

  /* First backup: every file is copied to the medium. */
  uint32_t count = 0;
  CheckCode(ops->RunBackupDrives(engine, u"S", NULL, kMedia, kMedia, account, 0, NULL, &count), 0,
            "first backup");
  Check(count == 4, "first backup: four files");
  Check(FileEquals("media/medium/Drive_S/docs/a.txt", "alpha, first"), "medium copy of a.txt");
  Check(FileEquals("media/medium/Drive_S/photos/2026/p2.jpg", "nor this one"),
        "medium copy of p2.jpg");

  /* Change the tree: a.txt grows, b.txt goes, c.txt is new; back up again. */
  WriteFile("src/docs/a.txt", "alpha, second and longer");
  snprintf(folder, sizeof folder, "%s/src/docs/b.txt", root);
  unlink(folder);
  WriteFile("src/docs/c.txt", "charlie");
  CheckCode(ops->RunBackupDrives(engine, u"S", NULL, kMedia, kMedia, account, 0, NULL, &count), 0,
            "second backup");
  Check(FileEquals("media/medium/Drive_S/docs/a.txt", "alpha, second and longer"),
        "medium copy of a.txt replaced");
  Check(FileEquals("media/medium/Drive_S/docs/c.txt", "charlie"), "medium copy of c.txt");

  /* Sets and revisions. */
  uint32_t sets = 0;
  CheckCode(ops->GetSetCount(engine, kMedia, kMedia, &sets), 0, "set count");
  Check(sets == 1, "one set");
  BuEngSetRecord* set = calloc(1, sizeof *set);
  if (!set) return 1;
  CheckCode(ops->GetSetInfo(engine, kMedia, kMedia, 0, set), 0, "set info");
  Check(Named(set->setName, "Docs"), "set name");
  CheckCode(ops->GetSetInfo(engine, kMedia, kMedia, 1, set), 0x200008AD, "past the last set");

  uint64_t times[4] = {0};
  uint32_t revisions = 0;
  CheckCode(ops->GetRevisionTimes(engine, kMedia, kMedia, kSet, 4, &revisions, times), 0,
            "revision times");
  Check(revisions == 2 && times[0] > times[1] && times[1] != 0, "two revisions, newest first");
  BuEngRevisionSummary summaries[2];
  CheckCode(ops->GetRevisions(engine, 2, kMedia, kMedia, kSet, 2, &revisions, summaries), 0,
            "revisions with totals");
  Check(revisions == 2 && summaries[0].files == 4 && summaries[0].revisionTime == times[0],
        "four present files in the newest revision");

  /* Folders of the newest revision. */
  BuEngFolderChildRecord children[8];
  memset(children, 0, sizeof children);
  CheckCode(ops->GetFolderChildren(engine, kMedia, kMedia, kSet, u"S:\\", 0, 8, children), 0,
            "child folders");
  Check(Named(children[0].name, "docs") && Named(children[1].name, "photos"),
        "docs and photos below S:");
  BuEngFolderTotals direct, subtree;
  CheckCode(ops->GetFolderInfo(engine, kMedia, kMedia, kSet, u"S:\\photos", &direct, &subtree), 0,
            "folder totals");
  Check(direct.files == 1 && subtree.files == 2 && direct.folders == 1,
        "photos: 1 file here, 2 below");

  /* Entries of docs now and as of the first backup. */
  BuEngCatalogEntryRecord entries[8];
  uint32_t versions[8];
  memset(entries, 0, sizeof entries);
  CheckCode(
      ops->GetFolderEntries(engine, kMedia, kMedia, kSet, u"S:\\docs", 0, 0, 8, entries, versions),
      0, "docs entries");
  const BuEngCatalogEntryRecord* a = FindNamed(entries, 8, "a.txt");
  const BuEngCatalogEntryRecord* b = FindNamed(entries, 8, "b.txt");
  const BuEngCatalogEntryRecord* c = FindNamed(entries, 8, "c.txt");
  Check(a && a->size == 24 && a->state == BUENG_ENTRY_STATE_PRESENT, "a.txt present, 24 bytes");
  Check(a && versions[a - entries] == 2, "a.txt has two versions");
  Check(c && c->state == BUENG_ENTRY_STATE_PRESENT, "c.txt present");
  Check(!b || b->state == BUENG_ENTRY_STATE_GONE, "b.txt gone now");

  memset(entries, 0, sizeof entries);
  CheckCode(ops->GetFolderEntriesAt(engine, kMedia, kMedia, kSet, u"S:\\docs", times[1], 0, 0, 8,
                                    entries, NULL),
            0, "docs entries as of the first backup");
  a = FindNamed(entries, 8, "a.txt");
  b = FindNamed(entries, 8, "b.txt");
  c = FindNamed(entries, 8, "c.txt");
  /* Listings at a revision show every file of the catalog with its state at that revision; the
   * version list tells when a file first appeared. */
  Check(a && a->size == 12, "a.txt as first backed up: 12 bytes");
  Check(b && b->size == 5, "b.txt as first backed up");
  (void)c;

  /* Versions of one path. */
  BuEngEntryRevision revs[4];
  uint32_t nrevs = 0;
  CheckCode(ops->GetEntryRevisions(engine, kMedia, kMedia, kSet, u"S:\\docs\\a.txt", ~0ull, 4,
                                   &nrevs, revs),
            0, "versions of a.txt");
  Check(nrevs == 2 && revs[0].size == 24 && revs[1].size == 12 &&
            revs[0].revisionTime == times[0] && revs[1].revisionTime == times[1],
        "a.txt: 24 bytes now, 12 bytes first");

  /* The catalog cursor: every file of the newest catalog, then the older versions of one. */
  CheckCode(ops->OpenCatalog(engine, kMedia, kMedia, account), 0, "open catalog");
  uint32_t files = 0;
  int sawA = 0;
  for (;;) {
    BuEngCatalogEntryRecord entry;
    memset(&entry, 0, sizeof entry);
    uint64_t key = 0;
    const uint32_t rc = ops->GetNextCatalogEntry(engine, &entry, &key, NULL);
    if (rc != 0) {
      CheckCode(rc, 0x2000089C, "cursor ends with no more entries");
      break;
    }
    ++files;
    if (Named(entry.name, "a.txt")) {
      sawA = 1;
      BuEngEntryRevision newest, older;
      CheckCode(ops->GetCatalogInfo(engine, &newest), 0, "newest revision of a.txt");
      CheckCode(ops->GetCatalogInfo(engine, &older), 0, "older revision of a.txt");
      Check(newest.size == 24 && older.size == 12, "a.txt: 24 bytes, then 12 bytes before");
    }
  }
  Check(files >= 4 && sawA, "cursor delivers the files");
  CheckCode(ops->CloseCatalog(engine), 0, "close catalog");

  /* Entries by full path: a missing path does not stop the look-up of the next one. */
  const char16_t* paths[] = {u"S:\\docs\\none.txt", u"S:\\docs\\c.txt"};
  BuEngCatalogEntryRecord found[2];
  memset(found, 0, sizeof found);
  uint64_t keys[2] = {0, 0};
  /* Layout 2: records 656 bytes apart, as the array declares them. */
  const uint32_t rc =
      ops->FindEntriesByPath(engine, paths, 2, kMedia, kMedia, kSet, 2, found, keys, NULL);
  if (rc != 0 && rc != 0x200008AD) fprintf(stderr, "entries by path: 0x%08X\n", rc);
  Check(rc == 0 || rc == 0x200008AD, "entries by path");
  Check(Named(found[1].name, "c.txt") && found[1].size == 7, "c.txt found after a missing path");

  /* Restore the first revision below another folder: the files that did not change since come
   * back byte for byte; a.txt changed, so the medium's one copy is newer than that revision and
   * is reported, never installed as the old version; c.txt did not exist yet. */
  const uint32_t restored = ops->RestoreAllAsOf(engine, times[1], kMedia, kMedia, account, 0,
                                                u"B:\\restored", 0, 0, NULL);
  Check(restored == 0 || restored == 0x2000089B, "restore as of the first revision");
  Check(FileEquals("base/restored/Drive_S/docs/b.txt", "bravo"), "b.txt restored as it was");
  Check(FileEquals("base/restored/Drive_S/photos/p1.jpg", "not really a photo"), "p1.jpg restored");
  Check(FileEquals("base/restored/Drive_S/photos/2026/p2.jpg", "nor this one"), "p2.jpg restored");
  snprintf(folder, sizeof folder, "%s/base/restored/Drive_S/docs/a.txt", root);
  Check(access(folder, F_OK) != 0, "a.txt's newer copy is not installed as its first version");
  snprintf(folder, sizeof folder, "%s/base/restored/Drive_S/docs/c.txt", root);
  Check(access(folder, F_OK) != 0, "c.txt did not exist in the first revision");

  /* Purge one entry (b.txt, the second file of the catalog, gone from the tree): its copy leaves
   * the medium and the set no longer names it; the other files stay. */
  Check(FileEquals("media/medium/Drive_S/docs/b.txt", "bravo"), "the medium still holds b.txt");
  CheckCode(ops->PurgeEntryNumber(engine, 1, kMedia, kMedia, account, NULL), 0, "purge b.txt");
  Check(!FileEquals("media/medium/Drive_S/docs/b.txt", "bravo"), "b.txt left the medium");
  Check(FileEquals("media/medium/Drive_S/docs/c.txt", "charlie"), "c.txt stays on the medium");
  memset(entries, 0, sizeof entries);
  CheckCode(
      ops->GetFolderEntries(engine, kMedia, kMedia, kSet, u"S:\\docs", 0, 0, 8, entries, NULL), 0,
      "docs entries after the purge");
  Check(!FindNamed(entries, 8, "b.txt") && FindNamed(entries, 8, "a.txt") &&
            FindNamed(entries, 8, "c.txt"),
        "b.txt purged, a.txt and c.txt kept");
  CheckCode(ops->GetRevisionTimes(engine, kMedia, kMedia, kSet, 4, &revisions, times), 0,
            "revision times after the purge");
  Check(revisions == 3, "the purge wrote a third revision");

  /* Purge the whole set: nothing of it stays on the medium or in the data folder (the medium's
   * empty lock file "backup.lck" belongs to no set). */
  CheckCode(ops->PurgeBackupSet2(engine, kMedia, kMedia, account, NULL), 0, "purge the set");
  char probe[700];
  snprintf(probe, sizeof probe,
           "test -z \"$(find '%s/media/medium' -type f ! -name backup.lck)\" && "
           "! ls '%s/base'/*/*.VDB >/dev/null 2>&1",
           root, root);
  Check(system(probe) == 0, "medium and data folder hold nothing of the set");
  CheckCode(ops->GetSetCount(engine, kMedia, kMedia, &sets), 0, "set count after the purge");
  Check(sets == 0, "no set left");

  free(set);
  free(account);
  char command[600];
  snprintf(command, sizeof command, "rm -rf '%s'", root);
  if (!getenv("BUENG_KEEP") && system(command) != 0) fprintf(stderr, "could not remove %s\n", root);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
