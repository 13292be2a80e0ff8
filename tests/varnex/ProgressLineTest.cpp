// The progress line varnex draws on a terminal.
#include <gtest/gtest.h>

#include "varnex/ProgressReport.h"

namespace {

using varnex::ProgressFigures;
using varnex::ProgressLine;

TEST(ProgressLine, BytesTotalPercentageRateAndEta) {
  struct Case {
    ProgressFigures figures;
    std::string line;
  } cases[] = {
      // Half of the total in 2 s: 50%, and as long again to go.
      {{3, 5000000, 10000000, 2.0, "/home/me/a.txt"},
       "3 files, 4.8 MiB of 9.5 MiB (50%), 2.4 MiB/s, ETA 0:02  /home/me/a.txt"},
      // No total known: neither a percentage nor an ETA.
      {{1, 2048, 0, 1.0, "/b"}, "1 file, 2.0 KiB, 2.0 KiB/s  /b"},
      // More than the estimate: never 100% before the end, and no ETA.
      {{2, 3000, 2000, 1.0, ""}, "2 files, 2.9 KiB of 2.0 KiB (99%), 2.9 KiB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressLine(c.figures), c.line);
}

TEST(ProgressLine, LongNamesAreShortenedAtACharacterBoundary) {
  std::string longName = "/";
  for (int i = 0; i < 30; ++i) longName += "\xc3\xa9";  // two bytes each
  const std::string line = ProgressLine({1, 0, 0, 0, longName});
  const std::string name = line.substr(line.find("  ") + 2);
  EXPECT_EQ(name.substr(0, 3), "...");
  EXPECT_LE(name.size(), 40u);
  // The cut fell inside a character: the shown part begins with a whole one.
  EXPECT_EQ(name.substr(3), std::string(longName.end() - (name.size() - 3), longName.end()));
  EXPECT_EQ(static_cast<unsigned char>(name[3]), 0xc3u);
}

}  // namespace
