// The session cipher of one end of a connection: DES-CBC under the agreed 8-byte key, one chain
// for what this end sends and one for what it receives, each starting from the all-zero initial
// value. The framing decides when a chain is reset and when it runs on (docs/formats/protocol.md);
// the client's outgoing chain is the server's incoming one and the other way round.
#pragma once
#include <cstddef>
#include <cstdint>

#include "archive/DesCipher.h"

namespace bueng {

class SessionCipher {
 public:
  // Keys both chains and resets them.
  void SetKey(const uint8_t (&key)[kDesBlockBytes]) {
    out_.SetKey(key);
    in_.SetKey(key);
  }
  bool keyed() const { return out_.keyed(); }
  void ResetOutgoing() { out_.Reset(); }
  void ResetIncoming() { in_.Reset(); }
  // In place, whole blocks only; false when the length is not a multiple of 8 or no key is set.
  [[nodiscard]] bool EncipherOutgoing(uint8_t* data, size_t n) { return out_.Encipher(data, n); }
  [[nodiscard]] bool DecipherIncoming(uint8_t* data, size_t n) { return in_.Decipher(data, n); }

 private:
  DesCbcChain out_;
  DesCbcChain in_;
};

}  // namespace bueng
