// Two threads of one process each write and read their own catalogs, build and search their own
// block index and read their own return file at the same time, as a server's sessions do. Run
// under ThreadSanitizer (tests/threaded.txt), it finds any state the readers and writers share
// behind the callers' backs; in every build it checks that what a codec has to say goes to the
// caller's sink and that each thread's progress object alone is asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/BlockCodec.h"
#include "archive/SecRetIo.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "catalog/CatalogTestKit.h"
#include "catalog/DbIo.h"
#include "catalog/NewDbIo.h"
#include "catalog/SortSrch.h"
#include "support/MappedDrive.h"
#include "support/ReturnFileBuilder.h"
#include "support/ReturnFileItems.h"

namespace bueng {
namespace {

using Bytes = std::vector<uint8_t>;

class Lines final : public LogSink {
 public:
  void Line(std::u16string_view text) override { lines.emplace_back(text); }
  std::vector<std::u16string> lines;
};

class CountingProgress final : public NopProgress {
 public:
  uint32_t CancelCheck() override {
    ++checks;
    return 0;
  }
  uint64_t checks = 0;
};

De NumberedBlock(uint8_t seed, uint32_t chunk) {
  De b = test::Block(seed, 0, chunk);
  b.md5[1] = static_cast<uint8_t>(chunk);
  return b;
}

// What one thread does; every failure is collected into `failures` with its step.
struct Worker {
  const test::MappedDrive& drive;
  uint8_t seed;
  std::vector<std::string> failures;
  Lines log;
  CountingProgress progress;

  void Fail(const std::string& step, const CallContext& ctx) {
    failures.push_back(step + " " + std::to_string(ctx.GetCode()));
  }

  // A catalog of one root and `files` files of three blocks each; with `previous`, its entries
  // are copied instead.
  bool WriteCatalog(const std::u16string& path, uint64_t descriptor, DbIo* previous) {
    CallContext ctx;
    NewDbIo w;
    CatalogCreateArgs a = test::Args(path, descriptor, previous);
    a.minimumFreeKb = 1;
    a.log = &log;
    if (w.Create(ctx, a) != 0) return Fail("create", ctx), false;
    if (previous != nullptr) {
      const uint32_t rc = w.CopyRest(ctx, *previous, false, true, true);
      if (rc != 0 && rc != code::kCatalogEnd) return Fail("copy", ctx), false;
    } else {
      if (w.BeginEntry(ctx, test::Root(), {}) != 0) return Fail("root", ctx), false;
      for (uint32_t f = 0; f < 40; ++f) {
        EntryStart s;
        s.blockCount = 3;
        if (w.BeginEntry(ctx, test::Item("f" + std::to_string(f), 1, false, 3 * 2048), s) != 0)
          return Fail("entry", ctx), false;
        for (uint32_t b = 0; b < 3; ++b) {
          if (w.AddBlock(ctx, NumberedBlock(static_cast<uint8_t>(seed + b), f * 3 + b + 1)) != 0)
            return Fail("block", ctx), false;
        }
      }
    }
    if (w.Close(ctx) != 0) return Fail("close", ctx), false;
    return true;
  }

  void Run() {
    const std::u16string first = drive("0000000000000001.VDB");
    const std::u16string second = drive("0000000000000002.VDB");
    if (!WriteCatalog(first, 1, nullptr)) return;
    CallContext ctx;
    DbIo previous;
    if (previous.Open(ctx, first, {}) != 0) return Fail("open", ctx);
    BlockIndex index;
    if (index.Build(ctx, drive(), previous, progress) != 0) return Fail("index", ctx);
    if (index.RecordCount() != 120) failures.push_back("index count");
    De probe = NumberedBlock(static_cast<uint8_t>(seed + 1), 7 * 3 + 2);
    probe.chunk = 0;
    if (index.Find(ctx, probe) != 0 || probe.chunk != 7 * 3 + 2) failures.push_back("find");
    if (previous.Rewind(ctx) != 0 || previous.NextEntry(ctx) != 0) return Fail("rewind", ctx);
    if (!WriteCatalog(second, 2, &previous)) return;
    DbIo copy;
    if (copy.Open(ctx, second, {}) != 0) return Fail("open copy", ctx);
    uint32_t entries = 0;
    while (copy.NextEntry(ctx) == 0) ++entries;
    if (entries != 41) failures.push_back("entries " + std::to_string(entries));
    if (copy.Close(ctx) != 0) return Fail("close copy", ctx);
    ReadReturnFile();
  }

  // A return file whose seal was spoilt: read unverified, and said so to this worker's sink.
  void ReadReturnFile() {
    CallContext ctx;
    BlockEncoder encoder;
    if (encoder.Init(ctx, nullptr) != 0) return Fail("encoder", ctx);
    testing::ReturnFileBuilder rb;
    const Bytes data = testing::ItemBytes(3 * 2048 + 100, seed);
    rb.files.resize(1);
    if (testing::MakeReturnFileItem(ctx, encoder, "C:\\a\\one.bin", "a\\one.bin", data,
                                    rb.files[0]) != 0)
      return Fail("item", ctx);
    Bytes built = rb.Build();
    built.back() ^= 1;
    drive.dir().write("r.RTN", std::string(built.begin(), built.end()));
    SecRetIo reader;
    if (reader.Open(ctx, drive("r.RTN").c_str(), false, &log) != 0) return Fail("ret open", ctx);
    if (reader.NextFile(ctx) != 0) return Fail("ret next", ctx);
    Bytes got, buf(1000);
    for (bool eof = false; !eof;) {
      size_t n = 0;
      if (reader.ReadData(ctx, buf, n, eof) != 0) return Fail("ret data", ctx);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (got != data) failures.push_back("ret bytes");
    if (reader.Close(ctx) != 0) return Fail("ret close", ctx);
  }
};

TEST(CodecThreadsTest, TwoThreadsWorkOnTheirOwnFilesAtOnce) {
  test::MappedDrive left{u'K'}, right{u'L'};
  Worker a{left, 0x10, {}, {}, {}};
  Worker b{right, 0x80, {}, {}, {}};
  std::thread ta([&] { a.Run(); });
  std::thread tb([&] { b.Run(); });
  ta.join();
  tb.join();
  for (const Worker* w : {&a, &b}) {
    EXPECT_TRUE(w->failures.empty()) << w->failures.front();
    ASSERT_EQ(w->log.lines.size(), 1u);
    EXPECT_NE(w->log.lines[0].find(u"read unverified"), std::u16string::npos);
    EXPECT_GT(w->progress.checks, 40u);
  }
  // The index files of each were removed with its index.
  EXPECT_FALSE(std::filesystem::exists(left.host("Varnex.SRT")));
  EXPECT_FALSE(std::filesystem::exists(right.host("Varnex.SRT")));
}

}  // namespace
}  // namespace bueng
