// The difference between two catalogs: a difference file (NewDifIo) of copy and insert
// instructions that rebuilds the new file from the old one. Works on whole files as byte strings.
//
// The old file is indexed by windows of W = 8 D bytes at every D-th offset (D = 2, doubled until
// the old length / D is at most 400000), keyed by the folded MD5 of the window, first offset
// kept. The new file is scanned position by position: a window whose bytes equal an indexed one
// starts a copy, extended as far as the bytes stay equal; the bytes between copies are inserts.
//
// A rolling hash of every indexed window filters the scan: the MD5 of a window of the new file is
// computed only where some indexed window has the same rolling hash, which every window with equal
// bytes has. The output is the same as with an MD5 at every position.
//
// The difference is abandoned (0x200008B4) when its literal bytes would pass 1 MiB (the scan
// stops as soon as that is certain) or the scan passes 60 seconds; an input larger than 100 MiB
// is 0x200008AB. On every failure the output name is left without a file.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bueng {

class CallContext;
class NewDifIo;

struct DiffArgs {
  std::u16string_view oldPath;
  uint64_t oldSkip = 0;  // leading bytes of the old file that take no part
  std::u16string_view newPath;
  uint64_t newSkip = 0;
  std::u16string_view outPath;
  // The names recorded in the difference; absent: the final component of the path.
  std::optional<std::u16string_view> oldName;
  std::optional<std::u16string_view> newName;
};

// How the scan runs. The defaults are the engine's; tests turn the shortcuts off to compare.
struct DiffTuning {
  bool prefilter = true;     // rolling-hash filter before the MD5 of a window
  bool earlyAbandon = true;  // stop as soon as the literal limit is certain to be passed
  std::chrono::steady_clock::duration timeLimit = std::chrono::seconds(60);
};

// Writes the difference file at args.outPath (replaced when it exists).
[[nodiscard]] uint32_t ComputeDiff(CallContext& ctx, const DiffArgs& args,
                                   const DiffTuning& tuning = {});

// The scan over two byte strings into an open writer (which the caller closes or abandons).
[[nodiscard]] uint32_t DiffBytes(CallContext& ctx, std::span<const uint8_t> oldBytes,
                                 std::span<const uint8_t> newBytes, NewDifIo& out,
                                 const DiffTuning& tuning = {});

// The index step D for an old file of `length` bytes (the window is 8 D).
uint64_t DiffIndexStep(uint64_t length);

}  // namespace bueng
