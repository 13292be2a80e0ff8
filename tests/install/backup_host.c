/* A small host: backs one folder up to a local medium folder.
 *   cc backup_host.c $(pkg-config --cflags --libs bueng) -o backup_host
 *   ./backup_host /home/me/docs /srv/medium /var/lib/myhost   (medium and base folders exist) */
#include <bueng/bueng.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s FOLDER MEDIUM BASE\n", argv[0]);
    return 2;
  }
  BuEngInterface* engine = NULL;
  if (BuEngGetInterface(&engine) != 0) return 1;
  const BuEngInterfaceVtbl* ops = engine->vtbl;
  /* The engine speaks Windows-form paths: drive C: is the host's "/" here. */
  if (!getenv("BUENG_DRIVES")) BuEngSetDriveRoot(u"C", "/");
  static char16_t folder[BUENG_MAX_PATH], medium[BUENG_MAX_PATH], base[BUENG_MAX_PATH];
  uint32_t needed = 0;
  if (BuEngHostToEnginePath(argv[1], folder, BUENG_MAX_PATH - 1, &needed) != 0 ||
      BuEngHostToEnginePath(argv[2], medium, BUENG_MAX_PATH, &needed) != 0 ||
      BuEngHostToEnginePath(argv[3], base, BUENG_MAX_PATH, &needed) != 0) {
    fprintf(stderr, "a path lies on no mapped drive\n");
    return 1;
  }
  /* A folder is backed up with everything below it when its path ends in a backslash. */
  size_t n = 0;
  while (folder[n]) ++n;
  if (folder[n - 1] != u'\\') {
    folder[n] = u'\\';
    folder[n + 1] = 0;
  }
  /* The base folder holds the engine's own files (catalogs, settings). */
  uint32_t rc = ops->SetBaseDirectory(engine, base);
  /* The account record is large: it goes on the heap. */
  BuEngAccountRecord* account = calloc(1, sizeof *account);
  if (rc != 0 || !account) return 1;
  static const char16_t kSet[] = u"default";
  memcpy(account->setName, kSet, sizeof kSet);
  BuEngPathRecord path;
  memset(&path, 0, sizeof path);
  path.path = folder;
  uint32_t protectedFiles = 0;
  /* The medium is both the medium's name and its location for a local medium. */
  rc = ops->RunBackupPaths(engine, &path, 1, NULL, medium, medium, account, 0, NULL,
                           &protectedFiles);
  free(account);
  if (rc != 0) {
    fprintf(stderr, "backup failed: 0x%08X (varnex explain 0x%08X says why)\n", rc, rc);
    return 1;
  }
  printf("backed up %s to %s\n", argv[1], argv[2]);
  return 0;
}
