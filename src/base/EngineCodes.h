// Engine error codes (the 0x2000xxxx family) that the engine's own logic refers to by name.
// Every other code is only a number with a message text.
#pragma once
#include <cstdint>

namespace bueng::code {

inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kCommCancelled = 0x20000002;
inline constexpr uint32_t kLiteral = 0x20000004;
inline constexpr uint32_t kOtherFacility = 0x20000005;
inline constexpr uint32_t kFailingHresult = 0x20000006;
inline constexpr uint32_t kNoHresultForm = 0x20000007;
inline constexpr uint32_t kOutOfMemory = 0x20000064;
inline constexpr uint32_t kInvalidArgument = 0x20000069;
inline constexpr uint32_t kPathNotFound = 0x2000006B;
inline constexpr uint32_t kBufferTooSmall = 0x2000089A;
inline constexpr uint32_t kNotFound = 0x200008AD;
inline constexpr uint32_t kTimeOver = 0x200008B4;
inline constexpr uint32_t kCancelled = 0x200008B5;
inline constexpr uint32_t kQuotaExceeded = 0x200008D5;
inline constexpr uint32_t kRuleSyntax = 0x20000FBC;
inline constexpr uint32_t kNoLanguageLibrary = 0x20001325;
inline constexpr uint32_t kMessageMissing = 0x2000132E;
// Returned by interface operations whose working code is not part of this build yet.
inline constexpr uint32_t kNotAvailable = 0x20000078;
// An unexpected failure caught at the boundary of an interface operation.
inline constexpr uint32_t kInternalError = 0x20000001;

// A sealed file's digest does not match its contents (also: a digest run was aborted).
inline constexpr uint32_t kDigestMismatch = 0x2000089B;
// A sealed file or buffer has no room for data and digest (16 bytes or fewer).
inline constexpr uint32_t kTooShortForDigest = 0x200008DD;

// "BaseDirectory" is missing or empty where a session needs it.
inline constexpr uint32_t kNoBaseDirectory = 0x200008B7;
// The machine is not registered with the service (no usable "MachineId"/"TokenType", or an
// "AccessToken" that is not 16 bytes).
inline constexpr uint32_t kNotRegistered = 0x200008D3;

// Server connections (socket transport and TLS).
// The connection was closed or failed during a send, receive or handshake (the session retries).
inline constexpr uint32_t kConnectionClosed = 0x200003E9;
// A send or receive did not complete within its time-out (the session retries).
inline constexpr uint32_t kConnectionTimedOut = 0x200003EA;
// The server's certificate (or its protocol version) was refused; not retried.
inline constexpr uint32_t kCertificateRejected = 0x20000428;
// A connection record handed in names a connection type other than 1 or 2.
inline constexpr uint32_t kBadConnectionType = 0x20000427;
// A required connection setting is missing, too long, of the wrong size or out of range.
inline constexpr uint32_t kBadConnectionSetting = 0x2000006A;
// The host name could not be resolved (first text: the name).
inline constexpr uint32_t kHostNotResolved = 0x20000B00;
// No socket could be created.
inline constexpr uint32_t kNoSocket = 0x20000B01;
// The TCP connect failed (or a plain connection was refused because TLS is required).
inline constexpr uint32_t kConnectFailed = 0x20000AFF;

// File layer.
// A needed item is absent (for example a content reader used before its attributes were taken).
inline constexpr uint32_t kNoData = 0x20000073;
// Wrong state: open when it must be closed, closed when it must be open, no name, a size beyond
// 32 bits, an operation the object does not implement.
inline constexpr uint32_t kWrongState = 0x20000898;
// A file to be created without overwrite exists already.
inline constexpr uint32_t kFileExists = 0x2000089D;
// Fewer bytes than needed came, or a skip passed its limit.
inline constexpr uint32_t kShortRead = 0x2000089E;
// A folder could not be created.
inline constexpr uint32_t kFolderNotCreated = 0x200008A3;
// A path or a result list could not be formed: a path resolved to nothing or does not fit its
// buffer, a per-rule statistics array is smaller than the number of include rules.
inline constexpr uint32_t kNotFormed = 0x200008D7;
// The free space of a drive could not be queried.
inline constexpr uint32_t kDiskSpaceQuery = 0x200008E3;
// A write failed or came short.
inline constexpr uint32_t kWriteFailed = 0x200008E4;
// A read failed.
inline constexpr uint32_t kReadFailed = 0x200008E5;

// Selection: walk, rules, list file, common software library.
// A directory search failed while fetching its next item.
inline constexpr uint32_t kSearchFailed = 0x200008AA;
// A path of the walk would exceed 259 characters.
inline constexpr uint32_t kPathTooLong = 0x200008F0;
// A file is not of the expected format: wrong signature, a newer version, inconsistent header.
inline constexpr uint32_t kBadFileFormat = 0x2000100C;
// No such item: a file digest the common software library does not list (or the library is not
// open), a catalog walk with no further entry.
inline constexpr uint32_t kNoSuchItem = 0x2000089C;
// A file holds more pages than its size allows.
inline constexpr uint32_t kTooManyPages = 0x200008A8;

// Catalog database.
// NextEntry reached the catalog's trailer (end of the catalog).
inline constexpr uint32_t kCatalogEnd = 0x20000899;
// NextBlock: the entry has no more block records.
inline constexpr uint32_t kNoMoreBlocks = 0x200008A4;
// A count would pass its field's limit (the catalog's 16-bit revision count).
inline constexpr uint32_t kLimitReached = 0x200008AB;
// NextVersion: the entry has no more version records.
inline constexpr uint32_t kNoMoreVersions = 0x200008B1;
// A malformed catalog record (entry header, entry record, revision table, names, counts).
inline constexpr uint32_t kMalformedRecord = 0x200008B6;
// Not enough free space on the catalog's drive.
inline constexpr uint32_t kCatalogDiskFull = 0x200008BB;
// Too little free space on the archive's drive before a file (a soft stop of the walk).
inline constexpr uint32_t kSpaceBeforeFile = 0x200008EF;
// The archive written in this session reached the session data limit (a soft stop).
inline constexpr uint32_t kSessionDataLimit = 0x200008FF;
// The catalog was written by another machine than the expected one.
inline constexpr uint32_t kMachineMismatch = 0x200008D1;
// A block record belongs to a hidden revision or lies in a chunk beyond the chunk limit.
inline constexpr uint32_t kHiddenBlock = 0x200008E1;
// Entry iteration on a catalog without a catalog header (written before format 0x0200).
inline constexpr uint32_t kNoCatalogHeader = 0x200008E9;
// A folder or full path of a catalog entry does not fit 1024 characters.
inline constexpr uint32_t kCatalogPathTooLong = 0x200008F1;
// No version record tells which revision holds an entry's data.
inline constexpr uint32_t kNoDataRevision = 0x200008F8;
// The catalog's format version is newer than this engine reads.
inline constexpr uint32_t kCatalogTooNew = 0x20001008;
// The file does not start with a catalog's signature.
inline constexpr uint32_t kNotACatalog = 0x20001009;
// The catalog header is wrong: signature, version, variable area or a legacy head.
inline constexpr uint32_t kBadCatalogHeader = 0x2000100A;

// Ciphers, keys and archive blocks.
// A block could not be enciphered: no data, output or key, or the cipher failed.
inline constexpr uint32_t kEncipherFailed = 0x2000089F;
// No key of the list opens a block (deciphered data whose length or MD5 do not match), an
// enciphered block with no key, or a ciphertext length that is not a whole number of cipher blocks.
inline constexpr uint32_t kWrongKey = 0x200008A0;
// No key yields the block's stated length after decompression (also: a decoded block shorter or
// longer than its stated size).
inline constexpr uint32_t kWrongBlockLength = 0x200008A2;
// A hexadecimal DES text could not be deciphered.
inline constexpr uint32_t kHexDecipherFailed = 0x200004BC;
// Data could not be enciphered into a hexadecimal DES text.
inline constexpr uint32_t kHexEncipherFailed = 0x200004BD;

// Archive files, return files, restore lists and package files.
// The chunk number of an archive would pass 0xFFFFFFFF.
inline constexpr uint32_t kTooManyChunks = 0x200008EE;
// A file header of a return file has a wrong signature or an unknown version.
inline constexpr uint32_t kBadReturnFileHeader = 0x20001012;
// A return file's head has a wrong signature or an unknown version.
inline constexpr uint32_t kBadReturnFile = 0x20001011;
// A restore list has a wrong signature or an unknown version, or cannot be stamped.
inline constexpr uint32_t kBadRestoreList = 0x2000100F;
// A package's path cannot be resolved or no temporary file can be made beside it.
inline constexpr uint32_t kPackageNoTemporary = 0x20000F3E;
// A package is malformed or its digest does not match.
inline constexpr uint32_t kBadPackage = 0x20000F42;
// A package's DOS time stamp cannot be converted.
inline constexpr uint32_t kPackageBadTime = 0x20000F43;

}  // namespace bueng::code

// The framing of a server connection.
namespace bueng::code {
// A reply or file header with a wrong magic number.
inline constexpr uint32_t kFrameBadMagic = 0x200007ED;
// A request payload over 5000 bytes, a reply whose length is not the one expected, an error text
// or a file count larger than the framing accepts.
inline constexpr uint32_t kFrameBadLength = 0x200007EE;
// The local file gave fewer bytes than announced while it was sent.
inline constexpr uint32_t kFrameShortFile = 0x200007EF;
inline constexpr uint32_t kFrameEncipherFailed = 0x200007F0;
inline constexpr uint32_t kFrameDecipherFailed = 0x200007F1;
// A frame carries another sequence number than expected.
inline constexpr uint32_t kFrameBadSequence = 0x200007F2;
// A frame's or file header's checksum does not match.
inline constexpr uint32_t kFrameBadChecksum = 0x200007F3;

// Dial-up lines.
// The saved dial parameters of the entry could not be read.
inline constexpr uint32_t kDialNoParams = 0x20000AF0;
// No password is known for the entry.
inline constexpr uint32_t kDialNoPassword = 0x20000AF1;
// The dial-up connections could not be listed.
inline constexpr uint32_t kDialNoList = 0x20000AF4;
// The network projection of a connection could not be read.
inline constexpr uint32_t kDialNoProjection = 0x20000AF5;
// The system has no dial-up service (library or function missing).
inline constexpr uint32_t kDialMissing = 0x20000AF6;
// The line status could not be read.
inline constexpr uint32_t kDialNoStatus = 0x20000AFC;
// The dial-up file could not be written.
inline constexpr uint32_t kDialFileWrite = 0x200004B8;
}  // namespace bueng::code

// The session protocol's records.
namespace bueng::code {
// A redirector reply of another length, request number or digest, or whose host or message is
// not a terminated text, or which names port 0.
inline constexpr uint32_t kRedirectorBadReply = 0x20000AFB;
// A request the server cannot read (a length its type does not have, a bad digest or mark, a text
// without its end, a key value out of range): the server answers with this status and closes.
inline constexpr uint32_t kBadRequest = 0x200007DC;
// Key agreement broke off: the connection was lost during it, or no secret exponent could be
// drawn (the same code is the redirector's notice to wait, carried as event data).
inline constexpr uint32_t kKeyAgreementBroken = 0x20000422;
// A server job's record with another mark or a version not understood: an undiff request the
// server reads, a validate or restore package reply the client reads.
inline constexpr uint32_t kBadJobRecord = 0x200008AC;
}  // namespace bueng::code

// What a server answers, and the server session.
namespace bueng::code {
// The server refused the request; its text says why.
inline constexpr uint32_t kServerRefused = 0x200007F5;
// A session was made while another one lives.
inline constexpr uint32_t kSecondSession = 0x2000041F;
// The operating system's version could not be read.
inline constexpr uint32_t kNoOsVersion = 0x200003F5;
// The host refused the connection.
inline constexpr uint32_t kPermissionRefused = 0x200003F2;
// The redirector's name is too long or the redirector could not be reached.
inline constexpr uint32_t kRedirectorUnreachable = 0x20000AFA;
// The server could not be reached, or the key agreement timed out.
inline constexpr uint32_t kServerUnreachable = 0x20000AF7;
// A request outside the logged-in state (first text: the state).
inline constexpr uint32_t kSessionNotReady = 0x200003F6;
// A login exchange outside the connected state (first text: the state).
inline constexpr uint32_t kSessionNotLoggingIn = 0x200003F7;
}  // namespace bueng::code
