/*
 * Checks the little-endian ByteWriter and ByteReader against each other. A writer grows its own
 * buffer or fills a caller's span, and a reader walks a span with a cursor. Both carry a failure
 * mark that later good operations never clear. The tests cover round trips, reads and writes past
 * the end, sub-readers held to a slice, fixed-size writers that refuse what does not fit, and
 * writers opened over bytes already filled so they can be patched in place.
 */
#include "base/ByteCodec.h"

#include <gtest/gtest.h>

namespace bueng {
namespace {

TEST(ByteCodec, WriterAndReaderRoundTripLittleEndian) {
  ByteWriter w;
  w.U8(0x01);
  w.U16(0x0302);
  w.U32(0x07060504);
  w.U64(0x0F0E0D0C0B0A0908ull);
  w.Utf16(u"h\u00e9");
  // These two zero bytes end the UTF-16 text, so Utf16z below can stop on them.
  w.Zeros(2);
  // U16At overwrites bytes 1 and 2, which the U16 above set to 0x02 and 0x03, without moving the
  // end; that is why the expected bytes start 1, 0xEF, 0xBE.
  w.U16At(1, 0xBEEF);
  ASSERT_TRUE(w.ok());
  const std::vector<uint8_t> expect = {1,  0xEF, 0xBE, 4,  5,   6, 7,    8, 9, 10, 11,
                                       12, 13,   14,   15, 'h', 0, 0xE9, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(w.bytes().begin(), w.bytes().end()), expect);

  ByteReader r(w.bytes());
  EXPECT_EQ(r.U8(), 1);
  EXPECT_EQ(r.U16(), 0xBEEF);
  EXPECT_EQ(r.U32(), 0x07060504u);
  EXPECT_EQ(r.U64(), 0x0F0E0D0C0B0A0908ull);
  // Utf16z stops at the zero unit and consumes it as well, which is why remaining() is 0 right
  // after.
  EXPECT_EQ(r.Utf16z(8), u"h\u00e9");
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.ok());
  // U32At reads at an absolute offset, here 3, where the U32 was written, even though the cursor
  // is already at the end.
  EXPECT_EQ(r.U32At(3), 0x07060504u);
}

TEST(ByteCodec, ReadsPastTheEndYieldZeroAndStayFailed) {
  const uint8_t bytes[] = {1, 2, 3};
  ByteReader r(bytes, sizeof bytes);
  EXPECT_EQ(r.U16(), 0x0201);
  EXPECT_EQ(r.U16(), 0);  // one byte left: nothing read
  EXPECT_TRUE(r.failed());
  // The failed read leaves the cursor at 2, so the U8 that follows still gets byte 3.
  EXPECT_EQ(r.offset(), 2u);
  EXPECT_EQ(r.U8(), 3);  // the mark stays after later good reads
  EXPECT_FALSE(r.ok());

  ByteReader huge(bytes, sizeof bytes);
  // Sizes near the 64-bit maximum must fail, not wrap around when added to the offset; for
  // example, ~0ull - 2 plus the 8 bytes of a U64 would overflow.
  EXPECT_TRUE(huge.Span(~0ull).empty());
  EXPECT_EQ(huge.Utf16(~0ull >> 1), u"");
  EXPECT_FALSE(huge.Skip(4));
  EXPECT_FALSE(huge.Seek(4));
  EXPECT_EQ(huge.U64At(~0ull - 2), 0u);
  EXPECT_FALSE(huge.ok());

  ByteReader unterminated(bytes, sizeof bytes);
  // With no zero unit before the data runs out, Utf16z returns an empty string and marks failure.
  EXPECT_EQ(unterminated.Utf16z(10), u"");
  EXPECT_FALSE(unterminated.ok());
  const uint8_t text[] = {'a', 0, 'b', 0, 0, 0};
  ByteReader tooLong(text, sizeof text);
  // Here a terminator exists, but more units come before it than the limit of 1 allows, and that
  // fails too.
  EXPECT_EQ(tooLong.Utf16z(1), u"");
  EXPECT_FALSE(tooLong.ok());
}

TEST(ByteCodec, SubReaderIsBoundedToItsSlice) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  ByteReader r(bytes, sizeof bytes);
  // Sub(2) returns a reader over the next two bytes and moves r past them, so r's next U8 is 3.
  ByteReader sub = r.Sub(2);
  EXPECT_EQ(sub.U16(), 0x0201);
  // The sub-reader ends at its slice: a third byte fails inside sub while r stays good.
  EXPECT_EQ(sub.U8(), 0);
  EXPECT_FALSE(sub.ok());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.U8(), 3);
  // Only two bytes are left after the U8, so asking for three fails both the new reader and its
  // parent.
  ByteReader past = r.Sub(3);
  EXPECT_FALSE(past.ok());
  EXPECT_FALSE(r.ok());
}

TEST(ByteCodec, FixedWriterRefusesWhatDoesNotFit) {
  uint8_t buf[5] = {};
  // A writer over a caller's 5-byte buffer cannot grow. The U32 fits in bytes 0 to 3, but the U16
  // would need bytes 4 and 5.
  ByteWriter w(buf, sizeof buf);
  w.U32(0x44332211);
  w.U16(0x6655);  // does not fit: nothing written
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.size(), 4u);
  EXPECT_EQ(buf[4], 0);
  w.U32At(2, 1);  // would pass what was written
  // The patch would end at 2 + 4 = 6, past the 4 bytes written, so it is refused and byte 2 keeps
  // 0x33.
  EXPECT_EQ(buf[2], 0x33);
}

TEST(ByteCodec, WriterOverAFilledSpanPatchesItInPlace) {
  uint8_t image[6] = {1, 2, 3, 4, 5, 6};
  // The third argument says how many bytes of the span already count as written, here all six, so
  // At-writes may patch anywhere in it.
  ByteWriter patch(image, sizeof image, sizeof image);
  patch.U16At(1, 0xBBAA);
  // Patches may overlap: this U32 covers bytes 2 to 5 and so overwrites the 0xBB just put at byte
  // 2.
  patch.U32At(2, 0x44332211);
  EXPECT_TRUE(patch.ok());
  EXPECT_EQ(std::vector<uint8_t>(image, image + 6),
            (std::vector<uint8_t>{1, 0xAA, 0x11, 0x22, 0x33, 0x44}));
  patch.U16At(5, 0);  // would pass the end of the span
  EXPECT_FALSE(patch.ok());
  EXPECT_EQ(image[5], 0x44);

  uint8_t part[4] = {9, 9, 9, 9};
  ByteWriter tail(part, sizeof part, 2);  // two bytes held, two free
  // Appends go after the two held bytes, at offsets 2 and 3.
  tail.U16(0x0807);
  EXPECT_TRUE(tail.ok());
  EXPECT_EQ(std::vector<uint8_t>(part, part + 4), (std::vector<uint8_t>{9, 9, 7, 8}));
  ByteWriter over(part, sizeof part, 5);  // claims more than the span holds
  EXPECT_FALSE(over.ok());
  // The claimed size is clamped to the span's 4 bytes, and the writer is marked failed.
  EXPECT_EQ(over.size(), 4u);
}

}  // namespace
}  // namespace bueng
