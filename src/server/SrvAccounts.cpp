/*
 * Keeps server accounts as two kinds of store record, a directory of ids and names and one record
 * per account, and checks logins against them. Both kinds are encoded and decoded field by field
 * here. Every change is a read, modify and compare-and-swap write that starts over when another
 * writer got there first. Tokens are stored only as salted SHA-256 hashes; a rotation adds the new
 * token's hash plus an AES-256-GCM sealed copy, which ConfirmToken later folds into the current
 * hash. Failed-login counts live in two in-memory maps guarded by one mutex and are never stored.
 */
#include "server/SrvAccounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "base/ByteCodec.h"
#include "base/EngineCodes.h"
#include "platform/AtomicFile.h"
#include "server/StoreKeys.h"

namespace bueng {

namespace {

constexpr const char kModule[] = "SrvAccounts";

constexpr uint32_t kDirectoryFormat = 1;
constexpr uint32_t kAccountFormat = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = SHA256_DIGEST_LENGTH;
// GCM's 12-byte nonce and 16-byte tag; Seal draws a fresh nonce on every call.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Compare-and-swap attempts before a change gives up (only a storm of writers exhausts them).
constexpr int kSwapAttempts = 64;
// Failure tables are pruned of entries whose time ran out once they grow past this.
constexpr size_t kPruneAbove = 4096;

using Salt = std::array<uint8_t, kSaltBytes>;
using Hash = std::array<uint8_t, kHashBytes>;

// The record of one account. The token itself is never kept: only its salted hash, and during a
// rotation the new token sealed under the server's key.
struct AccountRecord {
  SrvAccount account;
  Salt salt{};
  Hash tokenHash{};
  // pendingHash, nonce, sealed and tag mean something only while account.rotationPending is set;
  // ClearRotation zeroes them all, so a confirmed record keeps no trace of the new token.
  Hash pendingHash{};
  std::array<uint8_t, kNonceBytes> nonce{};
  std::array<uint8_t, kSrvTokenBytes> sealed{};
  std::array<uint8_t, kTagBytes> tag{};
};

struct DirectoryEntry {
  uint32_t machineId;
  std::string name;
};
struct Directory {
  // Ids are handed out from nextId upward, starting at 1; 0 here means every id up to UINT32_MAX
  // has been given, and Add then refuses.
  uint32_t nextId = 1;
  std::vector<DirectoryEntry> entries;
};

// Layout: format, nextId, count, then per entry a 4-byte id, a 1-byte name length and the name
// bytes; DecodeDirectory reads exactly this order.
std::string EncodeDirectory(const Directory& d) {
  ByteWriter w;
  w.U32(kDirectoryFormat);
  w.U32(d.nextId);
  w.U32(static_cast<uint32_t>(d.entries.size()));
  for (const DirectoryEntry& e : d.entries) {
    w.U32(e.machineId);
    w.U8(static_cast<uint8_t>(e.name.size()));
    w.Bytes(e.name.data(), e.name.size());
  }
  return std::string(w.buffer().begin(), w.buffer().end());
}

bool DecodeDirectory(std::string_view bytes, Directory& d) {
  ByteReader r(bytes);
  if (r.U32() != kDirectoryFormat) return false;
  d.nextId = r.U32();
  const uint32_t count = r.U32();
  // Each entry takes at least 5 bytes (id plus length byte), so a larger count cannot be real and
  // is refused before the loop; with 23 bytes left, at most 4 entries pass.
  if (!r.ok() || count > r.remaining() / 5) return false;
  d.entries.clear();
  for (uint32_t i = 0; i < count; ++i) {
    DirectoryEntry e;
    e.machineId = r.U32();
    const auto name = r.Span(r.U8());
    e.name.assign(name.begin(), name.end());
    d.entries.push_back(std::move(e));
  }
  // Bytes left after the last entry make the record invalid, as does any short read that ok()
  // reports.
  return r.ok() && r.remaining() == 0;
}

// Fixed field order that DecodeAccount mirrors; the one-byte name length holds any name of up to
// kSrvMaxAccountName bytes.
std::string EncodeAccount(const AccountRecord& a) {
  ByteWriter w;
  w.U32(kAccountFormat);
  w.U32(a.account.machineId);
  w.U8(static_cast<uint8_t>(a.account.name.size()));
  w.Bytes(a.account.name.data(), a.account.name.size());
  w.U64(a.account.quotaBytes);
  w.U8(a.account.disabled ? 1 : 0);
  w.U8(a.account.rotationPending ? 1 : 0);
  w.Bytes(a.salt);
  w.Bytes(a.tokenHash);
  w.Bytes(a.pendingHash);
  w.Bytes(a.nonce);
  w.Bytes(a.sealed);
  w.Bytes(a.tag);
  return std::string(w.buffer().begin(), w.buffer().end());
}

bool DecodeAccount(std::string_view bytes, AccountRecord& a) {
  ByteReader r(bytes);
  if (r.U32() != kAccountFormat) return false;
  a.account.machineId = r.U32();
  const auto name = r.Span(r.U8());
  a.account.name.assign(name.begin(), name.end());
  a.account.quotaBytes = r.U64();
  a.account.disabled = r.U8() != 0;
  a.account.rotationPending = r.U8() != 0;
  r.Bytes(a.salt.data(), a.salt.size());
  r.Bytes(a.tokenHash.data(), a.tokenHash.size());
  r.Bytes(a.pendingHash.data(), a.pendingHash.size());
  r.Bytes(a.nonce.data(), a.nonce.size());
  r.Bytes(a.sealed.data(), a.sealed.size());
  r.Bytes(a.tag.data(), a.tag.size());
  // The record must be consumed exactly, so a wrong length anywhere fails the whole decode.
  return r.ok() && r.remaining() == 0;
}

// Hashes the salt followed by the token (32 bytes) with SHA-256, then wipes the joined buffer so
// the token does not stay on the stack.
Hash HashToken(const Salt& salt, const SrvToken& token) {
  std::array<uint8_t, kSaltBytes + kSrvTokenBytes> input{};
  std::copy(salt.begin(), salt.end(), input.begin());
  std::copy(token.begin(), token.end(), input.begin() + kSaltBytes);
  Hash h{};
  SHA256(input.data(), input.size(), h.data());
  OPENSSL_cleanse(input.data(), input.size());
  return h;
}

// CRYPTO_memcmp takes the same time wherever the arrays differ, so a login's timing does not show
// how much of a hash matched.
bool SameHash(const Hash& a, const Hash& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Lowercases byte by byte with std::tolower; names are compared only in this folded form, so
// "Host" and "host" collide.
std::string Folded(std::string_view name) {
  std::string s(name);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the sealed copy of a pending token is bound to: the account and the new token's hash, so a
// sealed copy moved to another account or rotation does not open.
std::vector<uint8_t> SealBinding(const AccountRecord& a) {
  ByteWriter w;
  w.U32(a.account.machineId);
  w.Bytes(a.pendingHash);
  return w.buffer();
}

// The binding reads pendingHash, so the caller must set it before sealing, as RotateToken does.
// When RAND_bytes or any EVP step fails, this returns false with the record partly written, and
// ChangeAccount then writes nothing.
bool Seal(const SrvSealKey& key, AccountRecord& a, const SrvToken& token) {
  if (RAND_bytes(a.nonce.data(), static_cast<int>(a.nonce.size())) != 1) return false;
  const std::vector<uint8_t> aad = SealBinding(a);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The first update, with a null output, feeds the binding in as additional data; the token's 16
  // bytes then fill sealed, and the final step adds no bytes in GCM before the tag is taken.
  const bool ok =
      c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), a.nonce.data()) == 1 &&
      EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(c, a.sealed.data(), &n, token.data(), static_cast<int>(token.size())) ==
          1 &&
      EVP_EncryptFinal_ex(c, a.sealed.data() + n, &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagBytes, a.tag.data()) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

bool Unseal(const SrvSealKey& key, const AccountRecord& a, SrvToken& token) {
  const std::vector<uint8_t> aad = SealBinding(a);
  // The tag is copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer while the record is
  // const.
  std::array<uint8_t, kTagBytes> tag = a.tag;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // EVP_DecryptFinal_ex checks the tag, so a wrong seal key, a changed machine id or pendingHash,
  // or altered bytes all end in false here.
  const bool ok =
      c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), a.nonce.data()) == 1 &&
      EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c, token.data(), &n, a.sealed.data(), static_cast<int>(a.sealed.size())) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c, token.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  // A sealed copy that does not open is never half used: a failure wipes the output.
  if (!ok) OPENSSL_cleanse(token.data(), token.size());
  return ok;
}

// Leaves tokenHash alone; ConfirmToken copies the pending hash into it before calling this.
void ClearRotation(AccountRecord& a) {
  a.account.rotationPending = false;
  a.pendingHash.fill(0);
  a.nonce.fill(0);
  a.sealed.fill(0);
  a.tag.fill(0);
}

// A missing directory is no error: it reads as an empty one with nextId 1 and version 0, and the
// first Add hands that 0 to PutRecord as the expected version.
uint32_t ReadDirectory(CallContext& ctx, Store& store, Directory& d, uint64_t& version) {
  std::string bytes;
  const uint32_t rc = store.GetRecord(ctx, AccountDirectoryRecordKey(), bytes, version);
  if (rc == kStoreAbsent) {
    ctx.ClearError();
    d = Directory{};
    version = 0;
    return 0;
  }
  BU_TRY(ctx, rc);
  if (!DecodeDirectory(bytes, d))
    return BU_FAIL_TEXTS(ctx, code::kBadFileFormat, AccountDirectoryRecordKey());
  return 0;
}

// Besides decoding, the id stored inside the record must match the key it was read under;
// otherwise the record is reported as damaged.
uint32_t ReadAccount(CallContext& ctx, Store& store, uint32_t machineId, AccountRecord& a,
                     uint64_t& version) {
  std::string bytes;
  const std::string key = AccountRecordKey(machineId);
  BU_TRY(ctx, store.GetRecord(ctx, key, bytes, version));
  if (!DecodeAccount(bytes, a) || a.account.machineId != machineId)
    return BU_FAIL_TEXTS(ctx, code::kBadFileFormat, key);
  return 0;
}

// Scans the directory linearly, comparing folded names; with no match it fails with kStoreAbsent
// and the name as text.
uint32_t IdOfName(CallContext& ctx, Store& store, std::string_view name, uint32_t& machineId) {
  Directory d;
  uint64_t version = 0;
  BU_TRY(ctx, ReadDirectory(ctx, store, d, version));
  const std::string folded = Folded(name);
  for (const DirectoryEntry& e : d.entries)
    if (Folded(e.name) == folded) {
      machineId = e.machineId;
      return 0;
    }
  return BU_FAIL_TEXTS(ctx, kStoreAbsent, std::string(name));
}

// A change that finds nothing to write answers this (not a failure).
constexpr uint32_t kNothingToWrite = 1;

// Applies `change` to the account's record by compare-and-swap, reading it anew after a lost
// race. `change` answers 0 to write, kNothingToWrite, or the code of a failure it recorded.
template <typename Change>
uint32_t ChangeAccount(CallContext& ctx, Store& store, uint32_t machineId, Change change) {
  // Each attempt starts from a fresh read, so change may run several times and must work from the
  // record alone. Any error other than a version mismatch ends the loop at once, and 64 lost races
  // end it with kStoreVersionMismatch.
  for (int attempt = 0; attempt < kSwapAttempts; ++attempt) {
    AccountRecord a;
    uint64_t version = 0;
    BU_TRY(ctx, ReadAccount(ctx, store, machineId, a, version));
    const uint32_t changed = change(a);
    if (changed == kNothingToWrite) return 0;
    if (changed != 0) return BU_TRACE(ctx);
    uint64_t written = 0;
    const uint32_t rc =
        store.PutRecord(ctx, AccountRecordKey(machineId), EncodeAccount(a), version, written);
    if (rc == 0) return 0;
    if (rc != kStoreVersionMismatch) return BU_TRACE(ctx);
    ctx.ClearError();
  }
  return BU_FAIL_TEXTS(ctx, kStoreVersionMismatch, AccountRecordKey(machineId));
}

}  // namespace

SrvAccounts::SrvAccounts(Store& store, const SrvSealKey& sealKey, const StoreClock& clock,
                         SrvLoginLimits limits)
    : store_(store), sealKey_(sealKey), clock_(clock), limits_(limits) {}

SrvAccounts::~SrvAccounts() {
  // Wipes this object's own copy of the seal key; the caller's array is untouched.
  OPENSSL_cleanse(sealKey_.data(), sealKey_.size());
}

// The key file must hold exactly kSrvSealKeyBytes. A read answering 2 leads to a fresh random key
// written owner-only; any other read failure is returned with the path.
uint32_t SrvAccounts::LoadOrCreateSealKey(CallContext& ctx, const std::string& hostPath,
                                          SrvSealKey& key) {
  std::string bytes;
  uint32_t rc = platform::ReadWholeFile(hostPath, kSrvSealKeyBytes, bytes);
  if (rc == 0) {
    if (bytes.size() != key.size()) return BU_FAIL_TEXTS(ctx, code::kBadFileFormat, hostPath);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return 0;
  }
  if (rc != 2) return BU_FAIL_TEXTS(ctx, rc, hostPath);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return BU_FAIL(ctx, code::kKeyAgreementBroken);
  rc = platform::ReplaceFileAtomically(
      hostPath, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
      platform::ReplaceMode::kOwnerOnly);
  if (rc != 0) return BU_FAIL_TEXTS(ctx, rc, hostPath);
  return 0;
}

bool SrvAccounts::IsAccountName(std::string_view name) {
  if (name.empty() || name.size() > kSrvMaxAccountName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '@' ||
           c == '-';
  });
}

uint32_t SrvAccounts::Add(CallContext& ctx, std::string_view name, uint64_t quotaBytes,
                          SrvAccount& account, SrvToken& token) {
  if (!IsAccountName(name)) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, std::string(name));
  // Take the id and the name in one change of the directory: of two administrators adding at
  // once, one wins and the other reads the directory anew.
  uint32_t machineId = 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kSwapAttempts)
      return BU_FAIL_TEXTS(ctx, kStoreVersionMismatch, AccountDirectoryRecordKey());
    Directory d;
    uint64_t version = 0;
    BU_TRY(ctx, ReadDirectory(ctx, store_, d, version));
    const std::string folded = Folded(name);
    for (const DirectoryEntry& e : d.entries)
      if (Folded(e.name) == folded) return BU_FAIL_TEXTS(ctx, kStoreExists, std::string(name));
    if (d.nextId == 0) return BU_FAIL(ctx, code::kInvalidArgument);  // every id is given
    machineId = d.nextId;
    // The id just taken is stored as the name's id, and the one after it becomes nextId: nextId 7
    // gives id 7 and stores 8. Giving out UINT32_MAX leaves 0, and the next Add fails at the check
    // above.
    d.nextId = machineId == UINT32_MAX ? 0 : machineId + 1;
    d.entries.push_back({machineId, std::string(name)});
    uint64_t written = 0;
    const uint32_t rc =
        store_.PutRecord(ctx, AccountDirectoryRecordKey(), EncodeDirectory(d), version, written);
    if (rc == 0) break;
    if (rc != kStoreVersionMismatch) return BU_TRACE(ctx);
    ctx.ClearError();
  }

  // The account record is written only after the directory write has succeeded, and the token and
  // salt are drawn only now. If this part fails, the id stays in the directory without an account,
  // which List passes over.
  AccountRecord a;
  a.account.machineId = machineId;
  a.account.name = std::string(name);
  a.account.quotaBytes = quotaBytes;
  if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1 ||
      RAND_bytes(a.salt.data(), static_cast<int>(a.salt.size())) != 1)
    return BU_FAIL(ctx, code::kKeyAgreementBroken);
  a.tokenHash = HashToken(a.salt, token);
  uint64_t written = 0;
  // Expected version 0, the same value ReadDirectory gives for a record not stored yet.
  BU_TRY(ctx, store_.PutRecord(ctx, AccountRecordKey(machineId), EncodeAccount(a), 0, written));
  account = a.account;
  return 0;
}

uint32_t SrvAccounts::List(CallContext& ctx, std::vector<SrvAccount>& accounts) {
  Directory d;
  uint64_t version = 0;
  BU_TRY(ctx, ReadDirectory(ctx, store_, d, version));
  accounts.clear();
  for (const DirectoryEntry& e : d.entries) {
    SrvAccount a;
    const uint32_t rc = Get(ctx, e.machineId, a);
    // An id taken by an Add that died before it wrote its account is passed over.
    if (rc == kStoreAbsent) {
      ctx.ClearError();
      continue;
    }
    BU_TRY(ctx, rc);
    accounts.push_back(std::move(a));
  }
  // Sorting by machine id gives the promised order whatever order the directory entries are in.
  std::sort(accounts.begin(), accounts.end(),
            [](const SrvAccount& x, const SrvAccount& y) { return x.machineId < y.machineId; });
  return 0;
}

// Two reads, the directory for the id and then the account; a name whose account record is missing
// fails with the second read's code.
uint32_t SrvAccounts::Find(CallContext& ctx, std::string_view name, SrvAccount& account) {
  uint32_t machineId = 0;
  BU_TRY(ctx, IdOfName(ctx, store_, name, machineId));
  BU_TRY(ctx, Get(ctx, machineId, account));
  return 0;
}

uint32_t SrvAccounts::Get(CallContext& ctx, uint32_t machineId, SrvAccount& account) {
  AccountRecord a;
  uint64_t version = 0;
  BU_TRY(ctx, ReadAccount(ctx, store_, machineId, a, version));
  account = a.account;
  return 0;
}

uint32_t SrvAccounts::SetDisabled(CallContext& ctx, std::string_view name, bool disabled) {
  uint32_t machineId = 0;
  BU_TRY(ctx, IdOfName(ctx, store_, name, machineId));
  // The change always writes, even when the flag already has that value.
  BU_TRY(ctx, ChangeAccount(ctx, store_, machineId, [&](AccountRecord& a) -> uint32_t {
           a.account.disabled = disabled;
           return 0;
         }));
  return 0;
}

uint32_t SrvAccounts::SetQuota(CallContext& ctx, std::string_view name, uint64_t quotaBytes) {
  uint32_t machineId = 0;
  BU_TRY(ctx, IdOfName(ctx, store_, name, machineId));
  BU_TRY(ctx, ChangeAccount(ctx, store_, machineId, [&](AccountRecord& a) -> uint32_t {
           a.account.quotaBytes = quotaBytes;
           return 0;
         }));
  return 0;
}

// The token is drawn once, before the swap loop, so a retry after a lost race hashes and seals the
// same token under a new nonce. tokenHash is kept, so both tokens log in until ConfirmToken; a
// rotation already pending is overwritten.
uint32_t SrvAccounts::RotateToken(CallContext& ctx, std::string_view name, SrvToken& newToken) {
  uint32_t machineId = 0;
  BU_TRY(ctx, IdOfName(ctx, store_, name, machineId));
  if (RAND_bytes(newToken.data(), static_cast<int>(newToken.size())) != 1)
    return BU_FAIL(ctx, code::kKeyAgreementBroken);
  BU_TRY(ctx, ChangeAccount(ctx, store_, machineId, [&](AccountRecord& a) -> uint32_t {
           a.account.rotationPending = true;
           a.pendingHash = HashToken(a.salt, newToken);
           if (!Seal(sealKey_, a, newToken)) return BU_FAIL(ctx, code::kKeyAgreementBroken);
           return 0;
         }));
  return 0;
}

// An entry whose last failure lies refusalMs or more in the past is erased and refuses nothing.
// Otherwise the key is refused once count reaches limits_.failures: with the defaults, a fifth
// failure at 1000 ms refuses until 61000 ms.
bool SrvAccounts::Refused(std::map<std::string, Failures>& table, const std::string& key,
                          uint64_t now) {
  const auto it = table.find(key);
  if (it == table.end()) return false;
  if (now - it->second.lastMs >= limits_.refusalMs) {
    table.erase(it);
    return false;
  }
  return it->second.count >= limits_.failures;
}

void SrvAccounts::CountFailure(std::map<std::string, Failures>& table, const std::string& key,
                               uint64_t now) {
  // Pruning runs only past kPruneAbove entries and drops expired ones before the new key is added.
  if (table.size() > kPruneAbove)
    std::erase_if(table, [&](const auto& e) { return now - e.second.lastMs >= limits_.refusalMs; });
  Failures& f = table[key];
  // Failures add up only while each comes within refusalMs of the one before; a longer gap
  // restarts the count at 1.
  if (now - f.lastMs >= limits_.refusalMs) f.count = 0;
  ++f.count;
  f.lastMs = now;
}

uint32_t SrvAccounts::CheckLogin(CallContext& ctx, uint32_t machineId, const SrvToken& token,
                                 std::string_view address, SrvLoginResult& result) {
  // The time is read once and serves the refusal check, the counting and the window alike.
  const std::string idKey = std::to_string(machineId);
  const std::string addressKey(address);
  const uint64_t now = clock_.NowMs();
  {
    std::lock_guard<std::mutex> lock(failuresMutex_);
    // Refusals are checked before the store is read, so a refused login reads no record and is not
    // counted again.
    if (Refused(accountFailures_, idKey, now) || Refused(addressFailures_, addressKey, now))
      return BU_FAIL_TEXTS(ctx, kSrvLoginRefused, "too many failed logins; try again later");
  }
  auto fail = [&](const char* why) {
    std::lock_guard<std::mutex> lock(failuresMutex_);
    CountFailure(accountFailures_, idKey, now);
    CountFailure(addressFailures_, addressKey, now);
    return BU_FAIL_TEXTS(ctx, kSrvLoginRefused, why);
  };

  AccountRecord a;
  uint64_t version = 0;
  // Add never gives machine id 0, so it is treated as unknown without a read.
  const uint32_t rc =
      machineId == 0 ? kStoreAbsent : ReadAccount(ctx, store_, machineId, a, version);
  // An unknown id and a wrong token give the same text, and both count against the id and the
  // address.
  if (rc == kStoreAbsent) return fail("unknown machine id or wrong access token");
  if (rc != 0) return BU_TRACE(ctx);
  const Hash presented = HashToken(a.salt, token);
  const bool current = SameHash(presented, a.tokenHash);
  // The pending hash is tried only during a rotation; at other times ClearRotation has left it
  // zeroed.
  const bool pending = a.account.rotationPending && SameHash(presented, a.pendingHash);
  if (!current && !pending) return fail("unknown machine id or wrong access token");
  // A disabled account is reported only after its token has proved right; this neither counts a
  // failure nor clears earlier ones.
  if (a.account.disabled) return BU_FAIL_TEXTS(ctx, kSrvAccountDisabled, "the account is disabled");
  {
    std::lock_guard<std::mutex> lock(failuresMutex_);
    // A successful login clears both counters for this id and address.
    accountFailures_.erase(idKey);
    addressFailures_.erase(addressKey);
  }
  result.account = a.account;
  result.withPendingToken = pending;
  return 0;
}

uint32_t SrvAccounts::PendingToken(CallContext& ctx, uint32_t machineId, bool& pending,
                                   SrvToken& token) {
  AccountRecord a;
  uint64_t version = 0;
  BU_TRY(ctx, ReadAccount(ctx, store_, machineId, a, version));
  pending = a.account.rotationPending;
  if (!pending) return 0;
  // A sealed copy that will not open is reported as a damaged account record, and pending is set
  // back to false.
  if (!Unseal(sealKey_, a, token)) {
    pending = false;
    return BU_FAIL_TEXTS(ctx, code::kBadFileFormat, AccountRecordKey(machineId));
  }
  return 0;
}

uint32_t SrvAccounts::ConfirmToken(CallContext& ctx, uint32_t machineId, const SrvToken& token) {
  // The pending token moves its hash into tokenHash and ends the rotation. The current token with
  // no rotation waiting writes nothing. Anything else, the old token during a rotation among them,
  // fails inside the change, and nothing is written.
  BU_TRY(ctx, ChangeAccount(ctx, store_, machineId, [&](AccountRecord& a) -> uint32_t {
           const Hash presented = HashToken(a.salt, token);
           if (a.account.rotationPending && SameHash(presented, a.pendingHash)) {
             a.tokenHash = a.pendingHash;
             ClearRotation(a);
             return 0;
           }
           if (!a.account.rotationPending && SameHash(presented, a.tokenHash))
             return kNothingToWrite;  // confirmed before
           return BU_FAIL_TEXTS(ctx, kSrvLoginRefused, "not the account's new access token");
         }));
  return 0;
}

}  // namespace bueng
