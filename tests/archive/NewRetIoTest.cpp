// The return-file writer: what it writes is what the test builder lays out and what the reader
// reads back (keys, paths, entries, data and digests, the seal); steps out of order and a sink
// that fails are kept and answered.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/BlockCodec.h"
#include "archive/NewRetIo.h"
#include "archive/SecRetIo.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "platform/Utf.h"
#include "support/MappedDrive.h"
#include "support/ReturnFileBuilder.h"
#include "support/ReturnFileItems.h"

namespace bueng {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ReturnFileItem;

// One key serves both the builder's key list and the encoder of the first file.
constexpr std::array<uint8_t, 8> kKey = {1, 2, 3, 4, 5, 6, 7, 8};

// Writes the builder's files with the writer.
uint32_t Write(NewRetIo& w, const testing::ReturnFileBuilder& rb) {
  // The order is Begin with the keys, then for each file AddFile followed by its blocks, then
  // Finish. Writing stops at the first nonzero step and returns the code that step left in the
  // context.
  CallContext ctx;
  if (w.Begin(ctx, rb.keys) != 0) return ctx.GetCode();
  for (const ReturnFileItem& f : rb.files) {
    const std::u16string first = Utf8ToUtf16(f.firstPath), second = Utf8ToUtf16(f.secondPath);
    ReturnFileEntry e;
    e.firstPath = first;
    e.secondPath = second;
    e.flags = f.flags;
    e.digest = f.digest;
    // blockCount must match the number of AddBlock calls that follow. Otherwise Finish or an extra
    // AddBlock answers kWrongState, as the second test shows.
    e.blockCount = f.blocks.size();
    e.entry = f.entry;
    e.longName = f.longName;
    if (w.AddFile(ctx, e) != 0) return ctx.GetCode();
    for (const Bytes& b : f.blocks) {
      if (w.AddBlock(ctx, b) != 0) return ctx.GetCode();
    }
  }
  return w.Finish(ctx) != 0 ? ctx.GetCode() : 0;
}

TEST(NewRetIoTest, WritesWhatTheReaderReadsBack) {
  CallContext ctx;
  BlockEncoder keyed, plain;
  ASSERT_EQ(keyed.Init(ctx, &kKey), 0u);
  ASSERT_EQ(plain.Init(ctx, nullptr), 0u);
  // Three files: a keyed 5000-byte file, a plain one from a share path, and one with no data, so
  // the reader's loop must also end on an empty file.
  const Bytes a = testing::ItemBytes(5000, 1), b = testing::ItemBytes(3000, 2);
  testing::ReturnFileBuilder rb;
  rb.keys = {kKey};
  rb.files.resize(3);
  ASSERT_EQ(
      testing::MakeReturnFileItem(ctx, keyed, "C:\\Daten\\ä.bin", "Daten\\ä.bin", a, rb.files[0]),
      0u);
  ASSERT_EQ(
      testing::MakeReturnFileItem(ctx, plain, "\\\\srv\\share\\b.txt", "b.txt", b, rb.files[1]),
      0u);
  ASSERT_EQ(testing::MakeReturnFileItem(ctx, plain, "C:\\empty", "empty", {}, rb.files[2]), 0u);

  MemoryByteSink sink;
  NewRetIo w(sink);
  ASSERT_EQ(Write(w, rb), 0u);
  // The writer's output must equal the builder's layout byte for byte, and Position must count
  // every byte written.
  EXPECT_EQ(sink.bytes, rb.Build());
  EXPECT_EQ(w.Position(), sink.bytes.size());

  test::MappedDrive drive{u'R'};
  drive.dir().write("x.RTN", std::string(sink.bytes.begin(), sink.bytes.end()));
  SecRetIo r;
  // After Open the reader must report the file as verified.
  ASSERT_EQ(r.Open(ctx, drive("x.RTN").c_str(), true), 0u);
  EXPECT_TRUE(r.verified());
  const Bytes expected[] = {a, b, {}};
  for (size_t i = 0; i < rb.files.size(); ++i) {
    ASSERT_EQ(r.NextFile(ctx), 0u);
    EXPECT_EQ(r.header().firstPath, Utf8ToUtf16(rb.files[i].firstPath));
    EXPECT_EQ(r.entry().LongNameUtf8(), rb.files[i].longName);
    Bytes got, buf(4096);
    // ReadData reports in n how many bytes of buf it filled and sets eof at the end. The loop
    // appends the bytes until eof.
    for (bool eof = false; !eof;) {
      size_t n = 0;
      ASSERT_EQ(r.ReadData(ctx, buf, n, eof), 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(got, expected[i]);
  }
  // After the three files the reader reports kCatalogEnd.
  EXPECT_EQ(r.NextFile(ctx), code::kCatalogEnd);
  ASSERT_EQ(r.Close(ctx), 0u);
}

TEST(NewRetIoTest, StepsOutOfOrderAndRefusedArgumentsAreKept) {
  const Bytes block(40, 7);
  ReturnFileEntry e;
  e.firstPath = u"C:\\a";
  e.secondPath = u"a";
  e.blockCount = 1;
  struct Case {
    const char* what;
    std::function<uint32_t(NewRetIo&, CallContext&)> steps;
    uint32_t code;
  };
  // Each case runs on a fresh writer, sink and context; e promises exactly one block.
  const Case cases[] = {
      {"file before head", [&](NewRetIo& w, CallContext& c) { return w.AddFile(c, e); },
       code::kWrongState},
      {"finish before all blocks",
       [&](NewRetIo& w, CallContext& c) {
         // The || chain stops at the first nonzero step and returns the context's code for it.
         if (w.Begin(c, {}) || w.AddFile(c, e)) return c.GetCode();
         return w.Finish(c);
       },
       code::kWrongState},
      {"a block too many",
       [&](NewRetIo& w, CallContext& c) {
         if (w.Begin(c, {}) || w.AddFile(c, e) || w.AddBlock(c, block)) return c.GetCode();
         return w.AddBlock(c, block);
       },
       code::kWrongState},
      {"empty path",
       [&](NewRetIo& w, CallContext& c) {
         ReturnFileEntry bad = e;
         bad.secondPath = u"";
         if (w.Begin(c, {})) return c.GetCode();
         return w.AddFile(c, bad);
       },
       code::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryByteSink sink;
    NewRetIo w(sink);
    CallContext ctx;
    EXPECT_EQ(c.steps(w, ctx), c.code);
    // The first failure is answered from then on.
    EXPECT_EQ(w.Finish(ctx), c.code);
  }

  // A sink that fails: its code, kept.
  struct Full final : ByteSink {
    // Every Put fails. Begin therefore fails on writing, and AddFile answers with that same kept
    // code instead of kWrongState.
    uint32_t Put(CallContext& ctx, const uint8_t*, size_t) override {
      return ctx.SetError("NewRetIoTest", __LINE__, code::kWriteFailed);
    }
  } full;
  NewRetIo w(full);
  CallContext ctx;
  EXPECT_EQ(w.Begin(ctx, {}), code::kWriteFailed);
  EXPECT_EQ(w.AddFile(ctx, e), code::kWriteFailed);
}

}  // namespace
}  // namespace bueng
