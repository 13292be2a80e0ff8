/* The host interface of the bueng backup engine (C11 and C++20).
 *
 * A host loads libbueng.so, calls BuEngGetInterface and drives the engine through the 107
 * operations of the interface object's table, in slot order. Every operation takes the object
 * as its first argument and returns a 32-bit code: 0 is success, 0x2000xxxx an engine code,
 * small numbers Windows error codes, values with bit 31 set failing HRESULTs. GetErrorText
 * turns any code into its message text. Operations that only store a value return 0, which
 * hosts may ignore.
 *
 * Conventions of this header:
 * - Text is UTF-16 in char16_t, terminated by a zero unit. A path argument is invalid
 *   (0x20000069) when it is null or when 260 or more units come before its terminator; the
 *   engine reads at most 260 units of it. Engine paths have the form C:\dir\file or
 *   \\server\share\dir\file; BuEngSetDriveRoot says which host folder a drive stands for.
 * - Records are packed, little-endian, with the fixed offsets asserted below; only fixed-width
 *   integers, char16_t and pointers appear in them. Reserved bytes are neither read nor written
 *   by the engine unless a record's comment says otherwise.
 * - Progress objects and the local-media handler are objects whose first member points to a
 *   table of functions in slot order; the host's own data may follow that member. Every
 *   function receives the object itself first and returns a 32-bit answer.
 * - The server marker BUENG_SERVER_MARKER as a media id, location, destination or source selects
 *   the service's server (compared ignoring case); any other value names a folder on local
 *   media, which must be a drive path or a UNC path.
 * - Operations never throw and never keep a pointer the host passed beyond the call, except
 *   SetLocalMediaHandler, whose handler must live until it is replaced.
 */
#ifndef BUENG_BUENG_H
#define BUENG_BUENG_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(__GNUC__)
#define BUENG_API __attribute__((visibility("default")))
#else
#define BUENG_API
#endif

#ifdef __cplusplus
#define BUENG_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define BUENG_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define BUENG_ASSERT_SIZE(type, size) BUENG_STATIC_ASSERT(sizeof(type) == (size), #type " size")
#define BUENG_ASSERT_OFFSET(type, field, offset) \
  BUENG_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")
/* A function of a table sits at its slot number times the pointer size. */
#define BUENG_ASSERT_SLOT(table, function, slot)                           \
  BUENG_STATIC_ASSERT(offsetof(table, function) == (slot) * sizeof(void*), \
                      #table "." #function " slot")

#ifdef __cplusplus
extern "C" {
#endif

BUENG_STATIC_ASSERT(sizeof(void*) == 8, "the host interface is defined for 64-bit hosts");
BUENG_STATIC_ASSERT(sizeof(char16_t) == 2, "char16_t holds one UTF-16 unit");

/* ---------------------------------------------------------------------------------------- */
/* Constants                                                                                 */

#define BUENG_VERSION 706u                  /* what BuEngGetVersion reports */
#define BUENG_OPERATION_COUNT 107           /* slots of BuEngInterfaceVtbl */
#define BUENG_MAX_PATH 260                  /* path units including the terminator */
#define BUENG_SERVER_MARKER u"\\\\\\Varnex" /* the three backslashes and Varnex */

/* Codes a host commonly tests (every other code is a number with a message text). */
#define BUENG_OK 0u
#define BUENG_E_CANCELLED_COMM 0x20000002u /* cancelled while talking to the server */
#define BUENG_E_OUT_OF_MEMORY 0x20000064u
#define BUENG_E_INVALID_ARGUMENT 0x20000069u
#define BUENG_E_PATH_NOT_FOUND 0x2000006Bu
#define BUENG_E_NOT_AVAILABLE 0x20000078u /* the operation is not part of this build */
#define BUENG_E_BUFFER_TOO_SMALL 0x2000089Au
#define BUENG_E_END_OF_CATALOG 0x2000089Cu /* no further entry */
#define BUENG_E_NOT_FOUND 0x200008ADu
#define BUENG_E_CANCELLED 0x200008B5u /* a progress callback answered "stop" */

/* Entry record layouts chosen by a structVersion argument: 0 and 1 use 648-byte records,
 * 2 uses 656-byte records; arrays of entry records are spaced by that size. */
#define BUENG_ENTRY_RECORD_SIZE_V1 648u
#define BUENG_ENTRY_RECORD_SIZE_V2 656u
#define BUENG_ENTRY_RECORD_SIZE(structVersion) \
  ((structVersion) >= 2 ? BUENG_ENTRY_RECORD_SIZE_V2 : BUENG_ENTRY_RECORD_SIZE_V1)
#define BUENG_MAX_STRUCT_VERSION 2u

/* Version tags of the extended account (set) record. */
#define BUENG_ACCOUNT_TAG_V0 0x00BE0000u
#define BUENG_ACCOUNT_TAG_V1 0x00BE0001u

/* Tag and least size of the session statistics record (slot 104). */
#define BUENG_SESSION_STATISTICS_TAG 0xBA01u
#define BUENG_SESSION_STATISTICS_SIZE 320u

/* Rule types of a rule record. */
#define BUENG_RULE_INCLUDE 0u
#define BUENG_RULE_EXCLUDE 1u

/* Entry states of a catalog entry record. */
#define BUENG_ENTRY_STATE_FOLDER 0u /* folders in folder listings */
/* GONE: not held by the revision asked for (deleted by then, or not there yet), or its data
 * never fully reached the destination. */
#define BUENG_ENTRY_STATE_GONE 1u
#define BUENG_ENTRY_STATE_PRESENT 2u

/* Revision time that selects the newest revision. */
#define BUENG_NEWEST_REVISION UINT64_C(0xFFFFFFFFFFFFFFFF)

/* Codes written by local-media handlers through their out-code argument. */
#define BUENG_MEDIA_FAILED 0x20002AF8u    /* the medium operation failed */
#define BUENG_MEDIA_CANCELLED 0x20002AF9u /* the handler's own user interface cancelled */
#define BUENG_MEDIA_UNUSABLE 0x20002B0Au  /* CheckCapacity answered below 100 */

#pragma pack(push, 1)

/* ---------------------------------------------------------------------------------------- */
/* Records                                                                                   */

/* One include or exclude rule (slots 1 to 5). */
typedef struct BuEngRuleRecord {
  uint32_t type;      /* 0: BUENG_RULE_INCLUDE, 1: BUENG_RULE_EXCLUDE */
  char16_t text[260]; /* the rule, for example C:\Users\*\*.doc */
} BuEngRuleRecord;
BUENG_ASSERT_SIZE(BuEngRuleRecord, 524);
BUENG_ASSERT_OFFSET(BuEngRuleRecord, text, 4);

/* Totals of a selection: an array of three 64-bit values (slots 7 to 9, 11 to 13). */
typedef struct BuEngSelectionTotals {
  uint64_t files;
  uint64_t bytes;
  uint64_t growthBytes; /* size minus the size recorded in the set's catalog */
} BuEngSelectionTotals;
BUENG_ASSERT_SIZE(BuEngSelectionTotals, 24);

/* Per-rule statistics (slots 6 and 10): the engine sets count to the number of include rules
 * and fills the first `size` items; a size below the count fails with 0x200008D7. */
typedef struct BuEngRuleCounts {
  uint16_t count; /* set by the engine */
  uint16_t size;  /* set by the caller: items available */
  uint8_t reserved[4];
  BuEngSelectionTotals* items; /* set by the caller */
} BuEngRuleCounts;
BUENG_ASSERT_SIZE(BuEngRuleCounts, 16);
BUENG_ASSERT_OFFSET(BuEngRuleCounts, items, 8);

/* What a statistics progress object's File receives about one selected file. */
typedef struct BuEngRuleFileRecord {
  int32_t ruleIndex; /* the include rule that selected the file */
  uint8_t reserved[4];
  uint64_t bytes;
  uint64_t growthBytes;
} BuEngRuleFileRecord;
BUENG_ASSERT_SIZE(BuEngRuleFileRecord, 24);
BUENG_ASSERT_OFFSET(BuEngRuleFileRecord, bytes, 8);

/* The host's entry record: one catalog entry handed to the host or received from it.
 * structVersion 0 fills the fields up to offset 600, 1 also 608 to 647, 2 also 648; layouts 0
 * and 1 end at offset 648. Buffers at 600 and 640 belong to the caller, who sets their
 * capacities. */
typedef struct BuEngCatalogEntryRecord {
  uint32_t attributes; /*   0: file attribute bits, 0x10 marks a folder */
  uint8_t reserved0[4];
  uint64_t creationTime;   /*   8: 100 ns units since 1601-01-01 UTC */
  uint64_t lastAccessTime; /*  16 */
  uint64_t lastWriteTime;  /*  24 */
  uint64_t size;           /*  32 */
  uint8_t shortName[14];   /*  40: UTF-8 */
  char16_t name[260];      /*  54: the entry's name */
  uint8_t reserved1[2];
  uint64_t revisionTime; /* 576: backup time of the revision shown (0: not resolved) */
  uint32_t state;        /* 584: BUENG_ENTRY_STATE_... */
  uint8_t reserved2[4];
  uint16_t folderPathLength;   /* 592: set by the engine, units with terminator */
  uint16_t folderPathCapacity; /* 594: set by the caller, units */
  uint8_t reserved3[4];
  char16_t* folderPath;    /* 600: set by the caller; the folder holding the entry, with a
                              trailing backslash; null for none */
  uint32_t digestReserved; /* 608: first reserved word of the file digest */
  uint8_t md5[16];         /* 612: whole-file MD5 */
  uint8_t reserved4[4];
  uint16_t variablesLength;   /* 632: set by the engine, bytes */
  uint16_t variablesCapacity; /* 634: set by the caller, bytes */
  uint8_t reserved5[4];
  uint8_t* variables;     /* 640: set by the caller; entry variables; null for none */
  uint64_t setDescriptor; /* 648: structVersion 2 only: set descriptor of the revision */
} BuEngCatalogEntryRecord;
BUENG_ASSERT_SIZE(BuEngCatalogEntryRecord, 656);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, creationTime, 8);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, lastAccessTime, 16);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, lastWriteTime, 24);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, size, 32);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, shortName, 40);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, name, 54);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, revisionTime, 576);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, state, 584);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, folderPathLength, 592);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, folderPathCapacity, 594);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, folderPath, 600);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, digestReserved, 608);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, md5, 612);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, variablesLength, 632);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, variablesCapacity, 634);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, variables, 640);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, setDescriptor, 648);
BUENG_ASSERT_OFFSET(BuEngCatalogEntryRecord, setDescriptor, BUENG_ENTRY_RECORD_SIZE_V1);

/* One child folder (slots 80 and 86): the entry record's fields up to offset 607; records
 * are 608 bytes apart. */
typedef struct BuEngFolderChildRecord {
  uint32_t attributes; /*   0 */
  uint8_t reserved0[4];
  uint64_t creationTime;   /*   8 */
  uint64_t lastAccessTime; /*  16 */
  uint64_t lastWriteTime;  /*  24 */
  uint64_t size;           /*  32 */
  uint8_t shortName[14];   /*  40: UTF-8 */
  char16_t name[260];      /*  54: the child's name */
  uint8_t reserved1[2];
  uint64_t revisionTime; /* 576 */
  uint32_t state;        /* 584: BUENG_ENTRY_STATE_FOLDER; _GONE: not held by the revision */
  uint8_t reserved2[4];
  uint16_t folderPathLength;   /* 592 */
  uint16_t folderPathCapacity; /* 594: set by the caller */
  uint8_t reserved3[4];
  char16_t* folderPath; /* 600: set by the caller */
} BuEngFolderChildRecord;
BUENG_ASSERT_SIZE(BuEngFolderChildRecord, 608);
BUENG_ASSERT_OFFSET(BuEngFolderChildRecord, creationTime, 8);
BUENG_ASSERT_OFFSET(BuEngFolderChildRecord, lastAccessTime, 16);
BUENG_ASSERT_OFFSET(BuEngFolderChildRecord, lastWriteTime, 24);
BUENG_ASSERT_OFFSET(BuEngFolderChildRecord, size, 32);
BUENG_ASSERT_OFFSET(BuEngFolderChildRecord, shortName, 40);
BUENG_ASSERT_OFFSET(BuEngFolderChildRecord, name, 54);
BUENG_ASSERT_OFFSET(BuEngFolderChildRecord, revisionTime, 576);
BUENG_ASSERT_OFFSET(BuEngFolderChildRecord, state, 584);
BUENG_ASSERT_OFFSET(BuEngFolderChildRecord, folderPathLength, 592);
BUENG_ASSERT_OFFSET(BuEngFolderChildRecord, folderPathCapacity, 594);
BUENG_ASSERT_OFFSET(BuEngFolderChildRecord, folderPath, 600);

/* One version of a path (slots 21, 25, 88, 99). */
typedef struct BuEngEntryRevision {
  uint32_t attributes; /*  0 */
  uint8_t reserved[4];
  uint64_t lastWriteTime; /*  8 */
  uint64_t size;          /* 16 */
  uint64_t revisionTime;  /* 24: backup time of the revision from which this version held */
  uint32_t position;      /* 32: 0 for the newest */
  uint32_t revisionIndex; /* 36: revision from which this version held */
} BuEngEntryRevision;
BUENG_ASSERT_SIZE(BuEngEntryRevision, 40);
BUENG_ASSERT_OFFSET(BuEngEntryRevision, lastWriteTime, 8);
BUENG_ASSERT_OFFSET(BuEngEntryRevision, size, 16);
BUENG_ASSERT_OFFSET(BuEngEntryRevision, revisionTime, 24);
BUENG_ASSERT_OFFSET(BuEngEntryRevision, position, 32);
BUENG_ASSERT_OFFSET(BuEngEntryRevision, revisionIndex, 36);

/* One revision of a set with its totals (slot 83). */
typedef struct BuEngRevisionSummary {
  uint64_t bytes; /*  0 */
  uint32_t files; /*  8 */
  uint8_t reserved[4];
  uint64_t revisionTime; /* 16: backup time of the revision */
} BuEngRevisionSummary;
BUENG_ASSERT_SIZE(BuEngRevisionSummary, 24);
BUENG_ASSERT_OFFSET(BuEngRevisionSummary, files, 8);
BUENG_ASSERT_OFFSET(BuEngRevisionSummary, revisionTime, 16);

/* Folder totals (slots 79 and 85): direct (the folder's own files and child folders) or
 * subtree (everything below it). */
typedef struct BuEngFolderTotals {
  uint64_t bytes;
  uint32_t files;
  uint32_t folders;
} BuEngFolderTotals;
BUENG_ASSERT_SIZE(BuEngFolderTotals, 16);
BUENG_ASSERT_OFFSET(BuEngFolderTotals, files, 8);
BUENG_ASSERT_OFFSET(BuEngFolderTotals, folders, 12);

/* The account and backup-set record passed to session operations; also the set record filled
 * by GetSetInfo. Texts are UTF-16, terminated within their field. Host data ranges are not
 * interpreted; the engine copies them into the catalog header and back. */
typedef struct BuEngAccountRecord {
  char16_t accountId[48];      /*     0: decimal digits, or the marker \\\reg */
  char16_t setName[48];        /*    96 */
  uint8_t hostData1[96];       /*   192 */
  uint8_t hostData2[96];       /*   288 */
  uint8_t hostData3[520];      /*   384: restored from catalog headers */
  char16_t credentials[33000]; /*   904: \\\reg, a keyring text, hexadecimal digits or empty */
  uint8_t hostData4[1024];     /* 66904 */
  uint8_t hostData5[96];       /* 67928 */
  uint8_t hostData6[64];       /* 68024 */
  uint8_t hostData7[2];        /* 68088 */
  uint8_t reserved0[6];
  uint8_t hostData8[8];    /* 68096 */
  char16_t vendorId[8];    /* 68104 */
  uint32_t tokenType;      /* 68120: 0 when the account logs in without a token */
  uint8_t authToken[256];  /* 68124 */
  uint32_t osMajorVersion; /* 68380: filled when a catalog header is read into the record */
  uint32_t osMinorVersion; /* 68384 */
  uint8_t reserved1[4];
} BuEngAccountRecord;
BUENG_ASSERT_SIZE(BuEngAccountRecord, 68392);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, setName, 96);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, hostData1, 192);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, hostData2, 288);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, hostData3, 384);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, credentials, 904);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, hostData4, 66904);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, hostData5, 67928);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, hostData6, 68024);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, hostData7, 68088);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, reserved0, 68090);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, hostData8, 68096);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, vendorId, 68104);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, tokenType, 68120);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, authToken, 68124);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, osMajorVersion, 68380);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, osMinorVersion, 68384);
BUENG_ASSERT_OFFSET(BuEngAccountRecord, reserved1, 68388);

/* The extended form: the basic record, a version tag (BUENG_ACCOUNT_TAG_V0 or _V1; any other
 * value is an invalid argument) and a 48-byte text that becomes catalog variable 1. */
typedef struct BuEngAccountRecordEx {
  BuEngAccountRecord account; /*     0 */
  uint32_t versionTag;        /* 68392 */
  uint8_t variable1[48];      /* 68396 */
} BuEngAccountRecordEx;
BUENG_ASSERT_SIZE(BuEngAccountRecordEx, 68444);
BUENG_ASSERT_OFFSET(BuEngAccountRecordEx, versionTag, 68392);
BUENG_ASSERT_OFFSET(BuEngAccountRecordEx, variable1, 68396);

/* A set record is an account record filled from the set's catalog header (slots 16, 96). */
typedef BuEngAccountRecord BuEngSetRecord;
typedef BuEngAccountRecordEx BuEngSetRecordEx;

/* The set description of slots 19 and 78. */
typedef struct BuEngSetDescription {
  uint64_t setDescriptor; /* the backup that wrote the set's newest catalog */
  uint64_t backupTime;    /* its backup time (100 ns units since 1601) */
  uint32_t machineId;     /* the machine that wrote it */
  uint8_t reserved[4];
} BuEngSetDescription;
BUENG_ASSERT_SIZE(BuEngSetDescription, 24);
BUENG_ASSERT_OFFSET(BuEngSetDescription, backupTime, 8);
BUENG_ASSERT_OFFSET(BuEngSetDescription, machineId, 16);

/* A path record (slots 59, 63, 76, 98; arrays of them are 40 bytes apart). */
typedef struct BuEngPathRecord {
  const char16_t* path; /*  0: C:\... */
  uint64_t value;       /*  8: written as the list record's 8-byte value */
  uint8_t reserved0[8];
  uint16_t dataLength; /* 24: bytes at data */
  uint8_t reserved1[6];
  const void* data; /* 32: required when dataLength is not 0 */
} BuEngPathRecord;
BUENG_ASSERT_SIZE(BuEngPathRecord, 40);
BUENG_ASSERT_OFFSET(BuEngPathRecord, value, 8);
BUENG_ASSERT_OFFSET(BuEngPathRecord, dataLength, 24);
BUENG_ASSERT_OFFSET(BuEngPathRecord, data, 32);

/* The path record of slot 82, with a second text. */
typedef struct BuEngPathRecordWithTarget {
  BuEngPathRecord record; /*  0 */
  const char16_t* target; /* 40: may be null */
} BuEngPathRecordWithTarget;
BUENG_ASSERT_SIZE(BuEngPathRecordWithTarget, 48);
BUENG_ASSERT_OFFSET(BuEngPathRecordWithTarget, target, 40);

/* Catalog blob with 16-bit size fields (slots 56 to 59). When a catalog's blob is 65536 bytes
 * or longer, slot 57 reports its size as 0xFFFF. */
typedef struct BuEngCatalogBlob16 {
  uint16_t size;    /* bytes of the blob */
  uint16_t maxSize; /* bytes available at data */
  uint8_t reserved[4];
  void* data;
} BuEngCatalogBlob16;
BUENG_ASSERT_SIZE(BuEngCatalogBlob16, 16);
BUENG_ASSERT_OFFSET(BuEngCatalogBlob16, maxSize, 2);
BUENG_ASSERT_OFFSET(BuEngCatalogBlob16, data, 8);

/* Catalog blob with 32-bit size fields (slots 73 to 76, 97, 98). */
typedef struct BuEngCatalogBlob32 {
  uint32_t size;
  uint32_t maxSize;
  void* data;
} BuEngCatalogBlob32;
BUENG_ASSERT_SIZE(BuEngCatalogBlob32, 16);
BUENG_ASSERT_OFFSET(BuEngCatalogBlob32, maxSize, 4);
BUENG_ASSERT_OFFSET(BuEngCatalogBlob32, data, 8);

/* A counter of the job statistics: a byte total as two 32-bit halves and a file count. */
typedef struct BuEngCounter {
  uint32_t bytesLow;
  uint32_t bytesHigh;
  uint32_t files;
} BuEngCounter;
BUENG_ASSERT_SIZE(BuEngCounter, 12);

/* The statistics of a backup job, as the status interface's Stat passes it. */
typedef struct BuEngJobStatistics {
  uint8_t flag;                 /*   0 */
  uint32_t magic;               /*   1: 0x00F20DF0 */
  uint16_t recordVersion;       /*   5: 42 */
  uint8_t reserved0[24];        /*   7 */
  BuEngCounter selected;        /*  31 */
  BuEngCounter excluded;        /*  43 */
  BuEngCounter unchanged;       /*  55: copied from the previous catalog */
  BuEngCounter unreadable;      /*  67: could not be opened or read */
  BuEngCounter deleted;         /*  79 */
  BuEngCounter retired;         /*  91 */
  uint8_t reserved1[12];        /* 103 */
  BuEngCounter wholeFileRefs;   /* 115: unchanged files recorded as whole-file references */
  BuEngCounter libraryFiles;    /* 127: found in the common software library */
  uint32_t foldersWalked;       /* 139 */
  uint16_t greatestDepth;       /* 143 */
  uint16_t blockSize;           /* 145: 2048 */
  uint32_t archiveBytesLow;     /* 147: bytes stored in the archive, low 32 bits */
  uint32_t archiveBytesCarries; /* 151: carries into bit 32 */
  uint32_t archiveBlocks;       /* 155 */
  uint8_t reserved2[12];        /* 159 */
  uint32_t transmitValue;       /* 171: set by the upload */
  uint8_t reserved3[4];         /* 175 */
  uint16_t transmitValue2;      /* 179: set by the upload */
  BuEngCounter storedFiles;     /* 181: files with stored blocks */
  uint8_t reserved4[4];         /* 193 */
  uint8_t productVersion[11];   /* 197: UTF-8 */
  uint8_t reserved5[1];         /* 208 */
  uint16_t zero;                /* 209 */
  uint64_t setDescriptor;       /* 211 */
  uint64_t walkProgress;        /* 219: one per folder plus the size of every file walked */
  uint64_t usedBytes;           /* 227: of the drives to be walked */
  uint64_t totalBytes;          /* 235: of the drives to be walked */
  BuEngCounter skipped;         /* 243: files skipped after a failure */
  uint8_t reserved6[1];         /* 255 */
  uint64_t archiveFileBytes;    /* 256: size of the job's archive file, set before the upload */
  uint64_t catalogFileBytes;    /* 264: size of the job's new catalog file, likewise */
} BuEngJobStatistics;
BUENG_ASSERT_SIZE(BuEngJobStatistics, 272);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, magic, 1);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, recordVersion, 5);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, reserved0, 7);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, selected, 31);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, excluded, 43);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, unchanged, 55);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, unreadable, 67);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, deleted, 79);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, retired, 91);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, reserved1, 103);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, wholeFileRefs, 115);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, libraryFiles, 127);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, foldersWalked, 139);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, greatestDepth, 143);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, blockSize, 145);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, archiveBytesLow, 147);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, archiveBytesCarries, 151);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, archiveBlocks, 155);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, reserved2, 159);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, transmitValue, 171);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, reserved3, 175);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, transmitValue2, 179);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, storedFiles, 181);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, reserved4, 193);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, productVersion, 197);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, reserved5, 208);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, zero, 209);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, setDescriptor, 211);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, walkProgress, 219);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, usedBytes, 227);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, totalBytes, 235);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, skipped, 243);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, reserved6, 255);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, archiveFileBytes, 256);
BUENG_ASSERT_OFFSET(BuEngJobStatistics, catalogFileBytes, 264);

/* The statistics of the last session (slot 104). The caller sets tag and size (at least 320);
 * the engine fills bytes 4 to 319 (zeros before the first session) and leaves tag, size and
 * anything beyond 320 bytes as they were. */
typedef struct BuEngSessionStatistics {
  uint16_t tag;            /*   0: BUENG_SESSION_STATISTICS_TAG */
  uint16_t size;           /*   2: bytes of the caller's record */
  uint32_t sessionType;    /*   4: 6 backup, 17 restore or fetch */
  uint32_t resultCode;     /*   8: the session's code */
  uint32_t protectedFiles; /*  12 */
  uint32_t failedFiles;    /*  16 */
  uint32_t rounds;         /*  20: backup rounds run */
  uint64_t setDescriptor;  /*  24 */
  uint64_t startTime;      /*  32: 100 ns units since 1601-01-01 UTC */
  uint64_t endTime;        /*  40 */
  BuEngJobStatistics job;  /*  48: the statistics of the last job */
} BuEngSessionStatistics;
BUENG_ASSERT_SIZE(BuEngSessionStatistics, 320);
BUENG_ASSERT_OFFSET(BuEngSessionStatistics, size, 2);
BUENG_ASSERT_OFFSET(BuEngSessionStatistics, sessionType, 4);
BUENG_ASSERT_OFFSET(BuEngSessionStatistics, resultCode, 8);
BUENG_ASSERT_OFFSET(BuEngSessionStatistics, protectedFiles, 12);
BUENG_ASSERT_OFFSET(BuEngSessionStatistics, failedFiles, 16);
BUENG_ASSERT_OFFSET(BuEngSessionStatistics, rounds, 20);
BUENG_ASSERT_OFFSET(BuEngSessionStatistics, setDescriptor, 24);
BUENG_ASSERT_OFFSET(BuEngSessionStatistics, startTime, 32);
BUENG_ASSERT_OFFSET(BuEngSessionStatistics, endTime, 40);
BUENG_ASSERT_OFFSET(BuEngSessionStatistics, job, 48);

/* The whole-file digest of a catalog entry. */
typedef struct BuEngFileDigest {
  uint8_t md5[16];      /*  0 */
  uint64_t size;        /* 16: bytes digested */
  uint32_t mediaValue;  /* 24: local backups: the handler's value for the copy */
  uint8_t reserved[16]; /* 28: zero */
} BuEngFileDigest;
BUENG_ASSERT_SIZE(BuEngFileDigest, 44);
BUENG_ASSERT_OFFSET(BuEngFileDigest, size, 16);
BUENG_ASSERT_OFFSET(BuEngFileDigest, mediaValue, 24);
BUENG_ASSERT_OFFSET(BuEngFileDigest, reserved, 28);

/* What a local-media handler receives about one file. */
typedef struct BuEngMediaFileRecord {
  const char16_t* path;          /*  0: the file's full path on the machine */
  const BuEngFileDigest* digest; /*  8 */
  uint64_t size;                 /* 16 */
  uint32_t mediaValue;           /* 24: set by BackUpFile; 0 on entry */
  uint32_t time;                 /* 28: last-write time, seconds since 1970-01-01 */
  uint32_t attributes;           /* 32 */
  uint8_t reserved[4];
} BuEngMediaFileRecord;
BUENG_ASSERT_SIZE(BuEngMediaFileRecord, 40);
BUENG_ASSERT_OFFSET(BuEngMediaFileRecord, digest, 8);
BUENG_ASSERT_OFFSET(BuEngMediaFileRecord, size, 16);
BUENG_ASSERT_OFFSET(BuEngMediaFileRecord, mediaValue, 24);
BUENG_ASSERT_OFFSET(BuEngMediaFileRecord, time, 28);
BUENG_ASSERT_OFFSET(BuEngMediaFileRecord, attributes, 32);

#pragma pack(pop)

/* ---------------------------------------------------------------------------------------- */
/* Host progress objects. The operations of each family take one kind. A null object is      */
/* allowed: nothing is reported then. A nonzero answer of any function except FailedFile and */
/* OverwriteCheck asks the engine to stop (the operation then returns 0x200008B5). Cancel    */
/* checks reach the host at most once a second.                                              */

/* Kind 0: statistics (slots 6 to 13). */
typedef struct BuEngStatisticsProgress BuEngStatisticsProgress;
typedef struct BuEngStatisticsProgressVtbl {
  /* 0: the rule being evaluated. */
  uint32_t (*Rule)(BuEngStatisticsProgress* self, int32_t ruleIndex, uint32_t value2,
                   uint32_t value3);
  /* 1: a folder being walked. */
  uint32_t (*Directory)(BuEngStatisticsProgress* self, const char16_t* folder, uint32_t value2,
                        uint32_t value3);
  /* 2: a selected file. */
  uint32_t (*File)(BuEngStatisticsProgress* self, const char16_t* folder, const char16_t* name,
                   const BuEngRuleFileRecord* record);
  /* 3: nonzero stops the operation. */
  uint32_t (*CancelCheck)(BuEngStatisticsProgress* self);
} BuEngStatisticsProgressVtbl;
BUENG_ASSERT_SIZE(BuEngStatisticsProgressVtbl, 4 * sizeof(void*));
BUENG_ASSERT_SLOT(BuEngStatisticsProgressVtbl, Rule, 0);
BUENG_ASSERT_SLOT(BuEngStatisticsProgressVtbl, Directory, 1);
BUENG_ASSERT_SLOT(BuEngStatisticsProgressVtbl, File, 2);
BUENG_ASSERT_SLOT(BuEngStatisticsProgressVtbl, CancelCheck, 3);
struct BuEngStatisticsProgress {
  const BuEngStatisticsProgressVtbl* vtbl; /* host data may follow */
};

/* Kind 1: backup (the RunBackup slots). */
typedef struct BuEngBackupProgress BuEngBackupProgress;
typedef struct BuEngBackupProgressVtbl {
  /* 0: phase 0 before contacting the server, 5 before transferring, 2 when a drive job starts,
   *    1 when an upload starts again, 11 for another round, 8 at the end of the session. */
  uint32_t (*PhaseChange)(BuEngBackupProgress* self, uint32_t phase, uint32_t value2,
                          uint32_t value3);
  /* 1: a folder being walked. */
  uint32_t (*Directory)(BuEngBackupProgress* self, const char16_t* folder, uint32_t value2,
                        uint32_t value3);
  /* 2: a file being compared. */
  uint32_t (*File)(BuEngBackupProgress* self, const char16_t* name, uint64_t bytes, uint64_t value);
  /* 3: a file being read for comparison: its name and two values (0 and the bytes read so far
   *    while its contents are digested). */
  uint32_t (*Comparing)(BuEngBackupProgress* self, const char16_t* name, uint64_t value2,
                        uint64_t value3);
  /* 4: a file whose blocks are being collected: its name and two values. */
  uint32_t (*Collecting)(BuEngBackupProgress* self, const char16_t* name, uint64_t value2,
                         uint64_t value3);
  /* 5: bytes done and bytes in total. */
  uint32_t (*Transferring)(BuEngBackupProgress* self, uint64_t done, uint64_t total);
  /* 6: a file that could not be backed up; code is the engine's code for it. The answer is a
   *    decision: 0 goes on without the file, nonzero stops. */
  uint32_t (*FailedFile)(BuEngBackupProgress* self, const char16_t* path, uint32_t code,
                         uint32_t value);
  /* 7: nonzero stops the session. */
  uint32_t (*CancelCheck)(BuEngBackupProgress* self);
} BuEngBackupProgressVtbl;
BUENG_ASSERT_SIZE(BuEngBackupProgressVtbl, 8 * sizeof(void*));
BUENG_ASSERT_SLOT(BuEngBackupProgressVtbl, PhaseChange, 0);
BUENG_ASSERT_SLOT(BuEngBackupProgressVtbl, Directory, 1);
BUENG_ASSERT_SLOT(BuEngBackupProgressVtbl, File, 2);
BUENG_ASSERT_SLOT(BuEngBackupProgressVtbl, Comparing, 3);
BUENG_ASSERT_SLOT(BuEngBackupProgressVtbl, Collecting, 4);
BUENG_ASSERT_SLOT(BuEngBackupProgressVtbl, Transferring, 5);
BUENG_ASSERT_SLOT(BuEngBackupProgressVtbl, FailedFile, 6);
BUENG_ASSERT_SLOT(BuEngBackupProgressVtbl, CancelCheck, 7);
struct BuEngBackupProgress {
  const BuEngBackupProgressVtbl* vtbl; /* host data may follow */
};

/* Kind 2: restore (slots 26 to 28, 60, 61, 90, 91). */
typedef struct BuEngRestoreProgress BuEngRestoreProgress;
typedef struct BuEngRestoreProgressVtbl {
  /* 0 */
  uint32_t (*PhaseChange)(BuEngRestoreProgress* self, uint32_t phase, uint32_t value2,
                          uint32_t value3);
  /* 1: a file about to be written. */
  uint32_t (*File)(BuEngRestoreProgress* self, const char16_t* path, uint64_t value2,
                   uint64_t value3);
  /* 2: a file being read for comparison: its name and two values. */
  uint32_t (*Comparing)(BuEngRestoreProgress* self, const char16_t* name, uint64_t value2,
                        uint64_t value3);
  /* 3: bytes done and bytes in total. */
  uint32_t (*Transferring)(BuEngRestoreProgress* self, uint64_t done, uint64_t total);
  /* 4: a file that could not be restored; 0 goes on with the next file. */
  uint32_t (*FailedFile)(BuEngRestoreProgress* self, const char16_t* path, uint32_t code,
                         uint32_t value);
  /* 5: nonzero stops the restore. */
  uint32_t (*CancelCheck)(BuEngRestoreProgress* self);
  /* 6: an existing file: 0 keeps it, 1 replaces it, 2 replaces it and all further ones. */
  uint32_t (*OverwriteCheck)(BuEngRestoreProgress* self, const char16_t* path, uint64_t value2,
                             uint64_t value3);
} BuEngRestoreProgressVtbl;
BUENG_ASSERT_SIZE(BuEngRestoreProgressVtbl, 7 * sizeof(void*));
BUENG_ASSERT_SLOT(BuEngRestoreProgressVtbl, PhaseChange, 0);
BUENG_ASSERT_SLOT(BuEngRestoreProgressVtbl, File, 1);
BUENG_ASSERT_SLOT(BuEngRestoreProgressVtbl, Comparing, 2);
BUENG_ASSERT_SLOT(BuEngRestoreProgressVtbl, Transferring, 3);
BUENG_ASSERT_SLOT(BuEngRestoreProgressVtbl, FailedFile, 4);
BUENG_ASSERT_SLOT(BuEngRestoreProgressVtbl, CancelCheck, 5);
BUENG_ASSERT_SLOT(BuEngRestoreProgressVtbl, OverwriteCheck, 6);
struct BuEngRestoreProgress {
  const BuEngRestoreProgressVtbl* vtbl; /* host data may follow */
};

/* Kind 3: other sessions (fetch, purge, account queries). */
typedef struct BuEngSessionProgress BuEngSessionProgress;
typedef struct BuEngSessionProgressVtbl {
  /* 0 */
  uint32_t (*PhaseChange)(BuEngSessionProgress* self, uint32_t phase, uint32_t value2,
                          uint32_t value3);
  /* 1: bytes done and bytes in total. */
  uint32_t (*Transferring)(BuEngSessionProgress* self, uint64_t done, uint64_t total);
  /* 2: nonzero stops the session. */
  uint32_t (*CancelCheck)(BuEngSessionProgress* self);
} BuEngSessionProgressVtbl;
BUENG_ASSERT_SIZE(BuEngSessionProgressVtbl, 3 * sizeof(void*));
BUENG_ASSERT_SLOT(BuEngSessionProgressVtbl, PhaseChange, 0);
BUENG_ASSERT_SLOT(BuEngSessionProgressVtbl, Transferring, 1);
BUENG_ASSERT_SLOT(BuEngSessionProgressVtbl, CancelCheck, 2);
struct BuEngSessionProgress {
  const BuEngSessionProgressVtbl* vtbl; /* host data may follow */
};

/* The status interface through which backup sessions report display status. The operations of
 * the interface table use the engine's own status object, which discards the reports. */
typedef struct BuEngStatus BuEngStatus;
typedef struct BuEngStatusVtbl {
  uint32_t (*State)(BuEngStatus* self, uint32_t state, char16_t drive); /* 0 */
  uint32_t (*Dir)(BuEngStatus* self, const char16_t* text);             /* 1 */
  uint32_t (*File)(BuEngStatus* self, const char16_t* text);            /* 2 */
  uint32_t (*Op)(BuEngStatus* self, const char16_t* text);              /* 3: a status sentence */
  uint32_t (*Opcode)(BuEngStatus* self, uint32_t messageNumber);        /* 4 */
  uint32_t (*Animation)(BuEngStatus* self, int32_t animation);          /* 5 */
  uint32_t (*Stat)(BuEngStatus* self, const BuEngJobStatistics* stats); /* 6 */
} BuEngStatusVtbl;
BUENG_ASSERT_SIZE(BuEngStatusVtbl, 7 * sizeof(void*));
BUENG_ASSERT_SLOT(BuEngStatusVtbl, State, 0);
BUENG_ASSERT_SLOT(BuEngStatusVtbl, Dir, 1);
BUENG_ASSERT_SLOT(BuEngStatusVtbl, File, 2);
BUENG_ASSERT_SLOT(BuEngStatusVtbl, Op, 3);
BUENG_ASSERT_SLOT(BuEngStatusVtbl, Opcode, 4);
BUENG_ASSERT_SLOT(BuEngStatusVtbl, Animation, 5);
BUENG_ASSERT_SLOT(BuEngStatusVtbl, Stat, 6);
struct BuEngStatus {
  const BuEngStatusVtbl* vtbl; /* host data may follow */
};

/* ---------------------------------------------------------------------------------------- */
/* Local-media handler: how local backup, restore and purge reach a medium (slot 46). Every   */
/* function returns 0 for success or a nonzero failure result (an HRESULT or an engine code) */
/* and, where it has one, writes the engine code that the engine records through outCode     */
/* (BUENG_MEDIA_...).                                                                        */

typedef struct BuEngLocalMediaHandler BuEngLocalMediaHandler;
typedef struct BuEngLocalMediaHandlerVtbl {
  /* 0: a local backup starts; zero is always 0. */
  uint32_t (*BeginBackup)(BuEngLocalMediaHandler* self, const char16_t* mediaRoot,
                          const char16_t* setName, const char16_t* baseFolder, uint32_t* outCode,
                          const char16_t* dataFolder, uint64_t zero);
  /* 1: the local backup ended. */
  uint32_t (*EndBackup)(BuEngLocalMediaHandler* self, const char16_t* mediaRoot, uint32_t* outCode);
  /* 2: a restore or catalog fetch starts; setName is null in a fetch. */
  uint32_t (*BeginRead)(BuEngLocalMediaHandler* self, const char16_t* mediaRoot,
                        const char16_t* setName, const char16_t* baseFolder, uint32_t* outCode,
                        const char16_t* dataFolder);
  /* 3: the read ended; called a second time with the first call's code as previousCode when
   *    the first call failed (0 on the first call). */
  uint32_t (*EndRead)(BuEngLocalMediaHandler* self, const char16_t* mediaRoot, uint32_t* outCode,
                      uint32_t previousCode);
  /* 4 */
  uint32_t (*PrepareRead)(BuEngLocalMediaHandler* self, const char16_t* mediaRoot,
                          uint32_t* outCode);
  /* 5: copy a file to the medium (to destination when not null); sets record->mediaValue.
   *    flag: 1 for users' files, 0 for the catalog copy. */
  uint32_t (*BackUpFile)(BuEngLocalMediaHandler* self, const char16_t* mediaRoot,
                         const char16_t* destination, const char16_t* source,
                         BuEngMediaFileRecord* record, uint32_t* outCode, uint32_t flag);
  /* 6: copy a file from the medium (from source when not null, else from the medium's copy of
   *    machinePath, or of destination when machinePath is null). */
  uint32_t (*RestoreFile)(BuEngLocalMediaHandler* self, const char16_t* mediaRoot,
                          const char16_t* destination, const char16_t* source,
                          const char16_t* machinePath, const BuEngMediaFileRecord* record,
                          uint32_t* outCode, uint32_t overwrite);
  /* 7: delete a file on the medium (path when not null, else the copy of machinePath). */
  uint32_t (*RemoveFile)(BuEngLocalMediaHandler* self, const char16_t* mediaRoot,
                         const char16_t* path, const char16_t* machinePath, uint32_t* outCode);
  /* 8: 0 when the medium holds the file unchanged; reserved is null. */
  uint32_t (*VerifyFile)(BuEngLocalMediaHandler* self, const char16_t* mediaRoot,
                         const void* reserved, const BuEngMediaFileRecord* record,
                         uint32_t* outCode);
  /* 9: called with 100; an answer below 100 makes the medium unusable. */
  uint32_t (*CheckCapacity)(BuEngLocalMediaHandler* self, uint16_t* percent, uint32_t* outCode);
} BuEngLocalMediaHandlerVtbl;
BUENG_ASSERT_SIZE(BuEngLocalMediaHandlerVtbl, 10 * sizeof(void*));
BUENG_ASSERT_SLOT(BuEngLocalMediaHandlerVtbl, BeginBackup, 0);
BUENG_ASSERT_SLOT(BuEngLocalMediaHandlerVtbl, EndBackup, 1);
BUENG_ASSERT_SLOT(BuEngLocalMediaHandlerVtbl, BeginRead, 2);
BUENG_ASSERT_SLOT(BuEngLocalMediaHandlerVtbl, EndRead, 3);
BUENG_ASSERT_SLOT(BuEngLocalMediaHandlerVtbl, PrepareRead, 4);
BUENG_ASSERT_SLOT(BuEngLocalMediaHandlerVtbl, BackUpFile, 5);
BUENG_ASSERT_SLOT(BuEngLocalMediaHandlerVtbl, RestoreFile, 6);
BUENG_ASSERT_SLOT(BuEngLocalMediaHandlerVtbl, RemoveFile, 7);
BUENG_ASSERT_SLOT(BuEngLocalMediaHandlerVtbl, VerifyFile, 8);
BUENG_ASSERT_SLOT(BuEngLocalMediaHandlerVtbl, CheckCapacity, 9);
struct BuEngLocalMediaHandler {
  const BuEngLocalMediaHandlerVtbl* vtbl; /* host data may follow */
};

/* ---------------------------------------------------------------------------------------- */
/* The engine interface                                                                      */

typedef struct BuEngInterface BuEngInterface;

/* Arguments common to many operations:
 *   mediaId, location   paths: the server marker or a local media folder, and the location
 *                       that selects the data folder;
 *   setName             the backup set's name (under 260 units);
 *   account             the account record (its set name names the set);
 *   listFile            an include/exclude list file (slots 0 to 13, 17, 100 to 102) or a
 *                       list file of paths and entries (slots 51, 60, 62 to 66, 68, 82, 89);
 *   value, destination, restore parameters: a 64-bit value passed on unused; the destination
 *   keepRelative,       folder (empty: each file to its own path); whether the path below the
 *   overwriteMode       selected folder is kept; 0, 1 or 2 for existing files;
 *   structVersion       the entry record layout, 0 to 2 (3 or more: 0x20000069);
 *   progress            the host's progress object, may be null. */
typedef struct BuEngInterfaceVtbl {
  /* 0: number of include plus exclude rules in the list file. */
  uint32_t (*GetRuleCount)(BuEngInterface* self, const char16_t* listFile, uint32_t* count);
  /* 1: adds rules (count below 0x8000); creates the list file when it does not exist. */
  uint32_t (*AddRules)(BuEngInterface* self, const char16_t* listFile, const BuEngRuleRecord* rules,
                       uint32_t count);
  /* 2: AddRules with one rule. */
  uint32_t (*AddRule)(BuEngInterface* self, const char16_t* listFile, const BuEngRuleRecord* rule);
  /* 3: reads one rule; indexes count the include rules first, then the exclude rules. */
  uint32_t (*GetRule)(BuEngInterface* self, const char16_t* listFile, int32_t ruleIndex,
                      BuEngRuleRecord* rule);
  /* 4: removes one rule. */
  uint32_t (*DeleteRule)(BuEngInterface* self, const char16_t* listFile, int32_t ruleIndex);
  /* 5: replaces one rule in its list; the record's type is set to that list's. */
  uint32_t (*ReplaceRule)(BuEngInterface* self, const char16_t* listFile, int32_t ruleIndex,
                          BuEngRuleRecord* rule);
  /* 6: what each include rule selects; encryptedSkipped is set when encrypted files were left
   *    out. */
  uint32_t (*GetRuleStatistics)(BuEngInterface* self, const char16_t* listFile,
                                BuEngRuleCounts* counts, BuEngStatisticsProgress* progress,
                                uint32_t* encryptedSkipped);
  /* 7: totals of what one include rule selects. */
  uint32_t (*GetRuleSelectionTotals)(BuEngInterface* self, const char16_t* listFile,
                                     uint32_t ruleIndex, BuEngSelectionTotals* totals,
                                     BuEngStatisticsProgress* progress, uint32_t* encryptedSkipped);
  /* 8: totals of the selection with growth against the set's newest catalog; every pointer
   *    is required. */
  uint32_t (*GetBackupEstimate)(BuEngInterface* self, const char16_t* mediaId,
                                const char16_t* location, const char16_t* setName,
                                const char16_t* listFile, BuEngSelectionTotals* totals,
                                BuEngStatisticsProgress* progress, uint32_t* encryptedSkipped);
  /* 9: totals of everything the list file selects on drives A to Z. */
  uint32_t (*GetSelectionTotals)(BuEngInterface* self, const char16_t* listFile,
                                 BuEngSelectionTotals* totals, BuEngStatisticsProgress* progress,
                                 uint32_t* encryptedSkipped);
  /* 10 to 13: slots 6 to 9 without the encryptedSkipped output. */
  uint32_t (*GetRuleStatistics2)(BuEngInterface* self, const char16_t* listFile,
                                 BuEngRuleCounts* counts, BuEngStatisticsProgress* progress);
  uint32_t (*GetRuleSelectionTotals2)(BuEngInterface* self, const char16_t* listFile,
                                      uint32_t ruleIndex, BuEngSelectionTotals* totals,
                                      BuEngStatisticsProgress* progress);
  uint32_t (*GetBackupEstimate2)(BuEngInterface* self, const char16_t* mediaId,
                                 const char16_t* location, const char16_t* setName,
                                 const char16_t* listFile, BuEngSelectionTotals* totals,
                                 BuEngStatisticsProgress* progress);
  uint32_t (*GetSelectionTotals2)(BuEngInterface* self, const char16_t* listFile,
                                  BuEngSelectionTotals* totals, BuEngStatisticsProgress* progress);
  /* 14: brings the newest catalogs of the account's sets from the server (or the catalog of a
   *     local medium) into the data folder; count receives the number of sets fetched. */
  uint32_t (*RunFetchSession)(BuEngInterface* self, const char16_t* destination,
                              const char16_t* location, const BuEngAccountRecord* account,
                              const void* ignored, uint32_t* count, BuEngSessionProgress* progress);
  /* 15: number of backup sets in the data folder of the location. */
  uint32_t (*GetSetCount)(BuEngInterface* self, const char16_t* mediaId, const char16_t* location,
                          uint32_t* count);
  /* 16: describes set number setIndex; past the last set: 0x200008AD. */
  uint32_t (*GetSetInfo)(BuEngInterface* self, const char16_t* mediaId, const char16_t* location,
                         uint32_t setIndex, BuEngSetRecord* set);
  /* 17: backup session of what the include/exclude list file selects; count receives the
   *     number of files protected. */
  uint32_t (*RunBackup)(BuEngInterface* self, const char16_t* listFile, const char16_t* mediaId,
                        const char16_t* location, const BuEngAccountRecord* account,
                        uint32_t dropHistory, BuEngBackupProgress* progress, uint32_t* count);
  /* 18: slot 17 without the count. */
  uint32_t (*RunBackup2)(BuEngInterface* self, const char16_t* listFile, const char16_t* mediaId,
                         const char16_t* location, const BuEngAccountRecord* account,
                         uint32_t dropHistory, BuEngBackupProgress* progress);
  /* 19: the set description kept in the set's newest catalog; mode must be 1. */
  uint32_t (*ReadSetDescriptor)(BuEngInterface* self, uint32_t mode, uint32_t flags,
                                const char16_t* mediaId, const char16_t* location,
                                const BuEngAccountRecord* account,
                                BuEngSetDescription* description);
  /* 20: catalog entry number entryNumber of the set's newest catalog (files with data, from
   *     0), with its path key and number of versions. */
  uint32_t (*FindCatalogEntry)(BuEngInterface* self, uint32_t entryNumber, const char16_t* mediaId,
                               const char16_t* location, const BuEngAccountRecord* account,
                               BuEngCatalogEntryRecord* entry, uint64_t* pathKey,
                               uint32_t* versionCount);
  /* 21: a revision of the file whose path key is given. */
  uint32_t (*ScanCatalog)(BuEngInterface* self, uint64_t pathKey, uint32_t revision,
                          const char16_t* mediaId, const char16_t* location,
                          const BuEngAccountRecord* account, BuEngEntryRevision* revisionOut);
  /* 22: opens the set's newest catalog as the engine's current catalog (the cursor). */
  uint32_t (*OpenCatalog)(BuEngInterface* self, const char16_t* mediaId, const char16_t* location,
                          const BuEngAccountRecord* account);
  /* 23: closes the current catalog. */
  uint32_t (*CloseCatalog)(BuEngInterface* self);
  /* 24: next file of the current catalog (layout 0); end: 0x2000089C. reserved must be null. */
  uint32_t (*GetNextCatalogEntry)(BuEngInterface* self, BuEngCatalogEntryRecord* entry,
                                  uint64_t* pathKey, void* reserved);
  /* 25: the next older revision of the entry delivered last; none left: 0x200008B1. */
  uint32_t (*GetCatalogInfo)(BuEngInterface* self, BuEngEntryRevision* revision);
  /* 26: restores one catalog entry by number. */
  uint32_t (*RestoreEntry)(BuEngInterface* self, uint32_t entryNumber, const char16_t* source,
                           const char16_t* location, const BuEngAccountRecord* account,
                           uint64_t value, const char16_t* destination, uint32_t overwriteMode,
                           BuEngRestoreProgress* progress);
  /* 27: restores the given entries (count above 0); results receives one code per entry. */
  uint32_t (*RestoreEntriesByRecord)(BuEngInterface* self,
                                     const BuEngCatalogEntryRecord* const* entries, int32_t count,
                                     const char16_t* source, const char16_t* location,
                                     const BuEngAccountRecord* account, uint64_t value,
                                     const char16_t* destination, uint32_t overwriteMode,
                                     BuEngRestoreProgress* progress, uint32_t* results);
  /* 28: restores entries by number (count above 0). */
  uint32_t (*RestoreEntries)(BuEngInterface* self, const uint32_t* entryNumbers, int32_t count,
                             const char16_t* source, const char16_t* location,
                             const BuEngAccountRecord* account, uint64_t value,
                             const char16_t* destination, uint32_t overwriteMode,
                             BuEngRestoreProgress* progress, uint32_t* results);
  /* 29: slot 30 with an ignored leading argument. */
  uint32_t (*PurgeBackupSet)(BuEngInterface* self, const void* ignored, const char16_t* mediaId,
                             const char16_t* location, const BuEngAccountRecord* account,
                             BuEngSessionProgress* progress);
  /* 30: removes a whole backup set. */
  uint32_t (*PurgeBackupSet2)(BuEngInterface* self, const char16_t* mediaId,
                              const char16_t* location, const BuEngAccountRecord* account,
                              BuEngSessionProgress* progress);
  /* 31: purges old versions of the whole set; mode bit 0: deleted entries beyond the chunk
   *     limit, bit 1: every other entry. */
  uint32_t (*PurgeVersions)(BuEngInterface* self, const char16_t* mediaId, const char16_t* location,
                            uint32_t mode, const BuEngAccountRecord* account,
                            BuEngSessionProgress* progress);
  /* 32: purges one entry. */
  uint32_t (*PurgeEntry)(BuEngInterface* self, const BuEngCatalogEntryRecord* entry,
                         const char16_t* mediaId, const char16_t* location,
                         const BuEngAccountRecord* account, BuEngSessionProgress* progress);
  /* 33: purges one entry by number. */
  uint32_t (*PurgeEntryNumber)(BuEngInterface* self, uint32_t entryNumber, const char16_t* mediaId,
                               const char16_t* location, const BuEngAccountRecord* account,
                               BuEngSessionProgress* progress);
  /* 34: purges the given entries (count above 0). */
  uint32_t (*PurgeEntries)(BuEngInterface* self, const BuEngCatalogEntryRecord* const* entries,
                           int32_t count, const char16_t* mediaId, const char16_t* location,
                           const BuEngAccountRecord* account, BuEngSessionProgress* progress);
  /* 35: purges entries by number (count above 0). */
  uint32_t (*PurgeEntryNumbers)(BuEngInterface* self, const uint32_t* entryNumbers, int32_t count,
                                const char16_t* mediaId, const char16_t* location,
                                const BuEngAccountRecord* account, BuEngSessionProgress* progress);
  /* 36: logs in to the server and reads two 64-bit account values. */
  uint32_t (*GetAccountUsage)(BuEngInterface* self, const BuEngAccountRecord* account,
                              uint64_t* value1, uint64_t* value2, BuEngSessionProgress* progress);
  /* 37: slot 36 without results: checks that the account can log in. */
  uint32_t (*CheckAccount)(BuEngInterface* self, const BuEngAccountRecord* account);
  /* 38: message text of a code. needed receives the units the text needs with its
   *     terminator; the text is copied cut to capacity; a null or too small buffer returns
   *     0x2000089A. */
  uint32_t (*GetErrorText)(BuEngInterface* self, uint32_t code, char16_t* buffer, uint32_t capacity,
                           uint32_t* needed);
  /* 39: the base folder of the engine's files (the data folder lies below it). */
  uint32_t (*SetBaseDirectory)(BuEngInterface* self, const char16_t* path);
  /* 40: the folder archive files are written to; it must exist. */
  uint32_t (*SetArchiveDirectory)(BuEngInterface* self, const char16_t* path);
  /* 41: the common software library file read by backup jobs. */
  uint32_t (*SetCslFilePath)(BuEngInterface* self, const char16_t* path);
  /* 42: the redirector port. */
  uint32_t (*SetRedirectorPort)(BuEngInterface* self, uint32_t port);
  /* 43: ends a server session's request loop once either of its counters reaches count
   *     (0: no limit). */
  uint32_t (*SetTransferLimit)(BuEngInterface* self, uint32_t count);
  /* 44: how files carrying the encryption attribute are read: raw, plain, or (neither) left
   *     out. */
  uint32_t (*SetEncryptedFileHandling)(BuEngInterface* self, uint32_t rawReading,
                                       uint32_t plainReading);
  /* 45: the redirector host name. */
  uint32_t (*SetRedirectorName)(BuEngInterface* self, const char16_t* hostName);
  /* 46: installs the host's local-media handler; null restores the built-in one. */
  uint32_t (*SetLocalMediaHandler)(BuEngInterface* self, BuEngLocalMediaHandler* handler);
  /* 47: nonzero: server connections use TLS; 0: they do not. */
  uint32_t (*EnableSecureConnection)(BuEngInterface* self, uint32_t enable);
  /* 48: largest archive file, 0x80000 <= size < 0x80000000 bytes. persist: stored now;
   *     0: the next backup session restores the default 10240 KB. */
  uint32_t (*SetMaximumArchiveSize)(BuEngInterface* self, uint32_t persist, uint32_t size);
  /* 49: opens the set's newest catalog as the current catalog; setName under 48 units. */
  uint32_t (*OpenCatalogForFolder)(BuEngInterface* self, const char16_t* mediaId,
                                   const char16_t* location, const char16_t* setName,
                                   const char16_t* folder);
  /* 50: slot 24 with a selectable layout. */
  uint32_t (*GetNextCatalogEntryEx)(BuEngInterface* self, uint32_t structVersion,
                                    BuEngCatalogEntryRecord* entry, uint64_t* pathKey,
                                    void* reserved);
  /* 51: new revision of a set on local media with the entries of a list file added;
   *     catalogPath (260 units) receives the new catalog's path. mediaRoot must not be the
   *     server marker. */
  uint32_t (*ModifyCatalogFromList)(BuEngInterface* self, uint32_t structVersion,
                                    const char16_t* listFile, const char16_t* mediaRoot,
                                    const char16_t* location, const char16_t* setName,
                                    char16_t* catalogPath);
  /* 52: as slot 51 with the given entries (records spaced by structVersion, count above 0). */
  uint32_t (*ModifyCatalogAddEntries)(BuEngInterface* self, uint32_t structVersion,
                                      const void* entries, int32_t count, const char16_t* mediaRoot,
                                      const char16_t* location, const char16_t* setName,
                                      char16_t* catalogPath);
  /* 53: fills entry records for the given path keys (count above 0); versionCounts may be
   *     null. */
  uint32_t (*GetEntriesByNumber)(BuEngInterface* self, const uint64_t* pathKeys, int32_t count,
                                 const char16_t* mediaId, const char16_t* location,
                                 const char16_t* setName, uint32_t structVersion, void* entries,
                                 uint32_t* versionCounts);
  /* 54: looks entries up by full path (each C:\...); pathKeys and versionCounts may be null. */
  uint32_t (*FindEntriesByPath)(BuEngInterface* self, const char16_t* const* paths, int32_t count,
                                const char16_t* mediaId, const char16_t* location,
                                const char16_t* setName, uint32_t structVersion, void* entries,
                                uint64_t* pathKeys, uint32_t* versionCounts);
  /* 55: as slot 52, writing the new revision without the given entries. */
  uint32_t (*ModifyCatalogRemoveEntries)(BuEngInterface* self, uint32_t structVersion,
                                         const void* entries, int32_t count,
                                         const char16_t* mediaRoot, const char16_t* location,
                                         const char16_t* setName, char16_t* catalogPath);
  /* 56: slot 73 with a 16-bit blob. */
  uint32_t (*ModifyCatalogVariables)(BuEngInterface* self, const char16_t* mediaRoot,
                                     const char16_t* location, const char16_t* setName,
                                     const BuEngCatalogBlob16* blob, char16_t* catalogPath);
  /* 57: slot 74 with a 16-bit blob. */
  uint32_t (*GetCatalogBlob)(BuEngInterface* self, const char16_t* mediaId,
                             const char16_t* location, const char16_t* setName,
                             BuEngCatalogBlob16* blob);
  /* 58: backup session of the given drives (a text of drive letters); blob may be null. */
  uint32_t (*RunBackupDrives)(BuEngInterface* self, const char16_t* drives,
                              const BuEngCatalogBlob16* blob, const char16_t* mediaId,
                              const char16_t* location, const BuEngAccountRecord* account,
                              uint32_t dropHistory, BuEngBackupProgress* progress, uint32_t* count);
  /* 59: backup session of the given paths (count above 0). */
  uint32_t (*RunBackupPaths)(BuEngInterface* self, const BuEngPathRecord* paths, int32_t count,
                             const BuEngCatalogBlob16* blob, const char16_t* mediaId,
                             const char16_t* location, const BuEngAccountRecord* account,
                             uint32_t dropHistory, BuEngBackupProgress* progress,
                             uint32_t* protectedCount);
  /* 60: restores the entries named in a list file (a C:\... path). */
  uint32_t (*RestoreFromListFile)(BuEngInterface* self, const char16_t* listFile,
                                  const char16_t* source, const char16_t* location,
                                  const BuEngAccountRecord* account, uint64_t value,
                                  const char16_t* destination, uint32_t keepRelative,
                                  uint32_t overwriteMode, BuEngRestoreProgress* progress);
  /* 61: restores the latest versions of the given paths (count above 0). */
  uint32_t (*RestorePaths)(BuEngInterface* self, const char16_t* const* paths, int32_t count,
                           const char16_t* source, const char16_t* location,
                           const BuEngAccountRecord* account, uint64_t value,
                           const char16_t* destination, uint32_t keepRelative,
                           uint32_t overwriteMode, BuEngRestoreProgress* progress);
  /* 62: appends a path text (C:\...) to the list file being written. */
  uint32_t (*ListAddText)(BuEngInterface* self, const char16_t* listFile, const char16_t* text);
  /* 63: appends a path record. */
  uint32_t (*ListAddPath)(BuEngInterface* self, const char16_t* listFile,
                          const BuEngPathRecord* record);
  /* 64: appends a whole entry record (its folder path C:\..., its name not empty); replaces an
   *     existing list file. */
  uint32_t (*ListAddEntry)(BuEngInterface* self, const char16_t* listFile, uint32_t structVersion,
                           const BuEngCatalogEntryRecord* entry);
  /* 65: deletes and closes the list file; a file that does not exist is no error. */
  uint32_t (*ListDelete)(BuEngInterface* self, const char16_t* listFile);
  /* 66: closes the list file being written. */
  uint32_t (*ListClose)(BuEngInterface* self, const char16_t* listFile);
  /* 67: bandwidth percentage 0 to 100 (0 and 100: no throttling); above 100: 0x20000069. */
  uint32_t (*SetThrottlePercent)(BuEngInterface* self, uint32_t percent);
  /* 68: purges the entries named in a list file. */
  uint32_t (*PurgeFromListFile)(BuEngInterface* self, const char16_t* listFile,
                                const char16_t* mediaId, const char16_t* location,
                                const BuEngAccountRecord* account, BuEngSessionProgress* progress);
  /* 69: slot 14 without the count. */
  uint32_t (*RunFetchSession2)(BuEngInterface* self, const char16_t* destination,
                               const char16_t* location, const BuEngAccountRecord* account,
                               const void* ignored, BuEngSessionProgress* progress);
  /* 70: writes the restored files of a downloaded return file. */
  uint32_t (*ProcessReturnFile)(BuEngInterface* self, const char16_t* returnFile,
                                const BuEngAccountRecord* account, const char16_t* destination);
  /* 71: nonzero allows restore destinations of 260 units and more. */
  uint32_t (*SetReturnFileOption)(BuEngInterface* self, uint32_t value);
  /* 72: a catalog for newSetName made from the newest catalog of lookupSetName (may be null). */
  uint32_t (*CopyCatalogToSet)(BuEngInterface* self, uint32_t structVersion,
                               const char16_t* mediaRoot, const char16_t* location,
                               const char16_t* lookupSetName, const char16_t* newSetName,
                               char16_t* catalogPath);
  /* 73: new revision of a local set with the blob as its catalog variables. */
  uint32_t (*ModifyCatalogVariables32)(BuEngInterface* self, const char16_t* mediaRoot,
                                       const char16_t* location, const char16_t* setName,
                                       const BuEngCatalogBlob32* blob, char16_t* catalogPath);
  /* 74: copies the catalog blob of the set's newest catalog into blob->data (cut to maxSize)
   *     and sets blob->size to its full size. */
  uint32_t (*GetCatalogBlob32)(BuEngInterface* self, const char16_t* mediaId,
                               const char16_t* location, const char16_t* setName,
                               BuEngCatalogBlob32* blob);
  /* 75, 76: slots 58 and 59 with a 32-bit blob. */
  uint32_t (*RunBackupDrives32)(BuEngInterface* self, const char16_t* drives,
                                const BuEngCatalogBlob32* blob, const char16_t* mediaId,
                                const char16_t* location, const BuEngAccountRecord* account,
                                uint32_t dropHistory, BuEngBackupProgress* progress,
                                uint32_t* count);
  uint32_t (*RunBackupPaths32)(BuEngInterface* self, const BuEngPathRecord* paths, int32_t count,
                               const BuEngCatalogBlob32* blob, const char16_t* mediaId,
                               const char16_t* location, const BuEngAccountRecord* account,
                               uint32_t dropHistory, BuEngBackupProgress* progress,
                               uint32_t* protectedCount);
  /* 77: logs in to the server and reads two 32-bit account values. */
  uint32_t (*GetAccountQuota)(BuEngInterface* self, const BuEngAccountRecord* account,
                              uint32_t* value1, uint32_t* value2, BuEngSessionProgress* progress);
  /* 78: slot 19 (mode 1, flags 3) that also fills a 68392-byte account image. */
  uint32_t (*ReadSetDescriptorEx)(BuEngInterface* self, const char16_t* mediaId,
                                  const char16_t* location, const BuEngAccountRecord* account,
                                  BuEngSetDescription* description, BuEngAccountRecord* image);
  /* 79: totals of a folder of the set's newest revision ("" is the root). */
  uint32_t (*GetFolderInfo)(BuEngInterface* self, const char16_t* mediaId, const char16_t* location,
                            const char16_t* setName, const char16_t* folder,
                            BuEngFolderTotals* direct, BuEngFolderTotals* subtree);
  /* 80: up to count child folders (recursive: depth first). */
  uint32_t (*GetFolderChildren)(BuEngInterface* self, const char16_t* mediaId,
                                const char16_t* location, const char16_t* setName,
                                const char16_t* folder, uint32_t recursive, uint32_t count,
                                BuEngFolderChildRecord* children);
  /* 81: up to count files of a folder (656-byte records); versionCounts may be null. */
  uint32_t (*GetFolderEntries)(BuEngInterface* self, const char16_t* mediaId,
                               const char16_t* location, const char16_t* setName,
                               const char16_t* folder, uint32_t recursive, uint32_t unused,
                               uint32_t count, BuEngCatalogEntryRecord* entries,
                               uint32_t* versionCounts);
  /* 82: slot 63 with the record's second text. */
  uint32_t (*ListAddPathWithTarget)(BuEngInterface* self, const char16_t* listFile,
                                    const BuEngPathRecordWithTarget* record);
  /* 83: up to count revisions with totals, newest first; selection bit 0 counts gone files,
   *     bit 1 present ones. */
  uint32_t (*GetRevisions)(BuEngInterface* self, uint32_t selection, const char16_t* mediaId,
                           const char16_t* location, const char16_t* setName, uint32_t count,
                           uint32_t* revisionCount, BuEngRevisionSummary* revisions);
  /* 84: up to count revision backup times, newest first. */
  uint32_t (*GetRevisionTimes)(BuEngInterface* self, const char16_t* mediaId,
                               const char16_t* location, const char16_t* setName, uint32_t count,
                               uint32_t* revisionCount, uint64_t* times);
  /* 85 to 87: slots 79 to 81 at the revision of the given backup time. */
  uint32_t (*GetFolderInfoAt)(BuEngInterface* self, const char16_t* mediaId,
                              const char16_t* location, const char16_t* setName,
                              const char16_t* folder, uint64_t revisionTime,
                              BuEngFolderTotals* direct, BuEngFolderTotals* subtree);
  uint32_t (*GetFolderChildrenAt)(BuEngInterface* self, const char16_t* mediaId,
                                  const char16_t* location, const char16_t* setName,
                                  const char16_t* folder, uint64_t revisionTime, uint32_t recursive,
                                  uint32_t count, BuEngFolderChildRecord* children);
  uint32_t (*GetFolderEntriesAt)(BuEngInterface* self, const char16_t* mediaId,
                                 const char16_t* location, const char16_t* setName,
                                 const char16_t* folder, uint64_t revisionTime, uint32_t recursive,
                                 uint32_t unused, uint32_t count, BuEngCatalogEntryRecord* entries,
                                 uint32_t* versionCounts);
  /* 88: up to count versions of one path as of the revision time, newest first. */
  uint32_t (*GetEntryRevisions)(BuEngInterface* self, const char16_t* mediaId,
                                const char16_t* location, const char16_t* setName,
                                const char16_t* path, uint64_t revisionTime, uint32_t count,
                                uint32_t* revisionCount, BuEngEntryRevision* revisions);
  /* 89: appends a path text followed by an 8-byte value. */
  uint32_t (*ListAddTextWithValue)(BuEngInterface* self, const char16_t* listFile, uint64_t value,
                                   const char16_t* text);
  /* 90: slot 61 with versions not newer than time. */
  uint32_t (*RestorePathsAsOf)(BuEngInterface* self, const char16_t* const* paths, uint64_t time,
                               int32_t count, const char16_t* source, const char16_t* location,
                               const BuEngAccountRecord* account, uint64_t value,
                               const char16_t* destination, uint32_t keepRelative,
                               uint32_t overwriteMode, BuEngRestoreProgress* progress);
  /* 91: restores everything as of time. */
  uint32_t (*RestoreAllAsOf)(BuEngInterface* self, uint64_t time, const char16_t* source,
                             const char16_t* location, const BuEngAccountRecord* account,
                             uint64_t value, const char16_t* destination, uint32_t keepRelative,
                             uint32_t overwriteMode, BuEngRestoreProgress* progress);
  /* 92: 1: a server backup first checks the account's quota (0x200008D5 when exhausted). */
  uint32_t (*SetQuotaCheck)(BuEngInterface* self, uint32_t value);
  /* 93: 1: a backup ends when its catalog has no changes. */
  uint32_t (*SetStopWhenUnchanged)(BuEngInterface* self, uint32_t value);
  /* 94: a drive's alternate root folder (an engine path, a snapshot of the drive, say): a file of
   *     the drive that another program holds is opened there under the same relative path. */
  uint32_t (*SetAlternateRoot)(BuEngInterface* self, char16_t drive, const char16_t* folder);
  /* 95: kilobytes that must stay free on the data folder's drive (not negative). */
  uint32_t (*SetMinimumFreeSpace)(BuEngInterface* self, int32_t kilobytes);
  /* 96: slot 16 for an extended record (its version tag checked). */
  uint32_t (*GetSetInfoEx)(BuEngInterface* self, const char16_t* mediaId, const char16_t* location,
                           uint32_t setIndex, BuEngSetRecordEx* set);
  /* 97, 98: slots 75 and 76 with the extended account record. */
  uint32_t (*RunBackupDrivesEx)(BuEngInterface* self, const char16_t* drives,
                                const BuEngCatalogBlob32* blob, const char16_t* mediaId,
                                const char16_t* location, const BuEngAccountRecordEx* account,
                                uint32_t dropHistory, BuEngBackupProgress* progress,
                                uint32_t* count);
  uint32_t (*RunBackupPathsEx)(BuEngInterface* self, const BuEngPathRecord* paths, int32_t count,
                               const BuEngCatalogBlob32* blob, const char16_t* mediaId,
                               const char16_t* location, const BuEngAccountRecordEx* account,
                               uint32_t dropHistory, BuEngBackupProgress* progress,
                               uint32_t* protectedCount);
  /* 99: slot 25 in a second slot. */
  uint32_t (*GetCatalogInfo2)(BuEngInterface* self, BuEngEntryRevision* revision);
  /* 100: whether the rules select the path (result 0 or 1). */
  uint32_t (*TestPath)(BuEngInterface* self, const char16_t* listFile, const char16_t* path,
                       uint32_t* result);
  /* 101: whether the rules select name in folder. */
  uint32_t (*TestPathInFolder)(BuEngInterface* self, const char16_t* listFile,
                               const char16_t* folder, const char16_t* name, uint32_t* result);
  /* 102: whether the rules select anything on the drive. */
  uint32_t (*TestDrive)(BuEngInterface* self, const char16_t* listFile, char16_t drive,
                        uint32_t* result);
  /* 103: a session adds files only while its archive holds fewer than this many KB (0: no
   *      limit). */
  uint32_t (*SetSessionDataLimit)(BuEngInterface* self, uint32_t kilobytes);
  /* 104: the statistics of the last session. */
  uint32_t (*GetLastSessionStatistics)(BuEngInterface* self, BuEngSessionStatistics* stats);
  /* 105: set: the full path of the last-job profile file (not empty); 0: the default applies. */
  uint32_t (*SetProfilePath)(BuEngInterface* self, uint32_t set, const char16_t* path);
  /* 106: whether a profile path is stored, and the path (buffer of 260 units); each output
   *      may be null. */
  uint32_t (*GetProfilePath)(BuEngInterface* self, uint32_t* isSet, char16_t* path);
} BuEngInterfaceVtbl;
BUENG_ASSERT_SIZE(BuEngInterfaceVtbl, BUENG_OPERATION_COUNT * sizeof(void*));
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetRuleCount, 0);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, AddRules, 1);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, AddRule, 2);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetRule, 3);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, DeleteRule, 4);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ReplaceRule, 5);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetRuleStatistics, 6);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetRuleSelectionTotals, 7);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetBackupEstimate, 8);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetSelectionTotals, 9);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetRuleStatistics2, 10);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetRuleSelectionTotals2, 11);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetBackupEstimate2, 12);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetSelectionTotals2, 13);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RunFetchSession, 14);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetSetCount, 15);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetSetInfo, 16);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RunBackup, 17);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RunBackup2, 18);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ReadSetDescriptor, 19);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, FindCatalogEntry, 20);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ScanCatalog, 21);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, OpenCatalog, 22);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, CloseCatalog, 23);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetNextCatalogEntry, 24);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetCatalogInfo, 25);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RestoreEntry, 26);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RestoreEntriesByRecord, 27);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RestoreEntries, 28);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, PurgeBackupSet, 29);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, PurgeBackupSet2, 30);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, PurgeVersions, 31);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, PurgeEntry, 32);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, PurgeEntryNumber, 33);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, PurgeEntries, 34);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, PurgeEntryNumbers, 35);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetAccountUsage, 36);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, CheckAccount, 37);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetErrorText, 38);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetBaseDirectory, 39);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetArchiveDirectory, 40);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetCslFilePath, 41);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetRedirectorPort, 42);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetTransferLimit, 43);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetEncryptedFileHandling, 44);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetRedirectorName, 45);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetLocalMediaHandler, 46);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, EnableSecureConnection, 47);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetMaximumArchiveSize, 48);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, OpenCatalogForFolder, 49);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetNextCatalogEntryEx, 50);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ModifyCatalogFromList, 51);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ModifyCatalogAddEntries, 52);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetEntriesByNumber, 53);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, FindEntriesByPath, 54);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ModifyCatalogRemoveEntries, 55);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ModifyCatalogVariables, 56);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetCatalogBlob, 57);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RunBackupDrives, 58);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RunBackupPaths, 59);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RestoreFromListFile, 60);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RestorePaths, 61);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ListAddText, 62);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ListAddPath, 63);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ListAddEntry, 64);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ListDelete, 65);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ListClose, 66);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetThrottlePercent, 67);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, PurgeFromListFile, 68);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RunFetchSession2, 69);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ProcessReturnFile, 70);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetReturnFileOption, 71);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, CopyCatalogToSet, 72);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ModifyCatalogVariables32, 73);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetCatalogBlob32, 74);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RunBackupDrives32, 75);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RunBackupPaths32, 76);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetAccountQuota, 77);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ReadSetDescriptorEx, 78);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetFolderInfo, 79);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetFolderChildren, 80);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetFolderEntries, 81);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ListAddPathWithTarget, 82);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetRevisions, 83);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetRevisionTimes, 84);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetFolderInfoAt, 85);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetFolderChildrenAt, 86);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetFolderEntriesAt, 87);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetEntryRevisions, 88);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, ListAddTextWithValue, 89);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RestorePathsAsOf, 90);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RestoreAllAsOf, 91);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetQuotaCheck, 92);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetStopWhenUnchanged, 93);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetAlternateRoot, 94);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetMinimumFreeSpace, 95);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetSetInfoEx, 96);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RunBackupDrivesEx, 97);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, RunBackupPathsEx, 98);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetCatalogInfo2, 99);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, TestPath, 100);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, TestPathInFolder, 101);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, TestDrive, 102);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetSessionDataLimit, 103);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetLastSessionStatistics, 104);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, SetProfilePath, 105);
BUENG_ASSERT_SLOT(BuEngInterfaceVtbl, GetProfilePath, 106);

/* The one engine interface object; the host never creates or frees it. */
struct BuEngInterface {
  const BuEngInterfaceVtbl* vtbl;
};

/* ---------------------------------------------------------------------------------------- */
/* Exports                                                                                   */

/* Writes the engine version (BUENG_VERSION); a null pointer returns 0x20000069. */
BUENG_API uint32_t BuEngGetVersion(uint32_t* version);
/* Writes the address of the engine interface; a null pointer returns 0x20000069. */
BUENG_API uint32_t BuEngGetInterface(BuEngInterface** engine);
/* Platform extension: maps root (a drive "D", "D:" or "D:\", or a share "\\server\share") to
 * the host folder hostFolder (UTF-8); a null or empty folder removes the mapping. Without a
 * mapping a drive behaves as missing. The environment variable BUENG_DRIVES ("C=/;D=/srv")
 * gives the mappings at load. Returns 0, or 0x20000069 for a malformed root. */
BUENG_API uint32_t BuEngSetDriveRoot(const char16_t* root, const char* hostFolder);
/* Platform extension: the engine path (C:\dir\file) of an absolute host path (UTF-8), through
 * the mapped folder that is the longest prefix of it. needed (may be null) receives the units
 * the path needs with its terminator; a null or too small buffer returns 0x2000089A. Returns 0,
 * 0x20000069 for a null hostPath, or the translation's code: 3 (under no mapped folder), 123
 * (relative, or a name holds a backslash), 1113 (not valid UTF-8). */
BUENG_API uint32_t BuEngHostToEnginePath(const char* hostPath, char16_t* out, uint32_t capacity,
                                         uint32_t* needed);
/* Platform extension: the host path (UTF-8, no trailing slash) of an engine path; needed (may
 * be null) receives the bytes it needs with its terminator; a null or too small buffer returns
 * 0x2000089A. Returns 0, 0x20000069 for a null enginePath, or the translation's code: 3 (the
 * drive or share is not mapped), 161, 123 (malformed) or 1113 (an unpaired surrogate). */
BUENG_API uint32_t BuEngEngineToHostPath(const char16_t* enginePath, char* out, uint32_t capacity,
                                         uint32_t* needed);

/* Which built-in exclusion decided a path (BuEngExplainSelection); 0 when none did. */
#define BUENG_BUILTIN_OTHER 1            /* recycle bins, swap and hibernation files, and the like */
#define BUENG_BUILTIN_TEMPORARY_FOLDER 2 /* everything below the temporary folder ($TMPDIR, /tmp) */
#define BUENG_BUILTIN_BASE_FOLDER 3      /* everything below the engine's base folder */
/* Platform extension: what TestPath answers for path under the list file listFile, and why.
 * selected receives 1 when the walk of a backup would take the file; ruleIndex the rule that
 * decided, numbered as GetRule numbers them (-1 when no rule of the list names the path);
 * builtIn a BUENG_BUILTIN_ value when a built-in exclusion decided, else 0. Returns 0, or the
 * codes of TestPath (0x20000069 for a null argument or a path that names no file). */
BUENG_API uint32_t BuEngExplainSelection(const char16_t* listFile, const char16_t* path,
                                         uint32_t* selected, int32_t* ruleIndex,
                                         uint32_t* builtIn);

/* Platform extension: checks the catalog file at catalogPath (a set's catalog, or the copy a
 * local backup keeps on its medium as "backup.vdb") as the engine does before it trusts one: its
 * seal over the whole file and its header. Returns 0 for a sound catalog, 0x20000069 for a null
 * path, or what is wrong: a damage code (0x2000089B the seal does not match, 0x20001009 not a
 * catalog, 0x2000100A a damaged header, ...), 2 or 0x20000069-family codes of a missing file, or
 * the code of a read that failed. Nothing is written. */
BUENG_API uint32_t BuEngVerifyCatalog(const char16_t* catalogPath);

/* What a Linux object was, as a catalog that keeps Linux metadata (the setting
 * "KeepPosixMetadata") records it among an entry's variables (BuEngReadPosixMetadata). */
#define BUENG_POSIX_KIND_FILE 1
#define BUENG_POSIX_KIND_FOLDER 2
#define BUENG_POSIX_KIND_SYMLINK 3
#define BUENG_POSIX_KIND_FIFO 4
#define BUENG_POSIX_KIND_CHAR_DEVICE 5
#define BUENG_POSIX_KIND_BLOCK_DEVICE 6
#define BUENG_POSIX_KIND_SOCKET 7
typedef struct BuEngPosixMetadata {
  uint32_t kind;              /*    0: BUENG_POSIX_KIND_... */
  uint32_t mode;              /*    4: the 12 permission bits (set-id, sticky, rwx x3) */
  uint32_t uid;               /*    8 */
  uint32_t gid;               /*   12 */
  int64_t accessSeconds;      /*   16: since 1970-01-01 UTC */
  uint32_t accessNanoseconds; /*   24 */
  uint32_t modifyNanoseconds; /*   28 */
  int64_t modifySeconds;      /*   32 */
  uint64_t device;            /*   40: devices: the device number */
  uint64_t linkGroup;         /*   48: hard-linked files of one backup share it; 0: none */
  uint32_t xattrCount;        /*   56: extended attributes recorded */
  uint8_t reserved0[4];       /*   60 */
  char userName[256];         /*   64: UTF-8, terminated; empty when unknown */
  char groupName[256];        /*  320: UTF-8, terminated; empty when unknown */
  char linkTarget[4096];      /*  576: symbolic links: the target as stored, terminated */
} BuEngPosixMetadata;
BUENG_ASSERT_SIZE(BuEngPosixMetadata, 4672);
BUENG_ASSERT_OFFSET(BuEngPosixMetadata, accessSeconds, 16);
BUENG_ASSERT_OFFSET(BuEngPosixMetadata, modifySeconds, 32);
BUENG_ASSERT_OFFSET(BuEngPosixMetadata, userName, 64);
BUENG_ASSERT_OFFSET(BuEngPosixMetadata, linkTarget, 576);

/* Platform extension: the Linux metadata among an entry's variables, as a browsing operation
 * returns them in BuEngCatalogEntryRecord (variables, variablesLength). Reads nothing but the
 * bytes given. Returns 0 with *out filled, 0x20000069 for a null out (or null variables with a
 * length), 0x200008AD when the variables hold no such metadata (a catalog written without the
 * setting) or hold it damaged. */
BUENG_API uint32_t BuEngReadPosixMetadata(const uint8_t* variables, uint32_t length,
                                          BuEngPosixMetadata* out);

/* Platform extension: sets one of the engine's behaviour switches, the DWORD values a host on
 * Windows writes below the engine's persistent key, for the operations that follow:
 * "KeepPosixMetadata" (1: backups record mode, owner, times with nanoseconds, extended
 * attributes, symbolic links, hard links, FIFOs and devices; 0, the default: they do not) and
 * "VerboseDirectoryWalk" (bit 0: every new folder is recorded at once, so folders without files
 * are kept; bit 1: the walk applies no folder filter) and, under the connection key,
 * "RequireTls" (1: server connections without TLS are refused; 0, the default: they are made, and
 * each is logged with a warning). Returns 0, or 0x20000069 for a null or another name. */
BUENG_API uint32_t BuEngSetEngineValue(const char16_t* name, uint32_t value);

/* Platform extension: sets one of the engine's text settings under the connection key, for the
 * server connections that follow: "CaFile" (a PEM file of an extra trust anchor for the server's
 * certificate, a host path; the environment variable BUENG_CA_FILE overrides it) and
 * "ServiceDomain" (the domain the server's certificate must belong to; empty, the default: the
 * certificate must name the host connected to). An empty text clears the setting. Returns 0, or
 * 0x20000069 for a null or another name, or a null text or one of more than 4096 units (read no
 * further). */
BUENG_API uint32_t BuEngSetEngineText(const char16_t* name, const char16_t* text);

/* Types of the exports, for hosts that look them up with dlsym. */
typedef uint32_t (*BuEngGetVersionFn)(uint32_t* version);
typedef uint32_t (*BuEngGetInterfaceFn)(BuEngInterface** engine);
typedef uint32_t (*BuEngSetDriveRootFn)(const char16_t* root, const char* hostFolder);
typedef uint32_t (*BuEngHostToEnginePathFn)(const char* hostPath, char16_t* out,
                                            uint32_t capacity, uint32_t* needed);
typedef uint32_t (*BuEngEngineToHostPathFn)(const char16_t* enginePath, char* out,
                                            uint32_t capacity, uint32_t* needed);
typedef uint32_t (*BuEngSetEngineValueFn)(const char16_t* name, uint32_t value);
typedef uint32_t (*BuEngSetEngineTextFn)(const char16_t* name, const char16_t* text);
typedef uint32_t (*BuEngExplainSelectionFn)(const char16_t* listFile, const char16_t* path,
                                            uint32_t* selected, int32_t* ruleIndex,
                                            uint32_t* builtIn);
typedef uint32_t (*BuEngVerifyCatalogFn)(const char16_t* catalogPath);
typedef uint32_t (*BuEngReadPosixMetadataFn)(const uint8_t* variables, uint32_t length,
                                             BuEngPosixMetadata* out);

#ifdef __cplusplus
}
#endif

#endif /* BUENG_BUENG_H */
