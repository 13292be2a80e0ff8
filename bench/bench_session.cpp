// The client's server session on loopback, against the scripted redirector and session server
// of the session tests (tests/support/ScriptedServer), plain or TLS (certificates from a
// throw-away authority made at run time). Prints one line that ends with the rate and its unit.
//   login:    rounds of Create + Open + CloseSession for about SECONDS (each round asks the
//             redirector, connects, agrees a key and logs in, then logs out and disconnects)
//   upload:   UploadFile of a BYTES file (in the page cache) that the server appends to a real file
//   download: DownloadWholeFile of a BYTES file that the server reads from a real file
//   *-resume: the same, with the server cutting the transfer at half on the first connection; the
//             session reconnects, logs in again and goes on at the server's position (upload) or
//             from the bytes it holds (download), all inside the measured time
// The server allows file data in clear: the session sends it so over TLS and enciphered (DES)
// on a plain connection. Every transfer is checked byte for byte afterwards (not timed).
//   bench_session login plain|tls SECONDS
//   bench_session upload|download|upload-resume|download-resume plain|tls BYTES
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "comm/CmTls.h"
#include "comm/RequestCatalogue.h"
#include "comm/TransferProgress.h"
#include "session/CmMain.h"
#include "session/CmSet.h"
#include "session/TransportState.h"
#include "support/MappedDrive.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "support/TestCa.h"

using namespace bueng;
using test::ScriptedRedirector;
using test::ScriptedSessionServer;
using test::ServerTurn;

namespace {

constexpr size_t kBlock = 1 << 20;

int Usage() {
  std::fprintf(stderr,
               "usage: bench_session login plain|tls SECONDS\n"
               "       bench_session upload|download|upload-resume|download-resume plain|tls "
               "BYTES\n");
  return 2;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A file of `bytes` varied bytes (DES sees no repeating blocks).
bool WriteFile(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint32_t> block(kBlock / 4);
  uint32_t x = 0x9E3779B9u;
  for (uint64_t n = 0; out && n < bytes; n += kBlock) {
    for (uint32_t& w : block) w = x = x * 1664525u + 1013904223u;
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(kBlock, bytes - n)));
  }
  return static_cast<bool>(out);
}

bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(kBlock), bb(kBlock);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() ||
        std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) {
      return false;
    }
  }
  return fa.eof() && fb.eof();
}

// Any request the transfer does not cover (the logout) gets status 0 and a zero reply.
bool AnswerOther(ServerTurn& turn) {
  CallContext ctx;
  const std::vector<uint8_t> zeros(turn.request.replyLength);
  return turn.io.SendReply(ctx, 0, zeros.data(), static_cast<uint32_t>(zeros.size())) == 0;
}

struct Bench {
  bool tls = false;
  std::unique_ptr<CmTlsContext> serverTls;
  std::unique_ptr<test::TestCa> ca;
  test::MappedDrive drive{u'U'};
  ConnectionSettingsHolder settings;
  TransferProgress progress;

  // TLS for the peers from a throw-away authority that the session trusts.
  bool Setup(bool useTls) {
    tls = useTls;
    ConnectionSettings& s = settings.settings;
    s.connectionType = 2;
    std::u16string(u"127.0.0.1").copy(s.redirName, 9);
    std::u16string(u"U:\\").copy(s.baseDirectory, 3);
    s.machineId = 4242;
    std::fill(std::begin(s.accessToken), std::end(s.accessToken), 0x5A);
    if (!tls) return true;
    ca = std::make_unique<test::TestCa>();
    const test::CertFiles files = ca->Server();
    CallContext ctx;
    if (CmTlsContext::CreateServer(ctx, files.cert, files.key, serverTls) != 0 ||
        EnableTls(ctx) != 0) {
      std::fprintf(stderr, "TLS: 0x%08X\n", ctx.GetCode());
      return false;
    }
    setenv("BUENG_CA_FILE", ca->caFile().c_str(), 1);
    return true;
  }

  uint32_t Make(CallContext& ctx, uint16_t redirectorPort, std::unique_ptr<CmMain>& out) {
    settings.settings.redirPort = redirectorPort;
    CmMainSetup setup;
    setup.progress = &progress;
    setup.identity = u"BENCH-SESSION";
    setup.clientName = u"bench";
    setup.settings = &settings;
    return CmMain::Create(ctx, std::move(setup), out);
  }
};

ScriptedRedirector::Script ToServer(const ScriptedSessionServer& server) {
  return [&server](size_t, const RedirectorRequest& r) {
    return ScriptedRedirector::GoAhead(r, server.port());
  };
}

void AllowClearData(size_t, KeyReply& reply) {
  reply.plainDataAllowed = true;
}

int Logins(Bench& b, double seconds) {
  ScriptedSessionServer server({.keyReply = AllowClearData}, b.serverTls.get());
  ScriptedRedirector redirector(ToServer(server), b.serverTls.get());
  uint64_t rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  double secs = 0;
  for (; rounds < 1000000 && secs < seconds; ++rounds, secs = Since(start)) {
    CallContext ctx;
    std::unique_ptr<CmMain> session;
    if (b.Make(ctx, redirector.port(), session) != 0 || session->Open(ctx, 2, 3, 0x10) != 0 ||
        session->secure() != b.tls || session->CloseSession(ctx) != 0) {
      std::fprintf(stderr, "login round %llu: 0x%08X\n", static_cast<unsigned long long>(rounds),
                   ctx.GetCode());
      return 1;
    }
  }
  if (server.connections() != rounds) {
    std::fprintf(stderr, "%zu connections for %llu rounds\n", server.connections(),
                 static_cast<unsigned long long>(rounds));
    return 1;
  }
  std::printf("login %s %llu rounds %.3f s %.1f /s\n", b.tls ? "tls" : "plain",
              static_cast<unsigned long long>(rounds), secs, rounds / secs);
  return 0;
}

int Transfer(Bench& b, const std::string& mode, uint64_t bytes) {
  const bool upload = mode.rfind("upload", 0) == 0;
  const bool resume = mode.ends_with("-resume");
  test::TempDir serverDir;
  const std::string serverFile = serverDir / "stored.bin";
  const std::string local = b.drive.host(upload ? "send.bin" : "got.bin");
  if (!WriteFile(upload ? local : serverFile, bytes)) {
    std::fprintf(stderr, "cannot write the %llu-byte file\n",
                 static_cast<unsigned long long>(bytes));
    return 1;
  }
  const uint64_t cut = resume ? bytes / 2 : UINT64_MAX;
  ScriptedSessionServer server({.keyReply = AllowClearData,
                                .request =
                                    [&](ServerTurn& t) {
                                      const uint64_t limit = t.connection == 0 ? cut : UINT64_MAX;
                                      if (t.request.type == wire::kUploadFile)
                                        return test::AnswerUploadToFile(t, serverFile, limit);
                                      if (t.request.type == wire::kDownloadFile)
                                        return test::AnswerDownloadFromFile(t, serverFile, limit);
                                      return AnswerOther(t);
                                    }},
                               b.serverTls.get());
  ScriptedRedirector redirector(ToServer(server), b.serverTls.get());

  CallContext ctx;
  std::unique_ptr<CmMain> session;
  if (b.Make(ctx, redirector.port(), session) != 0 || session->Open(ctx, 2, 3, 0x10) != 0) {
    std::fprintf(stderr, "login: 0x%08X\n", ctx.GetCode());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const uint32_t code =
      upload ? session->UploadFile(ctx, b.drive("send.bin"), "stored.bin", false)
             : session->DownloadWholeFile(ctx, b.drive("got.bin"), "stored.bin", false, false);
  const double secs = Since(start);
  if (code != 0) {
    std::fprintf(stderr, "%s: 0x%08X\n", mode.c_str(), ctx.GetCode());
    return 1;
  }
  const uint32_t reconnects = session->reconnectCount();
  if (session->CloseSession(ctx) != 0) {
    std::fprintf(stderr, "close: 0x%08X\n", ctx.GetCode());
    return 1;
  }
  session.reset();
  if (reconnects != (resume ? 1u : 0u) || !SameFiles(local, serverFile)) {
    std::fprintf(stderr, "%s: %u reconnections, the copies %s\n", mode.c_str(), reconnects,
                 SameFiles(local, serverFile) ? "agree" : "differ");
    return 1;
  }
  std::printf("%s %s %llu bytes %.3f s %.1f MB/s\n", mode.c_str(), b.tls ? "tls" : "plain",
              static_cast<unsigned long long>(bytes), secs, bytes / secs / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string mode = argv[1];
  const std::string kind = argv[2];
  if (kind != "plain" && kind != "tls") return Usage();
  Bench b;
  if (!b.Setup(kind == "tls")) return 1;
  if (mode == "login") return Logins(b, std::strtod(argv[3], nullptr));
  if (mode != "upload" && mode != "download" && mode != "upload-resume" &&
      mode != "download-resume") {
    return Usage();
  }
  return Transfer(b, mode, std::strtoull(argv[3], nullptr, 10));
}
