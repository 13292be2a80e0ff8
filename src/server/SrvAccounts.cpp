#include "server/SrvAccounts.h"

namespace bueng {

namespace {
constexpr const char kModule[] = "SrvAccounts";
}

SrvAccounts::SrvAccounts(Store& store, const SrvSealKey& sealKey, const StoreClock& clock,
                         SrvLoginLimits limits)
    : store_(store), sealKey_(sealKey), clock_(clock), limits_(limits) {}

uint32_t SrvAccounts::LoadOrCreateSealKey(CallContext& ctx, const std::string&, SrvSealKey&) {
  return BU_FAIL(ctx, code::kNotFound);
}
bool SrvAccounts::IsAccountName(std::string_view) {
  return false;
}
uint32_t SrvAccounts::Add(CallContext& ctx, std::string_view, uint64_t, SrvAccount&, SrvToken&) {
  return BU_FAIL(ctx, code::kNotFound);
}
uint32_t SrvAccounts::List(CallContext& ctx, std::vector<SrvAccount>&) {
  return BU_FAIL(ctx, code::kNotFound);
}
uint32_t SrvAccounts::Find(CallContext& ctx, std::string_view, SrvAccount&) {
  return BU_FAIL(ctx, code::kNotFound);
}
uint32_t SrvAccounts::Get(CallContext& ctx, uint32_t, SrvAccount&) {
  return BU_FAIL(ctx, code::kNotFound);
}
uint32_t SrvAccounts::SetDisabled(CallContext& ctx, std::string_view, bool) {
  return BU_FAIL(ctx, code::kNotFound);
}
uint32_t SrvAccounts::SetQuota(CallContext& ctx, std::string_view, uint64_t) {
  return BU_FAIL(ctx, code::kNotFound);
}
uint32_t SrvAccounts::RotateToken(CallContext& ctx, std::string_view, SrvToken&) {
  return BU_FAIL(ctx, code::kNotFound);
}
uint32_t SrvAccounts::CheckLogin(CallContext& ctx, uint32_t, const SrvToken&, std::string_view,
                                 SrvLoginResult&) {
  return BU_FAIL(ctx, kSrvLoginRefused);
}
uint32_t SrvAccounts::PendingToken(CallContext& ctx, uint32_t, bool&, SrvToken&) {
  return BU_FAIL(ctx, code::kNotFound);
}
uint32_t SrvAccounts::ConfirmToken(CallContext& ctx, uint32_t, const SrvToken&) {
  return BU_FAIL(ctx, kSrvLoginRefused);
}
bool SrvAccounts::Refused(std::map<std::string, Failures>&, const std::string&, uint64_t) {
  return false;
}
void SrvAccounts::CountFailure(std::map<std::string, Failures>&, const std::string&, uint64_t) {}

}  // namespace bueng
