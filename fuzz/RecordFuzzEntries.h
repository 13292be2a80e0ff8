// Entry functions of the fuzz targets of the session records read from a peer (the redirector
// request and the login a server reads, the redirector reply and key reply a client reads, the key
// confirmation a server reads), shared with the regression test that replays their saved inputs
// (tests/comm/RecordFuzzRegressionTest.cpp). Each decoder must answer arbitrary bytes with a code
// or a record that survives its own encoder unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/CallContext.h"
#include "comm/KeyAgreement.h"
#include "comm/LoginRecords.h"
#include "comm/RedirectorRecords.h"

namespace bueng::fuzz {

// Decodes, and when the bytes were a record: encodes it and decodes that again, which must give
// the same record.
template <typename Record, typename Decode, typename Encode>
bool DecodeStable(std::span<const uint8_t> bytes, Decode decode, Encode encode, Record& record) {
  CallContext ctx;
  if (decode(ctx, bytes, record) != 0) {
    if (ctx.GetCode() == 0) std::abort();
    return false;
  }
  std::vector<uint8_t> again;
  Record back;
  if (encode(ctx, record, again) != 0 || decode(ctx, std::span<const uint8_t>(again), back) != 0 ||
      !(back == record))
    std::abort();
  return true;
}

inline void RedirectorRequestInput(const uint8_t* data, size_t size) {
  RedirectorRequest rq;
  (void)DecodeStable({data, size}, &DecodeRedirectorRequest, &EncodeRedirectorRequest, rq);
}

// Input: the request number expected (u16), then the redirector's bytes.
inline void RedirectorReplyInput(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint16_t number = static_cast<uint16_t>(data[0] | data[1] << 8);
  const auto decode = [number](CallContext& ctx, std::span<const uint8_t> b, RedirectorReply& r) {
    return DecodeRedirectorReply(ctx, b, number, r);
  };
  RedirectorReply rp;
  if (DecodeStable({data + 2, size - 2}, decode, &EncodeRedirectorReply, rp) &&
      (rp.serverHost.size() >= wire::redirector_reply::kHostBytes ||
       rp.message.size() >= wire::redirector_reply::kMessageBytes))
    std::abort();
}

// The server's reply: decoded, then taken through the client's key agreement.
inline void KeyReplyInput(const uint8_t* data, size_t size) {
  KeyReply rp;
  if (!DecodeStable({data, size}, &DecodeKeyReply, &EncodeKeyReply, rp)) return;
  CallContext ctx;
  GroupNumber pub{};
  SessionKey key{};
  if (AgreeAsClient(ctx, rp, pub, key) != 0 && ctx.GetCode() == 0) std::abort();
}

// Input: the client's confirmation to a server that offered its group.
inline void KeyConfirmInput(const uint8_t* data, size_t size) {
  if (size < wire::kServerValueBytes) return;
  ServerValue value{};
  std::copy(data, data + value.size(), value.begin());
  const auto decode = [&value](CallContext& ctx, std::span<const uint8_t> b, KeyConfirm& c) {
    return DecodeKeyConfirm(ctx, b, value, c);
  };
  KeyConfirm confirm;
  if (!DecodeStable({data + value.size(), size - value.size()}, decode, &EncodeKeyConfirm, confirm))
    return;
  CallContext ctx;
  ServerKeyAgreement server;
  KeyReply offer;
  SessionKey key{};
  if (server.Offer(ctx, offer) != 0) std::abort();
  if (server.Finish(ctx, confirm.clientPublic, key) != 0 && ctx.GetCode() == 0) std::abort();
}

inline void LoginRequestInput(const uint8_t* data, size_t size) {
  LoginRequest rq;
  if (DecodeStable({data, size}, &DecodeLoginRequest, &EncodeLoginRequest, rq) &&
      rq.clientName.size() > wire::login_request::kClientNameUnits)
    std::abort();
}

}  // namespace bueng::fuzz
