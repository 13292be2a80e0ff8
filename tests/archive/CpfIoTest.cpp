// Package files: unpacking beside the package, plain names only, the digest decides, and every
// failure leaves the target as it was and no temporary file.
#include "archive/CpfIo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/CpfFormat.h"
#include "archive/ImplodeFormat.h"
#include "archive/NewCpfIo.h"
#include "base/ByteCodec.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "platform/PlatformFs.h"
#include "support/ImplodeEncoder.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// One chunk as the package holds it: the length it must expand to and the bytes actually stored,
// which the reader copies as they are when both lengths are equal.
struct Chunk {
  uint16_t expanded;
  Bytes stored;
};

// 2024-05-17 13:45:30 as DOS date and time.
constexpr uint16_t kDosDate = ((2024 - 1980) << 9) | (5 << 5) | 17;
// The seconds field counts two-second steps, so 15 here stands for 30 seconds.
constexpr uint16_t kDosTime = (13 << 11) | (45 << 5) | 15;

// Lays out a package field by field: signature, a zero word, the 16-byte digest, date, time, the
// name's length in bytes and its UTF-16 text, then each chunk's two lengths and bytes, then the
// end mark unless endMark is false. The name length therefore starts at offset 24 (2 + 2 + 16 + 2
// + 2), the byte the odd-length case edits.
Bytes Package(std::u16string_view name, const std::vector<Chunk>& chunks, const Md5Digest& md5,
              uint16_t dosTime = kDosTime, bool endMark = true) {
  Bytes b;
  ByteWriter w(b);
  w.U16(cpffmt::kSignature);
  w.U16(0);
  w.Bytes(md5.data(), md5.size());
  w.U16(kDosDate);
  w.U16(dosTime);
  w.U16(static_cast<uint16_t>(name.size() * 2));
  w.Utf16(name);
  for (const Chunk& c : chunks) {
    w.U16(c.expanded);
    w.U16(static_cast<uint16_t>(c.stored.size()));
    w.Bytes(c.stored);
  }
  if (endMark) {
    w.U16(cpffmt::kEndExpanded);
    w.U16(cpffmt::kEndStored);
  }
  return b;
}

// The content cut into chunks of at most 32 KiB: imploded ones, and every third stored as is.
std::vector<Chunk> Chunks(const Bytes& content) {
  std::vector<Chunk> chunks;
  // For 3 * 0x8000 + 1234 bytes this gives four chunks: 0 and 1 imploded, 2 stored as is, and 3
  // imploded with its last 1234 bytes.
  for (size_t at = 0, i = 0; at < content.size(); at += 0x8000, ++i) {
    const size_t n = std::min<size_t>(0x8000, content.size() - at);
    Bytes part(content.begin() + at, content.begin() + at + n);
    if (i % 3 == 2)
      chunks.push_back({static_cast<uint16_t>(n), part});
    else
      chunks.push_back({static_cast<uint16_t>(n),
                        testing::ImplodeEncoder::Encode(part, implode::kLiteralsCoded, 6)});
  }
  return chunks;
}

// Fixed-seed generator so every run gets the same bytes; every seventh byte is random and the rest
// cycle through 13 letters, giving data that implodes but is not trivial.
Bytes Content(size_t n) {
  Bytes b(n);
  std::mt19937 rng(3);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 7 == 0 ? rng() : 'a' + i % 13);
  return b;
}

class PackageFile : public ::testing::Test {
 protected:
  void SetUp() override { drive_.dir().mkdir("pkg"); }
  // Writes the package into the same folder as the target and unpacks it through the mapped drive
  // path, so the target is created beside up.cpf.
  uint32_t Unpack(const Bytes& package, bool setTime = false, std::u16string* out = nullptr) {
    drive_.dir().write("pkg/up.cpf", std::string(package.begin(), package.end()));
    CallContext ctx;
    return UnpackPackage(ctx, drive_("pkg\\up.cpf").c_str(), setTime, out);
  }
  // Sorted host listing; tests compare it with exactly the target and the package, so any
  // temporary file left behind shows up as an extra name.
  std::vector<std::string> Folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(drive_.host("pkg")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Target() const { return drive_.dir().read("pkg/target.exe"); }

  test::MappedDrive drive_{u'T'};
};

TEST_F(PackageFile, UnpacksBesideItselfAndReplacesTheTarget) {
  drive_.dir().write("pkg/target.exe", "old version");
  const Bytes content = Content(3 * 0x8000 + 1234);
  const Md5Digest md5 = Md5Of(content.data(), content.size());
  std::u16string out;
  ASSERT_EQ(Unpack(Package(u"target.exe", Chunks(content), md5), true, &out), 0u);
  EXPECT_EQ(out, drive_("pkg\\target.exe"));
  EXPECT_EQ(Target(), std::string(content.begin(), content.end()));
  // After unpacking, the target keeps only owner read and write permissions.
  EXPECT_EQ(fs::status(drive_.host("pkg/target.exe")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Folder(), (std::vector<std::string>{"target.exe", "up.cpf"}));
  uint64_t expected = 0;
  ASSERT_TRUE(FileTimeOfDosDateTime(kDosDate, kDosTime, expected));
  const auto written = fs::last_write_time(drive_.host("pkg/target.exe"));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch());
  // The expected value counts 100-nanosecond ticks from 1601; dividing by ten million gives
  // seconds, and 11644473600 seconds separate 1601 from the 1970 epoch the file clock is converted
  // to.
  EXPECT_EQ(static_cast<uint64_t>(seconds.count()), expected / 10000000 - 11644473600ull);
}

TEST_F(PackageFile, EdgeCasesThatAreAccepted) {
  // Only the end mark: an empty file, the MD5 of nothing.
  const Md5Digest empty = Md5Of(nullptr, 0);
  ASSERT_EQ(Unpack(Package(u"target.exe", {}, empty)), 0u);
  EXPECT_EQ(Target(), "");
  // Equal lengths are copied as they are, even when the bytes are a valid imploded stream.
  const Bytes imploded = testing::ImplodeEncoder::Encode(Bytes(100, 'q'), implode::kLiteralsRaw, 4);
  // The stored length equals the declared expanded length, so the bytes must come out unchanged
  // even though they would also explode.
  ASSERT_EQ(Unpack(Package(u"target.exe", {{static_cast<uint16_t>(imploded.size()), imploded}},
                           Md5Of(imploded.data(), imploded.size()))),
            0u);
  EXPECT_EQ(Target(), std::string(imploded.begin(), imploded.end()));
  // A name of 260 bytes (130 characters).
  const std::u16string name130(130, u'n');
  // 260 bytes is the largest name accepted; the failure cases refuse 131 characters (262 bytes).
  EXPECT_EQ(Unpack(Package(name130, {}, empty)), 0u);
}

TEST_F(PackageFile, WrittenPackagesUnpackToTheirContents) {
  // Sizes cover no chunk at all, one byte, exactly one full chunk, and two full chunks plus a
  // five-byte tail.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{0x8000}, size_t{2 * 0x8000 + 5}}) {
    SCOPED_TRACE(n);
    const Bytes content = Content(n);
    MemoryByteSink sink;
    CallContext ctx;
    ASSERT_EQ(WritePackage(ctx, {u"target.exe", kDosDate, kDosTime}, content, sink), 0u);
    // Chunks of up to 32 KiB stored as they are, as the layout has them.
    std::vector<Chunk> stored;
    for (size_t at = 0; at < n; at += 0x8000) {
      const size_t k = std::min<size_t>(0x8000, n - at);
      stored.push_back(
          {static_cast<uint16_t>(k), Bytes(content.begin() + at, content.begin() + at + k)});
    }
    // The writer never implodes: its output must equal a package whose chunks are all stored raw
    // with matching lengths.
    EXPECT_EQ(sink.bytes, Package(u"target.exe", stored, Md5Of(content.data(), content.size())));
    ASSERT_EQ(Unpack(sink.bytes, true), 0u);
    EXPECT_EQ(Target(), std::string(content.begin(), content.end()));
  }
  // Names the reader refuses are never written.
  for (const std::u16string_view name : {u"", u"..", u"a\\b", u"c:d", u"x/y"}) {
    MemoryByteSink sink;
    CallContext ctx;
    EXPECT_EQ(WritePackage(ctx, {name, kDosDate, kDosTime}, {}, sink), code::kInvalidArgument);
    EXPECT_TRUE(sink.bytes.empty());
  }
  const std::u16string name131(131, u'n');
  MemoryByteSink sink;
  CallContext ctx;
  // One character past the 130 the reader takes is refused by the writer too.
  EXPECT_EQ(WritePackage(ctx, {name131, kDosDate, kDosTime}, {}, sink), code::kInvalidArgument);
}

TEST_F(PackageFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
  drive_.dir().write("pkg/target.exe", "old version");
  const Bytes content = Content(5000);
  const Md5Digest md5 = Md5Of(content.data(), content.size());
  const Bytes imploded = testing::ImplodeEncoder::Encode(content, implode::kLiteralsCoded, 5);
  // Starts from the valid one-chunk package and applies a single edit, so each case differs from a
  // good package in one place only.
  auto changed = [&](auto edit) {
    Bytes p = Package(u"target.exe", {{5000, imploded}}, md5);
    edit(p);
    return p;
  };
  Md5Digest wrong = md5;
  wrong[0] ^= 1;
  struct Case {
    const char* name;
    Bytes package;
    uint32_t code;
    // Only the time-stamp case sets the time; hour 24 is checked just when the time is applied, so
    // it is the one case that unpacks fully and must still leave the old target.
    bool setTime = false;
  } cases[] = {
      {"signature", changed([](Bytes& p) { p[0] = 0; }), code::kBadPackage},
      {"head cut short", Bytes(10, 0), code::kBadPackage},
      {"parent folder", Package(u"..\\target.exe", {}, md5), code::kBadPackage},
      {"absolute name", Package(u"C:\\target.exe", {}, md5), code::kBadPackage},
      {"drive-relative name", Package(u"C:target.exe", {}, md5), code::kBadPackage},
      {"sub-folder", Package(u"a/target.exe", {}, md5), code::kBadPackage},
      {"dot-dot", Package(u"..", {}, md5), code::kBadPackage},
      {"empty name", Package(u"", {}, md5), code::kBadPackage},
      {"name of 262 bytes", Package(std::u16string(131, u'n'), {}, md5), code::kBadPackage},
      {"odd name length", changed([](Bytes& p) { p[24] = 19; }), code::kBadPackage},
      {"stored above 0x8000", Package(u"target.exe", {{0x8001, Bytes(0x8001, 'x')}}, md5),
       code::kBadPackage},
      {"expands short of its length", Package(u"target.exe", {{5001, imploded}}, md5),
       code::kBadPackage},
      {"expands beyond its length", Package(u"target.exe", {{4999, imploded}}, md5),
       code::kBadPackage},
      {"malformed imploded data",
       Package(u"target.exe", {{5000, Bytes(imploded.begin(), imploded.end() - 3)}}, md5),
       code::kBadPackage},
      {"chunk cut short", changed([](Bytes& p) { p.resize(p.size() - 10); }), code::kBadPackage},
      {"no end mark", Package(u"target.exe", {{5000, imploded}}, md5, kDosTime, false),
       code::kBadPackage},
      {"digest", Package(u"target.exe", {{5000, imploded}}, wrong), code::kBadPackage},
      {"time stamp", Package(u"target.exe", {{5000, imploded}}, md5, 24 << 11),
       code::kPackageBadTime, true},
  };
  // Each case must fail with its own code, leave the old target text and leave only the two
  // original files in the folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unpack(c.package, c.setTime), c.code);
    EXPECT_EQ(Target(), "old version");
    EXPECT_EQ(Folder(), (std::vector<std::string>{"target.exe", "up.cpf"}));
  }
  // The same package with a valid time is fine.
  EXPECT_EQ(Unpack(Package(u"target.exe", {{5000, imploded}}, md5), true), 0u);
  // Unpacking the unchanged package succeeds, so each earlier failure came from its one edit and
  // not from the base package.
  EXPECT_EQ(Target(), std::string(content.begin(), content.end()));
}

}  // namespace
}  // namespace bueng
