// Entry function of the fuzz target of the reference server's request handling, shared with the
// regression test that replays its saved inputs (tests/server/SrvFuzzRegressionTest.cpp). A
// session is taken as logged in to a test account, and the input's requests reach it as frames
// over a stream in memory: the server must answer arbitrary requests with codes and end the
// connection cleanly, never crash or hang.
//
// Input: a flags byte (bit 0: the rest is raw client bytes; bits 1-2: the session type, 2 or 3;
// bit 3: the client name enumerates sets; bit 4: the stream counts as TLS), then in the framed
// form a sequence of requests: u8 type, u16 payload length, u16 reply length expected, u8 resend,
// the payload (cut to what is left of the input).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/MemoryStream.h"
#include "base/CallContext.h"
#include "comm/CmCommIO.h"
#include "server/SrvAccounts.h"
#include "server/SrvConnection.h"
#include "server/SrvRedirector.h"
#include "server/SrvSets.h"
#include "server/StoreFolder.h"

namespace bueng::fuzz {

// A clock that stands still, so that the descriptor a session may check in with is always the
// same.
class StillClock final : public StoreClock {
 public:
  uint64_t NowMs() const override { return 1700000000000; }
};

struct ServerFixture {
  StillClock clock;
  std::string root;
  std::unique_ptr<StoreFolder> store;
  std::unique_ptr<SrvAccounts> accounts;
  std::unique_ptr<SrvSets> sets;
  SrvAccount account;

  ServerFixture() {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("bueng-fuzz-server-" + std::to_string(std::random_device{}()));
    root = dir.string();
    static const std::filesystem::path removeAtExit = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    CallContext ctx;
    store = std::make_unique<StoreFolder>(clock);
    if (store->Open(ctx, root) != 0) std::abort();
    accounts = std::make_unique<SrvAccounts>(*store, SrvSealKey{7}, clock);
    sets = std::make_unique<SrvSets>(*store);
    SrvToken token;
    if (accounts->Add(ctx, "fuzz", 1 << 20, account, token) != 0) std::abort();
    if (accounts->RotateToken(ctx, "fuzz", token) != 0) std::abort();
  }
};

inline void ServerRequestsInput(const uint8_t* data, size_t size) {
  static ServerFixture fixture;
  if (size < 1) return;
  const uint8_t flags = data[0];
  std::vector<uint8_t> frames;
  size_t requests = 0;
  if (flags & 1) {
    frames.assign(data + 1, data + size);
  } else {
    test::MemoryStream out;
    TransferProgress progress;
    CmCommIO client(out, progress);
    size_t at = 1;
    while (size - at >= 6 && requests < 64) {
      const uint32_t type = data[at];
      const uint32_t length = data[at + 1] | uint32_t{data[at + 2]} << 8;
      const uint32_t replyLength = data[at + 3] | uint32_t{data[at + 4]} << 8;
      const bool resend = data[at + 5] & 1;
      at += 6;
      const uint32_t take = static_cast<uint32_t>(std::min<size_t>(length, size - at));
      CommRequest rq{type, data + at, take, nullptr, replyLength};
      at += take;
      CallContext ctx;
      if (client.SendRequest(ctx, rq, resend) == 0) ++requests;
    }
    frames = std::move(out.output());
  }

  SrvDescriptors descriptors(0, fixture.clock);
  (void)descriptors.Issue();
  SrvServices services;
  services.store = fixture.store.get();
  services.accounts = fixture.accounts.get();
  services.sets = fixture.sets.get();
  services.descriptors = &descriptors;
  services.loginDeadlineMs = 1000;
  services.idleDeadlineMs = 1000;

  test::MemoryStream wire;
  wire.SetInput(frames);
  TransferProgress progress;
  SrvConnection connection(services, wire, progress, "fuzz", (flags & 16) != 0);
  const uint8_t sessionType = (flags & 2) ? 3 : 2;
  connection.AssumeLoggedIn(fixture.account, (flags & 8) ? u"*1" : u"Fuzz set", sessionType);
  connection.Run();
  if (!(flags & 1) && connection.record().requests > requests) std::abort();
}

}  // namespace bueng::fuzz
