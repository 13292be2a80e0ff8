// Entry functions of the fuzz targets of the request payloads after login: the replies a client
// reads (check-in, upload position, job polls, restore package, account values, server rules, job
// report, login) and the requests a server reads. Shared with the regression test that replays
// their saved inputs (tests/comm/RecordFuzzRegressionTest.cpp). The first byte of an input picks
// the decoder, the rest is the peer's payload. Each decoder must answer arbitrary bytes with a code
// or a record that survives its own encoder unchanged.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "RecordFuzzEntries.h"
#include "comm/AccountRecords.h"
#include "comm/CheckInRecords.h"
#include "comm/JobRecords.h"
#include "comm/TransferRecords.h"

namespace bueng::fuzz {

using Payload = std::span<const uint8_t>;

// A record of one type of the restore job requests, read and written for that type.
template <uint32_t kType>
void RestoreJobPayload(Payload p) {
  const auto decode = [](CallContext& ctx, Payload b, RestoreJobRequest& r) {
    return DecodeRestoreJobRequest(ctx, kType, b, r);
  };
  const auto encode = [](CallContext& ctx, const RestoreJobRequest& r, std::vector<uint8_t>& out) {
    return EncodeRestoreJobRequest(ctx, kType, r, out);
  };
  RestoreJobRequest rq;
  (void)DecodeStable(p, decode, encode, rq);
}

template <typename Record, auto kDecode, auto kEncode>
void StablePayload(Payload p) {
  Record record;
  (void)DecodeStable(p, kDecode, kEncode, record);
}

inline void CheckInReplyPayload(Payload p) {
  namespace cr = wire::check_in_reply;
  CheckInReply rp;
  if (!DecodeStable(p, &DecodeCheckInReply, &EncodeCheckInReply, rp)) return;
  if (rp.upgradeFiles.size() > cr::kMaxUpgradeFiles ||
      rp.upgradeDirectory.size() >= cr::kDirectoryBytes ||
      rp.messageFile.size() >= cr::kMessageFileBytes || rp.setName.size() >= cr::kSetNameUnits)
    std::abort();
  for (const std::string& name : rp.upgradeFiles)
    if (name.size() >= cr::kFileNameBytes) std::abort();
}

inline void RulesReplyPayload(Payload p) {
  std::vector<ServerRule> rules;
  if (!DecodeStable(p, &DecodeRulesReply, &EncodeRulesReply, rules)) return;
  // Each rule took at least its two values, its flag and a zero byte of the payload.
  if (wire::rules_reply::kCountBytes + rules.size() * wire::rules_reply::kSmallestRule > p.size())
    std::abort();
}

inline void JobReportReplyPayload(Payload p) {
  CallContext ctx;
  std::string message;
  const uint32_t rc = DecodeJobReportReply(ctx, p, message);
  if (rc != 0 ? ctx.GetCode() == 0 || p.size() == kJobReportReplyBytes
              : message.size() > kJobReportReplyBytes)
    std::abort();
}

// Input: the decoder's number (the first byte, modulo their count), then the server's reply.
inline void RequestReplyInput(const uint8_t* data, size_t size) {
  static constexpr std::array<void (*)(Payload), 10> kReaders = {
      &CheckInReplyPayload,
      &StablePayload<PositionReply, &DecodePositionReply, &EncodePositionReply>,
      &StablePayload<ValidatePollReply, &DecodeValidatePollReply, &EncodeValidatePollReply>,
      &StablePayload<RestorePollReply, &DecodeRestorePollReply, &EncodeRestorePollReply>,
      &StablePayload<RestorePackageReply, &DecodeRestorePackageReply, &EncodeRestorePackageReply>,
      &StablePayload<UsageReply, &DecodeUsageReply, &EncodeUsageReply>,
      &StablePayload<QuotaReply, &DecodeQuotaReply, &EncodeQuotaReply>,
      &RulesReplyPayload,
      &JobReportReplyPayload,
      &StablePayload<LoginReply, &DecodeLoginReply, &EncodeLoginReply>,
  };
  if (size < 1) return;
  kReaders[data[0] % kReaders.size()]({data + 1, size - 1});
}

// Input: the decoder's number (the first byte, modulo their count), then the client's request.
inline void RequestPayloadInput(const uint8_t* data, size_t size) {
  static constexpr std::array<void (*)(Payload), 17> kReaders = {
      &StablePayload<CheckInRequest, &DecodeCheckInRequest, &EncodeCheckInRequest>,
      &StablePayload<UploadFileRequest, &DecodeUploadFileRequest, &EncodeUploadFileRequest>,
      &StablePayload<DownloadFileRequest, &DecodeDownloadFileRequest, &EncodeDownloadFileRequest>,
      &StablePayload<UploadChunkRequest, &DecodeUploadChunkRequest, &EncodeUploadChunkRequest>,
      &StablePayload<DownloadPreparedRequest, &DecodeDownloadPreparedRequest,
                     &EncodeDownloadPreparedRequest>,
      &StablePayload<UndiffRequest, &DecodeUndiffRequest, &EncodeUndiffRequest>,
      &RestoreJobPayload<wire::kRestoreStart>,
      &RestoreJobPayload<wire::kNextRestorePackage>,
      &StablePayload<ValidateRequest, &DecodeValidateRequest, &EncodeValidateRequest>,
      &StablePayload<ChunkCommitRequest, &DecodeChunkCommitRequest, &EncodeChunkCommitRequest>,
      &StablePayload<PrepareRequest, &DecodePrepareRequest, &EncodePrepareRequest>,
      &StablePayload<UsageRequest, &DecodeUsageRequest, &EncodeUsageRequest>,
      &StablePayload<RemoveSetRequest, &DecodeRemoveSetRequest, &EncodeRemoveSetRequest>,
      &StablePayload<AdjustQuotaRequest, &DecodeAdjustQuotaRequest, &EncodeAdjustQuotaRequest>,
      &StablePayload<MessageReceivedRequest, &DecodeMessageReceivedRequest,
                     &EncodeMessageReceivedRequest>,
      &StablePayload<ConfirmTokenRequest, &DecodeConfirmTokenRequest, &EncodeConfirmTokenRequest>,
      &StablePayload<std::vector<ServerRule>, &DecodeRulesApplied, &EncodeRulesApplied>,
  };
  if (size < 1) return;
  kReaders[data[0] % kReaders.size()]({data + 1, size - 1});
}

}  // namespace bueng::fuzz
