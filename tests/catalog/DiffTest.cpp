// The catalog difference: computed, written, read and applied, byte for byte; the scan's limits;
// the output never left half-written; hostile difference files refused with their codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "catalog/ComputeDiff.h"
#include "catalog/DifFormat.h"
#include "catalog/DifIo.h"
#include "catalog/NewDifIo.h"
#include "platform/Faults.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic for a given seed: Random(100, 1) always gives the same bytes, which later tests
// rely on to build equal or shifted content.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(gen());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Does no bounds check; the caller keeps from + n within b.
Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

// A comparable form of one difference record. Records() stores 0 as an insert's offset, so
// equality ignores whatever the file holds there.
struct Rec {
  bool insert;
  uint32_t offset;  // copy only
  uint32_t length;
  bool operator==(const Rec&) const = default;
};

// Lets gtest print a mismatch as copy(offset,length) or insert(length).
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << (r.insert ? "insert(" : "copy(") << r.offset << "," << r.length << ")";
}

Rec Copy(uint32_t offset, uint32_t length) {
  return {false, offset, length};
}
Rec Insert(uint32_t length) {
  return {true, 0, length};
}

class DiffTest : public ::testing::Test {
 protected:
  std::string HostBytes(const std::string& name) {
    const std::string s = drive_.dir().read(name);
    return s;
  }
  void Put(const std::string& name, const Bytes& b) {
    drive_.dir().write(name, std::string(b.begin(), b.end()));
  }
  Bytes Get(const std::string& name) {
    const std::string s = drive_.dir().read(name);
    return Bytes(s.begin(), s.end());
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(drive_.host(name)); }
  // Counts every entry in the drive's folder, so a stray temporary file left next to the output
  // makes the count too large.
  size_t FileCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(drive_.dir().path()))
      ++n;
    return n;
  }

  // Diff old -> new through the files "old", "new" and "out.DIF".
  uint32_t Diff(const Bytes& oldB, const Bytes& newB, const DiffTuning& tuning = {}) {
    // Each call rewrites both inputs and uses a fresh CallContext, so no code or state carries
    // over from an earlier diff in the same test.
    Put("old", oldB);
    Put("new", newB);
    DiffArgs a;
    a.oldPath = oldPath_;
    a.newPath = newPath_;
    a.outPath = outPath_;
    CallContext ctx;
    return ComputeDiff(ctx, a, tuning);
  }
  // Reads until Next fails, then expects kCatalogEnd, which separates a clean end of the record
  // list from a read error.
  std::vector<Rec> Records(const std::string& name = "out.DIF") {
    DifIo d;
    CallContext ctx;
    EXPECT_EQ(d.Open(ctx, drive_(name)), 0u);
    std::vector<Rec> out;
    while (d.Next(ctx) == 0)
      out.push_back({d.Record() == DifRecord::kInsert,
                     d.Record() == DifRecord::kInsert ? 0 : d.RecordOffset(), d.RecordLength()});
    EXPECT_EQ(ctx.GetCode(), code::kCatalogEnd);
    d.Close();
    return out;
  }
  // Applies out.DIF to "old" into "rebuilt" and returns it.
  Bytes Apply() {
    CallContext ctx;
    EXPECT_EQ(ApplyDiff(ctx, outPath_, oldPath_, drive_("rebuilt")), 0u)
        << std::hex << ctx.GetCode();
    return Get("rebuilt");
  }

  // Declared before the paths because members are initialised in declaration order, and each path
  // is built by calling drive_.
  test::MappedDrive drive_{u'T'};
  std::u16string oldPath_ = drive_("old");
  std::u16string newPath_ = drive_("new");
  std::u16string outPath_ = drive_("out.DIF");
};

// The step stays 2 up to 800001 bytes and is 4 from 800002. At the largest accepted input it
// reaches 512.
TEST_F(DiffTest, IndexStepGrowsWithTheOldLength) {
  EXPECT_EQ(DiffIndexStep(0), 2u);
  EXPECT_EQ(DiffIndexStep(800000), 2u);
  EXPECT_EQ(DiffIndexStep(800001), 2u);  // 400000 by integer division
  EXPECT_EQ(DiffIndexStep(800002), 4u);
  EXPECT_EQ(DiffIndexStep(diffmt::kMaxFileBytes), 512u);
}

// Old length 200 gives D = 2, W = 16.
TEST_F(DiffTest, InstructionsAndRoundTrip) {
  const Bytes a = Random(200, 1);
  const Bytes x = Random(40, 2);
  const Bytes big = Random(300000, 3);
  Bytes bigChanged = big;
  for (size_t i = 150000; i < 150100; ++i) bigChanged[i] ^= 0x5A;
  // The first 64 bytes of a, twice over, so every window in them occurs at two old offsets, 0 and
  // 64.
  const Bytes twice = Cat({Slice(a, 0, 64), Slice(a, 0, 64)});
  struct Case {
    const char* name;
    Bytes oldB, newB;
    std::vector<Rec> expected;  // empty with `any`: only the round trip is checked
    bool any = false;
  };
  // With W = 16, "shorter than a window" gives a 15-byte new file that can never match, so it is
  // one insert; an empty new file gives no records at all.
  const Case cases[] = {
      {"identical", a, a, {Copy(0, 200)}},
      {"shorter than a window", a, Slice(a, 10, 15), {Insert(15)}},
      {"empty new file", a, {}, {}},
      {"empty old file", {}, a, {Insert(200)}},
      {"change in the middle",
       a,
       Cat({Slice(a, 0, 100), x, Slice(a, 100, 100)}),
       {Copy(0, 100), Insert(40), Copy(100, 100)}},
      // A copy that ends exactly one window before the end: the window after it is not hashed,
      // the bytes there are no match, and they become the tail insert.
      {"copy ends a window before the end",
       a,
       Cat({Slice(a, 0, 100), Slice(x, 0, 16)}),
       {Copy(0, 100), Insert(16)}},
      // ... and when those bytes do equal the last match's window, they are one more copy.
      {"last window repeats the match",
       a,
       Cat({Slice(a, 0, 100), Slice(a, 0, 16)}),
       {Copy(0, 100), Copy(0, 16)}},
      {"copy runs to the end", a, Cat({x, Slice(a, 0, 200)}), {Insert(40), Copy(0, 200)}},
      {"repeated old window keeps its first offset", twice, Slice(a, 0, 40), {Copy(0, 40)}},
      {"large file, 100 bytes changed", big, bigChanged, {}, true},
      {"unrelated and reordered", a, Cat({Slice(a, 150, 50), x, Slice(a, 0, 150)}), {}, true},
  };
  // Cases marked `any` skip the record comparison; every case, including those, must rebuild the
  // new file exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Diff(c.oldB, c.newB), 0u);
    if (!c.any) {
      EXPECT_EQ(Records(), c.expected);
    }
    EXPECT_EQ(Apply(), c.newB);
  }
  // The middle change of the large file: copy, insert of the changed bytes, copy.
  ASSERT_EQ(Diff(big, bigChanged), 0u);
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_FALSE(recs[0].insert);
  EXPECT_TRUE(recs[1].insert);
  // The changed bytes replace the same number of old bytes, so the old offset after the first copy
  // plus the inserted length is where the second copy resumes.
  EXPECT_EQ(recs[0].offset + recs[0].length + recs[1].length, recs[2].offset);
  // For 300000 bytes the step is 2, so the bound is 100 + 2 * 16 = 132: the changed bytes plus at
  // most one window on each side.
  EXPECT_LE(recs[1].length, 100u + 2 * 8 * DiffIndexStep(big.size()));
}

// The rolling-hash filter and the early stop change the speed, never the bytes of the result.
TEST_F(DiffTest, ShortcutsGiveTheSameFile) {
  std::mt19937 gen(7);
  const Bytes base = Random(1 << 20, 8);
  for (int round = 0; round < 4; ++round) {
    Bytes changed = base;
    for (int edit = 0; edit < 40; ++edit) {
      // Stays 64 bytes short of the end, so an erase of up to 63 bytes stays in range.
      const size_t at = gen() % (changed.size() - 64);
      const int kind = gen() % 3;
      if (kind == 0) changed[at] ^= 1;
      if (kind == 1) changed.erase(changed.begin() + at, changed.begin() + at + gen() % 64);
      // Copies base[k..1000) for a random k in 0..999, which is 1 to 1000 bytes.
      if (kind == 2)
        changed.insert(changed.begin() + at, base.begin() + gen() % 1000, base.begin() + 1000);
    }
    // Repeated content makes many windows share hashes.
    if (round == 3) changed = Cat({Slice(base, 0, 5000), Slice(base, 0, 5000), changed});
    SCOPED_TRACE(round);
    ASSERT_EQ(Diff(base, changed), 0u);
    const Bytes fast = Get("out.DIF");
    // Both tuning flags off; the output file must match the first run byte for byte.
    ASSERT_EQ(Diff(base, changed, DiffTuning{false, false}), 0u);
    EXPECT_EQ(Get("out.DIF"), fast);
    EXPECT_EQ(Apply(), changed);
  }
}

TEST_F(DiffTest, LiteralLimitAbandonsAndDeletesTheOutput) {
  // Old file empty: nothing matches, the whole new file is literal.
  ASSERT_EQ(Diff({}, Random(diffmt::kMaxLiteralBytes, 4)), 0u);
  EXPECT_EQ(Records(), std::vector<Rec>{Insert(diffmt::kMaxLiteralBytes)});
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early);
    // A stale output from before: a refused run must remove it, not leave it in place.
    Put("out.DIF", {1, 2, 3});  // an earlier run's file
    EXPECT_EQ(Diff({}, Random(diffmt::kMaxLiteralBytes + 1, 4), DiffTuning{true, early}),
              code::kTimeOver);
    EXPECT_FALSE(Exists("out.DIF"));
    EXPECT_EQ(FileCount(), 2u);  // old, new: no temporary file either
  }
  // Two unrelated files of 2 MiB stop long before the scan's end.
  const auto t0 = std::chrono::steady_clock::now();
  // Nothing in the two files matches, so the literal limit is reached long before the whole 2 MiB
  // is scanned, and the test bounds the time this takes.
  EXPECT_EQ(Diff(Random(2 << 20, 5), Random(2 << 20, 6)), code::kTimeOver);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(DiffTest, TimeLimitAbandons) {
  // A zero time budget, so the diff stops with kTimeOver even on 64 KiB inputs.
  DiffTuning t{false, false, std::chrono::nanoseconds(0)};
  EXPECT_EQ(Diff(Random(64 << 10, 1), Random(64 << 10, 2), t), code::kTimeOver);
  EXPECT_FALSE(Exists("out.DIF"));
}

TEST_F(DiffTest, InputsAreChecked) {
  CallContext ctx;
  Put("old", Random(100, 1));
  Put("new", Random(100, 2));
  DiffArgs a;
  a.oldPath = oldPath_;
  a.newPath = newPath_;
  a.outPath = outPath_;
  // Skipping more bytes than the 100-byte file holds is refused, while skipping exactly 100 is
  // allowed.
  a.newSkip = 101;
  EXPECT_EQ(ComputeDiff(ctx, a), code::kInvalidArgument);
  a.newSkip = 100;  // all of it skipped: an empty new file
  ASSERT_EQ(ComputeDiff(ctx, a), 0u);
  EXPECT_TRUE(Records().empty());
  // Leading bytes skipped on both sides.
  Put("new", Cat({Random(7, 3), Random(100, 1)}));
  a.newSkip = 7;
  a.oldSkip = 0;
  ASSERT_EQ(ComputeDiff(ctx, a), 0u);
  EXPECT_EQ(Records(), std::vector<Rec>{Copy(0, 100)});

  // An input above 100 MiB (sparse, never read).
  std::filesystem::resize_file(drive_.host("new"), diffmt::kMaxFileBytes + 1);
  a.newSkip = 0;
  EXPECT_EQ(ComputeDiff(ctx, a), code::kLimitReached);
  EXPECT_FALSE(Exists("out.DIF"));
  const std::u16string missing = drive_("missing");
  a.newPath = missing;
  EXPECT_EQ(ComputeDiff(ctx, a), code::kNotFound);
}

TEST_F(DiffTest, NamesAreRecordedAndChecked) {
  Put("0000000000000001.VDB", Random(100, 1));
  Put("0000000000000002.VDB", Random(100, 1));
  DiffArgs a;
  const std::u16string oldPath = drive_("0000000000000001.VDB");
  const std::u16string newPath = drive_("0000000000000002.VDB");
  a.oldPath = oldPath;
  a.newPath = newPath;
  a.outPath = outPath_;
  CallContext ctx;
  ASSERT_EQ(ComputeDiff(ctx, a), 0u);
  std::u16string oldName, newName;
  // ApplyDiff also returns the two names stored in the difference through the last two arguments.
  ASSERT_EQ(ApplyDiff(ctx, outPath_, a.oldPath, drive_("rebuilt"), &oldName, &newName), 0u);
  EXPECT_EQ(oldName, u"0000000000000001.VDB");
  EXPECT_EQ(newName, u"0000000000000002.VDB");

  NewDifIo w;
  const std::u16string name30(30, u'a');
  // The last name is 16 code units but 31 bytes in UTF-8 (15 * 2 + 1), so the limit is on encoded
  // bytes, and 31 bytes is one too many. The 30-unit ASCII name is accepted.
  for (const std::u16string& bad :
       {std::u16string(31, u'a'), std::u16string(), std::u16string(u".."), std::u16string(u"a\\b"),
        std::u16string(u"a/b"), std::u16string(15, u'\u00e9') + u"x"}) {
    EXPECT_EQ(w.Create(ctx, outPath_, bad, u"n", true), code::kInvalidArgument);
    EXPECT_EQ(w.Create(ctx, outPath_, u"o", bad, true), code::kInvalidArgument);
  }
  ASSERT_EQ(w.Create(ctx, outPath_, name30, u"\u00e9", true), 0u);
  // While a writer is open a second Create is refused, and so is a second Close after the first
  // one.
  EXPECT_EQ(w.Create(ctx, outPath_, u"o", u"n", true), code::kWrongState);
  ASSERT_EQ(w.Close(ctx), 0u);
  EXPECT_EQ(w.Close(ctx), code::kWrongState);
  // With the last argument false, an output file that already exists is refused.
  EXPECT_EQ(w.Create(ctx, outPath_, u"o", u"n", false), code::kFileExists);
  DifIo r;
  ASSERT_EQ(r.Open(ctx, outPath_), 0u);
  EXPECT_EQ(r.OldName(), name30);
  EXPECT_EQ(r.NewName(), u"\u00e9");
  // A difference with no records ends on the first Next.
  EXPECT_EQ(r.Next(ctx), code::kCatalogEnd);
}

// A failed write, flush or rename leaves no difference file, and no temporary file, behind.
TEST_F(DiffTest, FailuresLeaveNoOutput) {
  // Clears the fault state when the test leaves, even when an assertion ends it early.
  platform::faults::ScopedReset reset;
  const Bytes a = Random(300000, 1);
  // The new file is old with 1000 foreign bytes inserted at 100000, so its difference has copies
  // and an insert to write.
  const Bytes b = Cat({Slice(a, 0, 100000), Random(1000, 2), Slice(a, 100000, 200000)});
  for (const auto op :
       {platform::faults::Op::Write, platform::faults::Op::Sync, platform::faults::Op::Rename}) {
    // Fails the first or the second call of the operation, so that each of them can fail on its
    // own.
    for (uint32_t n : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(op) << " #" << n);
      Put("old", a);
      Put("new", b);
      Put("out.DIF", {9});
      platform::faults::Arm(op, n, ENOSPC);
      DiffArgs args;
      args.oldPath = oldPath_;
      args.newPath = newPath_;
      args.outPath = outPath_;
      CallContext ctx;
      const uint32_t rc = ComputeDiff(ctx, args);
      // Reset before the checks, so that the checks' own file calls are not failed.
      platform::faults::Reset();
      if (rc == 0) continue;  // the n-th call came after the last one
      EXPECT_FALSE(Exists("out.DIF"));
      EXPECT_EQ(FileCount(), 2u);
    }
  }
  // Applying: a failed write leaves the target as it was.
  Put("old", a);
  ASSERT_EQ(Diff(a, b), 0u);
  Put("rebuilt", {7});
  platform::faults::Arm(platform::faults::Op::Write, 1, ENOSPC);
  CallContext ctx;
  EXPECT_EQ(ApplyDiff(ctx, outPath_, oldPath_, drive_("rebuilt")), code::kWriteFailed);
  platform::faults::Reset();
  EXPECT_EQ(Get("rebuilt"), Bytes{7});
  // old, new, out.DIF and rebuilt: the failed apply left no temporary file.
  EXPECT_EQ(FileCount(), 4u);
}

// Difference images built by hand, sealed, then read and applied against a 1000-byte old file.
class HostileDiff : public DiffTest {
 protected:
  // Layout: head, version, a 64-byte name block (new name at 0..30, old name at 31..61, both cut
  // to 31 bytes), the records, then signature, version, trailerWord, a zero word and a 16-byte MD5
  // over all the bytes before it. The header therefore takes 68 bytes.
  static Bytes Image(const std::string& oldName, const std::string& newName,
                     const std::function<void(ByteWriter&)>& records, uint16_t head = 0xADFE,
                     uint32_t trailerWord = 0) {
    ByteWriter w;
    w.U16(head);
    w.U16(diffmt::kVersion);
    uint8_t names[64] = {};
    std::memcpy(names, newName.data(), std::min<size_t>(newName.size(), 31));
    std::memcpy(names + 31, oldName.data(), std::min<size_t>(oldName.size(), 31));
    w.Bytes(names, 64);
    records(w);
    w.U16(diffmt::kSignature);
    w.U16(diffmt::kVersion);
    w.U32(trailerWord);
    w.U32(0);
    w.Zeros(16);
    Bytes b = w.buffer();
    const Md5Digest d = Md5Of(b.data(), b.size() - 16);
    std::memcpy(b.data() + b.size() - 16, d.data(), 16);
    return b;
  }
  // Every record header is 12 bytes: signature, record version, offset, length.
  static void Rec(ByteWriter& w, uint32_t offset, uint32_t length, uint16_t sig = 0xDEDA) {
    w.U16(sig);
    w.U16(diffmt::kRecordVersion);
    w.U32(offset);
    w.U32(length);
  }
  // The code of the first failing step of applying the image in memory (0: applied).
  static uint32_t ApplyImage(const Bytes& image, Bytes* result = nullptr) {
    // The same bytes as Random(1000, 9), which the test body rebuilds for its own source.
    static const Bytes old = Random(1000, 9);
    MemoryByteSource src(old);
    MemoryByteSink sink;
    DifIo d;
    CallContext ctx;
    if (d.OpenImage(ctx, image, true) != 0) return ctx.GetCode();
    uint32_t rc;
    while ((rc = d.Next(ctx)) == 0) {
      rc = d.Record() == DifRecord::kInsert ? d.CopyInsert(ctx, sink)
                                            : d.CopyFromOld(ctx, src, sink);
      if (rc) return rc;
    }
    if (result) *result = sink.bytes;
    // Reaching the end of the records counts as success; any other code from Next is returned as
    // it is.
    return rc == code::kCatalogEnd ? 0 : rc;
  }
};

TEST_F(HostileDiff, RefusedWithTheirCodes) {
  const auto none = [](ByteWriter&) {};
  const std::string n31(31, 'a');
  struct Case {
    const char* name;
    Bytes image;
    uint32_t code;
  };
  const Case cases[] = {
      {"good",
       Image("o", "n",
             [](ByteWriter& w) {
               // A copy of the whole old file, then a record with offset 0xFFFFFFFF followed by
               // its 2 literal bytes; applied, this gives 1002 bytes.
               Rec(w, 0, 1000);
               Rec(w, 0xFFFFFFFF, 2);
               w.U16(0x4241);
             }),
       0},
      {"wrong head", Image("o", "n", none, 0xADFF), code::kWrongState},
      {"wrong trailer", Image("o", "n", none, 0xADFE, 1), code::kWrongState},
      {"empty old name", Image("", "n", none), code::kWrongState},
      {"empty new name", Image("o", "", none), code::kWrongState},
      {"name fills its field", Image(n31, "n", none), code::kWrongState},
      {"name ..", Image("..", "n", none), code::kWrongState},
      {"name with a slash", Image("o", "a/b", none), code::kWrongState},
      {"name not UTF-8", Image("o", "\xC3(", none), code::kWrongState},
      {"record signature", Image("o", "n", [](ByteWriter& w) { Rec(w, 0, 1, 0xDEDB); }),
       code::kWrongState},
      {"record cut by the trailer", Image("o", "n", [](ByteWriter& w) { w.Zeros(11); }),
       code::kWrongState},
      {"insert past the trailer", Image("o", "n", [](ByteWriter& w) { Rec(w, 0xFFFFFFFF, 1); }),
       code::kWrongState},
      {"copy past the old end", Image("o", "n", [](ByteWriter& w) { Rec(w, 999, 2); }),
       code::kWrongState},
      {"copy range wraps 32 bits",
       Image("o", "n", [](ByteWriter& w) { Rec(w, 0xFFFFFF00, 0x200); }), code::kWrongState},
      {"output above 100 MiB",
       Image("o", "n",
             [](ByteWriter& w) {
               // 104858 * 1000 = 104858000 bytes, more than the 104857600 of 100 MiB; one record
               // fewer would stay under it.
               for (int i = 0; i < 104858; ++i) Rec(w, 0, 1000);
             }),
       code::kLimitReached},
      {"too short", Bytes(diffmt::kMinFileBytes - 1, 0), code::kWrongState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplyImage(c.image), c.code);
  }
  Bytes out;
  ASSERT_EQ(ApplyImage(cases[0].image, &out), 0u);
  EXPECT_EQ(out.size(), 1002u);

  // The seal is checked on open.
  Bytes broken = cases[0].image;
  // Byte 80 begins the second record; flipping it breaks the seal, and opening refuses the image
  // before reading any record.
  broken[80] ^= 1;
  EXPECT_EQ(ApplyImage(broken), code::kDigestMismatch);
  Put("bad.DIF", broken);
  DifIo d;
  CallContext ctx;
  EXPECT_EQ(d.Open(ctx, drive_("bad.DIF")), code::kDigestMismatch);
  EXPECT_FALSE(d.IsOpen());

  // Records are used the way they are: no insert copy of a copy record, no copy twice.
  ASSERT_EQ(d.OpenImage(ctx, cases[0].image, true), 0u);
  MemoryByteSink sink;
  const std::vector<uint8_t> old = Random(1000, 9);
  MemoryByteSource src(old);
  // Before the first Next no record is current, so nothing can be copied.
  EXPECT_EQ(d.CopyInsert(ctx, sink), code::kWrongState);
  ASSERT_EQ(d.Next(ctx), 0u);
  EXPECT_EQ(d.CopyInsert(ctx, sink), code::kWrongState);
  ASSERT_EQ(d.CopyFromOld(ctx, src, sink), 0u);
  EXPECT_EQ(d.CopyFromOld(ctx, src, sink), code::kWrongState);
  ASSERT_EQ(d.Next(ctx), 0u);
  EXPECT_EQ(d.CopyFromOld(ctx, src, sink), code::kWrongState);
  // An insert not copied is skipped.
  EXPECT_EQ(d.Next(ctx), code::kCatalogEnd);
  d.Close();
  EXPECT_EQ(d.Next(ctx), code::kWrongState);
}

}  // namespace
}  // namespace bueng
