#include "session/ServerEmulation.h"

#include <utility>

#include "base/EngineCodes.h"

namespace bueng {

static constexpr const char kModule[] = "ServerEmulation";

// Placeholder bodies: every operation refuses until the emulation's folder store is in.
ServerEmulation::ServerEmulation(std::u16string folder) : folder_(std::move(folder)) {}

uint32_t ServerEmulation::Init(CallContext& ctx, RedirectorReply&, uint32_t machineId) {
  machineId_ = machineId;
  return BU_FAIL(ctx, 0x20000AFA);
}

void ServerEmulation::SetClientName(std::u16string name) {
  clientName_ = std::move(name);
}

uint32_t ServerEmulation::HandleRequest(CallContext& ctx, const CommRequest&) {
  return BU_FAIL(ctx, 0x20000AFA);
}

uint32_t ServerEmulation::UploadFile(CallContext& ctx, std::u16string_view, std::string_view,
                                     uint64_t, uint64_t, bool, TransferProgress&) {
  return BU_FAIL(ctx, 0x20000AFA);
}

uint32_t ServerEmulation::UploadSection(CallContext& ctx, uint64_t, uint32_t, std::u16string_view,
                                        uint64_t, uint64_t, TransferProgress&) {
  return BU_FAIL(ctx, 0x20000AFA);
}

uint32_t ServerEmulation::DownloadFile(CallContext& ctx, std::string_view, uint64_t, uint64_t,
                                       std::u16string_view, bool, TransferProgress&) {
  return BU_FAIL(ctx, 0x20000AFA);
}

uint32_t ServerEmulation::DownloadPrepared(CallContext& ctx, uint64_t, uint64_t,
                                           std::u16string_view, bool, TransferProgress&) {
  return BU_FAIL(ctx, 0x20000AFA);
}

}  // namespace bueng
