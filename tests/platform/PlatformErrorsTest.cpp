/*
 * Checks the translation of errno values into the Windows-style codes that the platform layer
 * returns. It also covers cases where the answer depends on context: EEXIST for a folder, and
 * ENOENT when the parent folder is missing too.
 */
#include "platform/PlatformErrors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/WinError.h"
#include "support/TempDir.h"

namespace bueng::platform {
namespace {

TEST(PlatformErrorsTest, TableMapsErrnoToWindowsCodes) {
  struct Case {
    int err;
    uint32_t code;
  } cases[] = {
      {0, 0},           {ENOENT, 2},     {ENOTDIR, 3},  {EACCES, 5},       {EPERM, 5},
      {EISDIR, 5},      {EROFS, 19},     {EBADF, 6},    {ENOMEM, 8},       {EMFILE, 4},
      {ENFILE, 4},      {EEXIST, 80},    {ENOSPC, 112}, {EDQUOT, 112},     {ENAMETOOLONG, 206},
      {ENOTEMPTY, 145}, {EXDEV, 17},     {EBUSY, 170},  {ETXTBSY, 32},     {EAGAIN, 33},
      {EIO, 1117},      {EINVAL, 87},    {ENOTSUP, 50}, {ENOSYS, 120},     {EFBIG, 223},
      {ELOOP, 1921},    {EILSEQ, 1113},  {EPIPE, 109},  {ETIMEDOUT, 1460}, {ENXIO, 21},
      {ENODEV, 21},     {ENOBUFS, 1450}, {EPROTO, 31},
  };
  // Zero maps to zero, so a successful call passes through as success.
  for (const Case& c : cases) EXPECT_EQ(WinErrorFromErrno(c.err), c.code) << "errno " << c.err;
  // For folders, EEXIST takes a different code than the plain table gives.
  EXPECT_EQ(WinErrorFromErrno(EEXIST, ErrnoUse::kFolder), win::kAlreadyExists);
}

TEST(PlatformErrorsTest, MissingEntryIsPathNotFoundWhenItsFolderIsMissingToo) {
  test::TempDir dir;
  EXPECT_EQ(WinErrorForPath(ENOENT, dir / "missing.txt"), win::kFileNotFound);
  // The same ENOENT becomes kPathNotFound when the parent folder is also absent, while EACCES
  // keeps its code whatever the path.
  EXPECT_EQ(WinErrorForPath(ENOENT, dir / "nofolder/missing.txt"), win::kPathNotFound);
  EXPECT_EQ(WinErrorForPath(EACCES, dir / "nofolder/x"), win::kAccessDenied);
}

}  // namespace
}  // namespace bueng::platform
