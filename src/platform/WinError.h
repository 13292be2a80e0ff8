// Windows system error codes as the engine records them (the platform layer maps errno to these).
#pragma once
#include <cstdint>

namespace bueng::win {

// Zero is success throughout; the platform functions return these values directly as uint32_t, so
// callers test the result against zero.
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kFileNotFound = 2;
// The volume map returns this for an unmapped drive or share, for a host path under no mapped
// root, and when a relative path has no usable current folder.
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidData = 13;
inline constexpr uint32_t kOutOfMemory = 14;
inline constexpr uint32_t kInvalidDrive = 15;
inline constexpr uint32_t kNotSameDevice = 17;
inline constexpr uint32_t kNoMoreFiles = 18;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kNotReady = 21;
inline constexpr uint32_t kCrc = 23;
inline constexpr uint32_t kSeek = 25;
inline constexpr uint32_t kWriteFault = 29;
inline constexpr uint32_t kReadFault = 30;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kLockViolation = 33;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kHandleDiskFull = 39;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kBufferOverflow = 111;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kCallNotImplemented = 120;
inline constexpr uint32_t kInsufficientBuffer = 122;
// The volume map returns this for empty, NUL-holding or malformed engine paths, a device-namespace
// prefix, a relative host path, and a host name holding a backslash.
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kModNotFound = 126;
inline constexpr uint32_t kDirNotEmpty = 145;
// Returned when a share path names a server but no share, such as "\\server".
inline constexpr uint32_t kBadPathname = 161;
inline constexpr uint32_t kBusy = 170;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kNoMoreItems = 259;
inline constexpr uint32_t kDirectory = 267;
inline constexpr uint32_t kNotAReparsePoint = 4390;
inline constexpr uint32_t kFileInvalid = 1006;
inline constexpr uint32_t kCantAccessFile = 1920;
inline constexpr uint32_t kCantResolveFilename = 1921;
inline constexpr uint32_t kFileEncrypted = 6002;
// From here on the values are not in ascending order; look a code up by name.
inline constexpr uint32_t kTimeout = 1460;
inline constexpr uint32_t kOperationAborted = 995;
inline constexpr uint32_t kIoDevice = 1117;
// Returned when a name can't be converted strictly: an unpaired surrogate on the way to the host,
// or invalid UTF-8 on the way back.
inline constexpr uint32_t kNoUnicodeTranslation = 1113;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kNegativeSeek = 131;
inline constexpr uint32_t kFileTooLarge = 223;
inline constexpr uint32_t kArithmeticOverflow = 534;
inline constexpr uint32_t kNoSystemResources = 1450;
inline constexpr uint32_t kElementNotFound = 1168;

}  // namespace bueng::win
