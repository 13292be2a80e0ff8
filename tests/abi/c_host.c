/* A C11 host: includes the engine header and drives libbueng.so through dlopen only. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "bueng/bueng.h"

/* Tallies kept across every Check call; main's exit status depends only on whether failed is still
   zero when it reaches the summary. */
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

int main(int argc, char** argv) {
  /* Exit codes: 2 when no library path is given, 1 when loading or symbol lookup fails, otherwise
     0 or 1 from the checks. */
  if (argc < 2) return 2;
  /* RTLD_NOW resolves every symbol at load time, so an unresolved dependency of the engine fails
     here rather than at the first table call. */
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  BuEngGetVersionFn getVersion = (BuEngGetVersionFn)dlsym(lib, "BuEngGetVersion");
  BuEngGetInterfaceFn getInterface = (BuEngGetInterfaceFn)dlsym(lib, "BuEngGetInterface");
  if (!getVersion || !getInterface) return 1;

  uint32_t v = 0;
  Check(getVersion(&v) == 0 && v == BUENG_VERSION, "version");
  Check(getVersion(NULL) == BUENG_E_INVALID_ARGUMENT, "version with null");
  Check(getInterface(NULL) == BUENG_E_INVALID_ARGUMENT, "interface with null");

  BuEngInterface* engine = NULL;
  Check(getInterface(&engine) == 0 && engine && engine->vtbl, "interface");
  /* All later checks call through engine->vtbl, so the run stops before them when the interface
     was not delivered. */
  if (!engine || !engine->vtbl) return 1;
  const BuEngInterfaceVtbl* ops = engine->vtbl;

  /* Settings through the table. */
  Check(ops->SetThrottlePercent(engine, 101) == BUENG_E_INVALID_ARGUMENT, "throttle 101");
  Check(ops->SetThrottlePercent(engine, 50) == 0, "throttle 50");
  Check(ops->SetMinimumFreeSpace(engine, -1) == BUENG_E_INVALID_ARGUMENT, "free space -1");
  Check(ops->SetSessionDataLimit(engine, 1024) == 0, "session data limit");

  /* An error text, sized first. */
  uint32_t needed = 0;
  /* Sizing call: with a null buffer of 0 units the engine reports BUENG_E_BUFFER_TOO_SMALL and
     stores the units it needs; more than 1 means the text is more than its terminator. */
  Check(ops->GetErrorText(engine, BUENG_E_INVALID_ARGUMENT, NULL, 0, &needed) ==
                BUENG_E_BUFFER_TOO_SMALL &&
            needed > 1,
        "error text size");
  char16_t text[1024];
  /* The needed <= 1024 test keeps the second call within text; short-circuit order means the
     engine is never asked to write past the array. */
  Check(needed <= 1024 &&
            ops->GetErrorText(engine, BUENG_E_INVALID_ARGUMENT, text, needed, &needed) == 0 &&
            text[0] == u'L',
        "error text");

  /* The statistics record of the last session. */
  BuEngSessionStatistics stats;
  /* Filling with 0xFF first means a field the engine leaves unwritten cannot read as zero by
     chance; tag and size then describe the record to the engine. */
  memset(&stats, 0xFF, sizeof stats);
  stats.tag = BUENG_SESSION_STATISTICS_TAG;
  stats.size = (uint16_t)sizeof stats;
  Check(ops->GetLastSessionStatistics(engine, &stats) == 0 && stats.resultCode == 0,
        "last session statistics");

  /* A path argument of 260 units. */
  char16_t longPath[BUENG_MAX_PATH + 1];
  /* Exactly BUENG_MAX_PATH non-null units plus the terminator; the engine is expected to reject a
     path of that full length as an invalid argument. */
  for (int i = 0; i < BUENG_MAX_PATH; ++i) longPath[i] = u'a';
  longPath[BUENG_MAX_PATH] = 0;
  uint32_t count = 0;
  Check(ops->GetRuleCount(engine, longPath, &count) == BUENG_E_INVALID_ARGUMENT, "long path");

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
