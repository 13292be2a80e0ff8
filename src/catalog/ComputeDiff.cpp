#include "catalog/ComputeDiff.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "catalog/DifFormat.h"
#include "catalog/NewDifIo.h"

namespace bueng {

static constexpr const char kModule[] = "ComputeDiff";

namespace {

// The rolling hash of a window: sum of byte[i] * B^(W-1-i) modulo 2^64.
constexpr uint64_t kRollBase = 0x100000001B3ull;
// The filter: one bit per rolling hash of an indexed window, at the top bits of a mixed value.
constexpr unsigned kFilterBits = 24;
constexpr uint64_t kFilterMix = 0x9E3779B97F4A7C15ull;
// The clock is read every this many scan positions.
constexpr uint64_t kClockEvery = 1024;

uint64_t FilterSlot(uint64_t rolling) {
  return (rolling * kFilterMix) >> (64 - kFilterBits);
}

class RollingHash {
 public:
  explicit RollingHash(uint64_t window) {
    top_ = 1;
    for (uint64_t i = 1; i < window; ++i) top_ *= kRollBase;
  }
  uint64_t Of(const uint8_t* p, uint64_t window) const {
    uint64_t h = 0;
    for (uint64_t i = 0; i < window; ++i) h = h * kRollBase + p[i];
    return h;
  }
  uint64_t Roll(uint64_t h, uint8_t out, uint8_t in) const {
    return (h - out * top_) * kRollBase + in;
  }

 private:
  uint64_t top_;
};

// The number of equal bytes of a and b, at most n.
uint64_t EqualRun(const uint8_t* a, const uint8_t* b, uint64_t n) {
  constexpr uint64_t kChunk = 4096;
  uint64_t k = 0;
  while (n - k >= kChunk && std::memcmp(a + k, b + k, kChunk) == 0) k += kChunk;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

std::u16string_view FinalComponent(std::u16string_view path) {
  const size_t sep = path.find_last_of(u"\\/");
  return sep == std::u16string_view::npos ? path : path.substr(sep + 1);
}

uint32_t ReadInput(CallContext& ctx, std::u16string_view path, uint64_t skip,
                   std::vector<uint8_t>& bytes) {
  const std::u16string p(path);
  DiskFile file;
  BU_TRY(ctx, file.Open(ctx, p.c_str(), kFileOpenRead));
  uint64_t size = 0;
  BU_TRY(ctx, file.GetSize64(ctx, size));
  if (size > diffmt::kMaxFileBytes) return BU_FAIL_TEXTS(ctx, code::kLimitReached, p);
  if (skip > size) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, p);
  try {
    bytes.resize(static_cast<size_t>(size - skip));
  } catch (const std::bad_alloc&) {
    return BU_FAIL(ctx, code::kBufferTooSmall);
  }
  BU_TRY(ctx, file.SeekTo(ctx, skip));
  constexpr size_t kRead = 1 << 20;
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(kRead, bytes.size() - at);
    BU_TRY(ctx, file.ReadExact(ctx, bytes.data() + at, static_cast<uint32_t>(n)));
    at += n;
  }
  BU_TRY(ctx, file.Close(ctx));
  return 0;
}

}  // namespace

uint64_t DiffIndexStep(uint64_t length) {
  uint64_t step = diffmt::kFirstStep;
  while (length / step > diffmt::kMaxIndexWindows) step *= 2;
  return step;
}

uint32_t DiffBytes(CallContext& ctx, std::span<const uint8_t> oldBytes,
                   std::span<const uint8_t> newBytes, NewDifIo& out, const DiffTuning& tuning) {
  const uint8_t* old = oldBytes.data();
  const uint8_t* nw = newBytes.data();
  const uint64_t L = oldBytes.size();
  const uint64_t N = newBytes.size();
  const uint64_t D = DiffIndexStep(L);
  const uint64_t W = diffmt::kWindowSteps * D;
  uint64_t T = 0;     // literal bytes emitted
  uint64_t out0 = 0;  // first byte of the new file not yet emitted

  if (N >= W) {
    const auto t0 = std::chrono::steady_clock::now();
    const RollingHash roll(W);
    std::unordered_map<uint64_t, uint32_t> index;
    std::vector<uint64_t> filter;
    try {
      index.reserve(static_cast<size_t>(L / D + 1));
      if (tuning.prefilter) filter.assign((uint64_t{1} << kFilterBits) / 64, 0);
    } catch (const std::bad_alloc&) {
      return BU_FAIL(ctx, code::kBufferTooSmall);
    }
    if (L >= W) {
      uint64_t r = tuning.prefilter ? roll.Of(old, W) : 0;
      for (uint64_t o = 0; o + W <= L; ++o) {
        if (o % D == 0) {
          index.try_emplace(FoldedMd5(old + o, W), static_cast<uint32_t>(o));
          if (tuning.prefilter) {
            const uint64_t slot = FilterSlot(r);
            filter[slot / 64] |= uint64_t{1} << (slot % 64);
          }
        }
        if (!tuning.prefilter) {
          o += D - 1;  // only the indexed offsets matter
        } else if (o + W < L) {
          r = roll.Roll(r, old[o], old[o + W]);
        }
      }
    }

    uint64_t p = 0;
    uint64_t h = 0;      // a window hash left from the last match (see below)
    bool stale = false;  // whether h, not the window at p, is the key of the next lookup
    uint64_t r = roll.Of(nw, W);
    for (uint64_t iteration = 0;; ++iteration) {
      if (iteration % kClockEvery == 0 && std::chrono::steady_clock::now() - t0 > tuning.timeLimit)
        return BU_FAIL(ctx, code::kTimeOver);

      // The key of the window at p; after a copy that ends within one window of the end it is
      // the hash of the last match's window (the window at p is not hashed then), and a hit
      // still counts only when the bytes at p are equal.
      bool haveKey = true;
      uint64_t key = h;
      if (!stale) {
        if (tuning.prefilter) {
          const uint64_t slot = FilterSlot(r);
          haveKey = (filter[slot / 64] >> (slot % 64)) & 1;
        }
        if (haveKey) key = FoldedMd5(nw + p, W);
      }
      uint64_t o = 0;
      bool match = false;
      if (haveKey) {
        const auto it = index.find(key);
        if (it != index.end()) {
          o = it->second;
          match = std::memcmp(old + o, nw + p, W) == 0;
        }
      }

      if (match) {
        if (p > out0) {
          T += p - out0;
          if (T > diffmt::kMaxLiteralBytes) return BU_FAIL(ctx, code::kTimeOver);
          BU_TRY(ctx, out.Insert(ctx, nw + out0, static_cast<uint32_t>(p - out0)));
        }
        const uint64_t k = p + W + EqualRun(old + o + W, nw + p + W, std::min(L - o, N - p) - W);
        BU_TRY(ctx, out.Copy(ctx, static_cast<uint32_t>(o), static_cast<uint32_t>(k - p)));
        // Both positions always move past the copy; only the next window's hash depends on
        // room for a whole window after it.
        if (k + W < N) {
          r = roll.Of(nw + k, W);
          stale = false;
        } else {
          h = key;
          stale = true;
        }
        out0 = k;
        p = k;
      } else {
        if (p + W < N) {
          r = roll.Roll(r, nw[p], nw[p + W]);
          stale = false;
        }
        p += 1;
        // The pending bytes [out0, p) will be inserted whatever follows.
        if (tuning.earlyAbandon && T + (p - out0) > diffmt::kMaxLiteralBytes)
          return BU_FAIL(ctx, code::kTimeOver);
      }
      if (p + W - 1 >= N) break;
    }
  }
  if (out0 < N) {
    T += N - out0;
    if (T > diffmt::kMaxLiteralBytes) return BU_FAIL(ctx, code::kTimeOver);
    BU_TRY(ctx, out.Insert(ctx, nw + out0, static_cast<uint32_t>(N - out0)));
  }
  return 0;
}

uint32_t ComputeDiff(CallContext& ctx, const DiffArgs& args, const DiffTuning& tuning) {
  ctx.ClearError();
  NewDifIo out;
  const auto run = [&]() -> uint32_t {
    std::vector<uint8_t> oldBytes, newBytes;
    BU_TRY(ctx, ReadInput(ctx, args.oldPath, args.oldSkip, oldBytes));
    BU_TRY(ctx, ReadInput(ctx, args.newPath, args.newSkip, newBytes));
    BU_TRY(ctx, out.Create(ctx, args.outPath, args.oldName.value_or(FinalComponent(args.oldPath)),
                           args.newName.value_or(FinalComponent(args.newPath)), true));
    BU_TRY(ctx, DiffBytes(ctx, oldBytes, newBytes, out, tuning));
    BU_TRY(ctx, out.Close(ctx));
    return 0;
  };
  if (run() == 0) return 0;
  // Whatever failed, no difference file stays under the output name: the one being written is
  // dropped, and one left there by an earlier run could be taken for this one's.
  out.Abandon();
  const std::u16string outPath(args.outPath);
  CallContext probe;
  if (PathExists(probe, outPath.c_str())) (void)ForceDeleteFile(probe, outPath.c_str());
  return BU_TRACE(ctx);
}

}  // namespace bueng
