// The framing in both roles: the client and the server role of CmCommIO against each other over
// the transport on loopback, plain and TLS (a certificate made at run time), hostile peers made of
// hand-built bytes, and the wire layout.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteCodec.h"
#include "base/EngineCodes.h"
#include "comm/CmCommIO.h"
#include "comm/CmListener.h"
#include "comm/CmTls.h"
#include "comm/CmWSock.h"
#include "comm/FrameChecksum.h"
#include "platform/Faults.h"
#include "support/MappedDrive.h"
#include "support/MemoryStream.h"
#include "support/TestCa.h"

namespace bueng {
namespace {

using test::MemoryStream;

constexpr uint8_t kKey[8] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 gen(seed);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

std::string AsString(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

enum class Transport { kPlain, kTls };

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kTls ? "tls" : "plain";
}

// The TLS contexts of both ends, from one throw-away authority for the whole run.
struct TlsEnds {
  test::TestCa ca;
  std::unique_ptr<CmTlsContext> server, client;
  TlsEnds() {
    CallContext ctx;
    const test::CertFiles files = ca.Server();
    EXPECT_EQ(CmTlsContext::CreateServer(ctx, files.cert, files.key, server), 0u);
    EXPECT_EQ(CmTlsContext::CreateClient(ctx, client), 0u);
  }
};

const TlsEnds& Tls() {
  static const TlsEnds ends;
  return ends;
}

// One connection on loopback: the client's end connected to 127.0.0.1, the server's end accepted
// by a listener on a port the system picked (with the server handshake for TLS).
struct Connection {
  std::unique_ptr<CmWSock> client, server;

  Connection(Transport transport, TransferProgress& clientProgress,
             TransferProgress& serverProgress) {
    const bool tls = transport == Transport::kTls;
    CmWSockOptions options;
    options.tls = tls;
    options.tlsContext = tls ? Tls().client.get() : nullptr;
    options.caFile = tls ? Tls().ca.caFile() : "";
    client = std::make_unique<CmWSock>(clientProgress, options);
    server = std::make_unique<CmWSock>(serverProgress, CmWSockOptions{});
    CallContext ctx;
    CmListener listener;
    EXPECT_EQ(listener.Listen(ctx, "127.0.0.1", 0), 0u);
    uint32_t accepted = 0;
    std::thread accept([&] {
      CallContext c;
      accepted = listener.Accept(c, 10000, tls ? Tls().server.get() : nullptr, 10000, *server);
    });
    EXPECT_EQ(client->Connect(ctx, "127.0.0.1", listener.port()), 0u);
    accept.join();
    EXPECT_EQ(accepted, 0u);
    EXPECT_EQ(client->secure(), tls);
  }
};

// A hand-built peer: sends its bytes and closes its end on a thread of its own, since an orderly
// close waits for the other end to close as well; the test closes that end before this joins.
class SendAndClose {
 public:
  SendAndClose(CmWSock& peer, const std::vector<uint8_t>& bytes)
      : thread_([&peer, &bytes] {
          CallContext ctx;
          EXPECT_EQ(peer.Send(ctx, 1000, bytes.data(), bytes.size()), 0u);
          (void)peer.Close(ctx);
        }) {}
  ~SendAndClose() { thread_.join(); }

 private:
  std::thread thread_;
};

// The framing's two roles over one connection.
struct Link {
  TransferProgress clientProgress, serverProgress;
  Connection connection;
  CmWSock& clientStream;
  CmWSock& serverStream;
  std::unique_ptr<CmCommIO> client, server;

  Link(Transport transport, bool messageEncryption, bool dataEncryption = true,
       TransferProgress* host = nullptr)
      : connection(transport, host ? *host : clientProgress, serverProgress),
        clientStream(*connection.client),
        serverStream(*connection.server) {
    client =
        std::make_unique<CmCommIO>(clientStream, host ? *host : clientProgress, CommRole::kClient);
    server = std::make_unique<CmCommIO>(serverStream, serverProgress, CommRole::kServer);
    for (CmCommIO* io : {client.get(), server.get()}) {
      io->SetTimeouts(5000, 5000, 5000);
      io->SetSessionKey(kKey);
      io->SetMessageEncryption(messageEncryption);
      io->SetDataEncryption(dataEncryption);
    }
  }
};

// A reply frame built by hand, in clear: the layout the client must accept.
std::vector<uint8_t> RawReply(uint8_t sequence, uint32_t status, const std::string& payload,
                              uint32_t lengthField) {
  std::vector<uint8_t> f;
  ByteWriter w(f);
  w.U32(frame::kReplyMagic);
  w.U32(0);
  w.U8(sequence);
  w.U32(status);
  w.U32(lengthField);
  w.Zeros(7);
  w.Bytes(payload.data(), payload.size());
  w.Zeros(frame::PadToBlock(payload.size()) - payload.size());
  FrameChecksum sum;
  sum.Update(f.data() + 8, 9).Update(f.data() + 24, payload.size());
  w.U32At(4, sum.value());
  return f;
}

TEST(FrameChecksumTest, IsTheReflectedTableWithoutInversions) {
  const auto& t = FrameChecksumTable();
  EXPECT_EQ(t[0], 0u);
  EXPECT_EQ(t[1], 0x77073096u);
  EXPECT_EQ(t[0x80], 0xEDB88320u);
  EXPECT_EQ(t[0xFF], 0x2D02EF8Du);
  // With the usual inversions around it the register gives the common CRC-32 check value.
  const char* check = "123456789";
  EXPECT_EQ(FrameChecksum(0xFFFFFFFFu).Update(reinterpret_cast<const uint8_t*>(check), 9).value() ^
                0xFFFFFFFFu,
            0xCBF43926u);
  // The byte rule, continued over two ranges, from 0 and without a final inversion.
  const auto data = Bytes(1000, 1);
  uint32_t c = 0;
  for (uint8_t b : data) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
  EXPECT_EQ(FrameChecksum().Update(data.data(), 333).Update(data.data() + 333, 667).value(), c);
  EXPECT_EQ(FrameChecksum().Update(nullptr, 0).value(), 0u);
}

// What the client puts on the wire: frame sizes, header fields, numbering and the length limit.
TEST(FramingTest, RequestFramesOnTheWire) {
  TransferProgress progress;
  MemoryStream wire;
  CmCommIO io(wire, progress);
  struct Case {
    uint32_t length;
    bool resend;
    uint32_t code;
    size_t wireBytes;
    uint8_t sequence;
  };
  const Case cases[] = {
      {0, false, 0, 24, 1},                        // an empty request is a bare header
      {13, false, 0, 40, 2},                       // padded with zeros to 8
      {5000, false, 0, 5024, 3},                   // the largest payload
      {5000, true, 0, 5024, 3},                    // a resend repeats the number
      {5001, false, code::kFrameBadLength, 0, 3},  // refused before anything is sent
  };
  const auto payload = Bytes(5001, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    wire.output().clear();
    CallContext ctx;
    CommRequest rq{0x2A, payload.data(), c.length, nullptr, 77};
    EXPECT_EQ(io.SendRequest(ctx, rq, c.resend), c.code);
    ASSERT_EQ(wire.output().size(), c.wireBytes);
    EXPECT_EQ(io.sequence(), c.sequence);
    if (c.wireBytes == 0) continue;
    ByteReader r(wire.output().data(), wire.output().size());
    EXPECT_EQ(r.U32(), frame::kRequestMagic);
    const uint32_t sum = r.U32();
    EXPECT_EQ(r.U8(), c.sequence);
    EXPECT_EQ(r.U32(), 0x2Au);
    EXPECT_EQ(r.U32(), c.length);
    EXPECT_EQ(r.U32(), 77u);
    EXPECT_EQ(r.U8() | r.U8() | r.U8(), 0);
    EXPECT_EQ(std::memcmp(wire.output().data() + 24, payload.data(), c.length), 0);
    for (size_t i = 24 + c.length; i < c.wireBytes; ++i) EXPECT_EQ(wire.output()[i], 0);
    EXPECT_EQ(sum, FrameChecksum()
                       .Update(wire.output().data() + 8, 13)
                       .Update(wire.output().data() + 24, c.length)
                       .value());
  }
  // The number wraps from 255 to 0.
  CallContext ctx;
  CommRequest empty;
  while (io.sequence() != 255) ASSERT_EQ(io.SendRequest(ctx, empty, false), 0u);
  ASSERT_EQ(io.SendRequest(ctx, empty, false), 0u);
  EXPECT_EQ(io.sequence(), 0);
}

class FramingLinkTest : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, FramingLinkTest,
                         ::testing::Values(Transport::kPlain, Transport::kTls), TransportName);

// Client and server role against each other: requests of every size, replies with data or a
// server's refusal, in clear and enciphered.
TEST_P(FramingLinkTest, BothRolesExchange) {
  struct Case {
    bool encrypted;
    uint32_t requestLength;
    uint32_t replyLength;
    uint32_t status;
    std::string text;  // sent for a nonzero status
    std::string literal;
  };
  const Case cases[] = {
      {false, 0, 0, 0, "", ""},
      {true, 0, 0, 0, "", ""},
      {true, 5000, 480, 0, "", ""},
      {true, 41, 20001, 0, "", ""},  // a reply has no cap of its own, only the request's length
      {false, 41, 9000, 0, "", ""},  // a reply longer than the text room
      {true, 87, 34, 0x200007DE, "login refused", "login refused"},
      {false, 87, 34, 0x200007D6, "account\x01off", "account?off"},
      {true, 87, 34, 0x20000999, "rubout\x7f", "rubout?"},
      {false, 87, 34, 0x20000999, std::string("shown\0hidden", 12), "shown"},  // to the zero byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.encrypted << " " << c.requestLength << " "
                                      << c.replyLength << " " << c.status);
    Link link(GetParam(), c.encrypted);
    const auto request = Bytes(c.requestLength, 3);
    const auto reply = Bytes(c.replyLength, 4);
    for (int round = 0; round < 2; ++round) {  // the chains are reset for each frame
      CallContext cctx, sctx;
      std::vector<uint8_t> got(c.replyLength);
      CommRequest rq{7, request.data(), c.requestLength, got.data(), c.replyLength};
      ASSERT_EQ(link.client->SendRequest(cctx, rq, false), 0u);
      ReceivedRequest in;
      ASSERT_EQ(link.server->ReceiveRequest(sctx, in), 0u);
      EXPECT_EQ(in.sequence, round + 1);
      EXPECT_EQ(in.type, 7u);
      EXPECT_EQ(in.replyLength, c.replyLength);
      EXPECT_EQ(in.payload, request);
      EXPECT_FALSE(in.repeated);
      if (c.status == 0) {
        std::thread server(
            [&] { ASSERT_EQ(link.server->SendReply(sctx, 0, reply.data(), c.replyLength), 0u); });
        EXPECT_EQ(link.client->ReceiveReply(cctx, rq), 0u);
        server.join();
        EXPECT_EQ(got, reply);
      } else {
        ASSERT_EQ(link.server->SendErrorReply(sctx, c.status, c.text), 0u);
        EXPECT_EQ(link.client->ReceiveReply(cctx, rq), c.status);
        EXPECT_EQ(cctx.kind(), CallContext::kLiteral);
        EXPECT_EQ(std::u16string(cctx.literalText()),
                  std::u16string(c.literal.begin(), c.literal.end()));
      }
    }
  }
}

// A payload one byte over the limit is refused before anything is sent: the connection stays in
// step, and the next request keeps the number.
TEST_P(FramingLinkTest, OverlongRequestSendsNothing) {
  Link link(GetParam(), true);
  const auto payload = Bytes(5001, 9);
  CallContext cctx, sctx;
  CommRequest overlong{3, payload.data(), 5001, nullptr, 0};
  EXPECT_EQ(link.client->SendRequest(cctx, overlong, false), code::kFrameBadLength);
  EXPECT_STREQ(cctx.module(), "CmCommIO");
  CommRequest largest{3, payload.data(), 5000, nullptr, 0};
  ASSERT_EQ(link.client->SendRequest(cctx, largest, false), 0u);
  ReceivedRequest in;
  ASSERT_EQ(link.server->ReceiveRequest(sctx, in), 0u);
  EXPECT_EQ(in.sequence, 1);
  EXPECT_FALSE(in.repeated);
  EXPECT_EQ(in.payload, std::vector<uint8_t>(payload.begin(), payload.begin() + 5000));
}

// A client against server bytes that are wrong in one way each.
TEST(FramingTest, ClientRefusesFaultyReplies) {
  const std::string longText(5000, 'x');
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t code;
    std::string literal;
    bool closed;
  };
  auto flip = [](std::vector<uint8_t> f, size_t at) {
    f[at] ^= 0x40;
    return f;
  };
  auto cut = [](std::vector<uint8_t> f, size_t n) {
    f.resize(n);
    return f;
  };
  const Case cases[] = {
      {"good", RawReply(1, 0, "abcd", 4), 0, "", false},
      {"wrong magic", flip(RawReply(1, 0, "abcd", 4), 0), code::kFrameBadMagic, "", false},
      {"wrong sequence", RawReply(2, 0, "abcd", 4), code::kFrameBadSequence, "", false},
      {"payload changed", flip(RawReply(1, 0, "abcd", 4), 25), code::kFrameBadChecksum, "", false},
      {"reply of another length", RawReply(1, 0, "abcdefgh", 8), code::kFrameBadLength, "", false},
      {"text cut at its zero", RawReply(1, 0x20000999, std::string("no\0more", 7), 7), 0x20000999,
       "no", false},
      {"text without a zero", RawReply(1, 0x20000999, "plain", 5), 0x20000999, "plain", false},
      {"text longer than any text", RawReply(1, 0x20000999, longText, 5000), code::kFrameBadLength,
       "", true},
      {"text length near 2^32", RawReply(1, 0x20000999, "", 0xFFFFFFFCu), code::kFrameBadLength, "",
       true},
      {"frame cut short", cut(RawReply(1, 0, "abcd", 4), 20), code::kConnectionClosed, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferProgress progress, peerProgress;
    Connection connection(Transport::kPlain, progress, peerProgress);
    CmCommIO io(*connection.client, progress);
    io.SetTimeouts(2000, 2000, 2000);
    CallContext ctx;
    uint8_t out[4] = {};
    CommRequest rq{1, nullptr, 0, out, 4};
    ASSERT_EQ(io.SendRequest(ctx, rq, false), 0u);
    SendAndClose peer(*connection.server, c.bytes);
    EXPECT_EQ(io.ReceiveReply(ctx, rq), c.code);
    if (c.code != 0) {
      EXPECT_STREQ(ctx.module(), c.code == code::kConnectionClosed ? "CmWSock" : "CmCommIO");
    }
    if (!c.literal.empty()) {
      EXPECT_EQ(std::u16string(ctx.literalText()),
                std::u16string(c.literal.begin(), c.literal.end()));
    }
    EXPECT_EQ(!connection.client->connected(), c.closed);
    if (c.code == 0) {
      EXPECT_EQ(std::memcmp(out, "abcd", 4), 0);
    }
    (void)connection.client->Close(ctx);
  }
}

// A server against client bytes that are wrong in one way each, and a resend after a reconnect.
TEST(FramingTest, ServerChecksRequests) {
  Link link(Transport::kPlain, true);
  CallContext cctx, sctx;
  CommRequest rq{5, reinterpret_cast<const uint8_t*>("hello"), 5, nullptr, 0};
  ReceivedRequest in;
  // New, then the same number again (a resend), then the next.
  ASSERT_EQ(link.client->SendRequest(cctx, rq, false), 0u);
  ASSERT_EQ(link.server->ReceiveRequest(sctx, in), 0u);
  EXPECT_FALSE(in.repeated);
  ASSERT_EQ(link.client->SendRequest(cctx, rq, true), 0u);
  ASSERT_EQ(link.server->ReceiveRequest(sctx, in), 0u);
  EXPECT_TRUE(in.repeated);
  EXPECT_EQ(in.sequence, 1);
  ASSERT_EQ(link.client->SendRequest(cctx, rq, false), 0u);
  ASSERT_EQ(link.server->ReceiveRequest(sctx, in), 0u);
  EXPECT_EQ(in.sequence, 2);
  // A successful reply of another length than the request expects is not sent.
  EXPECT_EQ(link.server->SendReply(sctx, 0, in.payload.data(), 1), code::kFrameBadLength);
  // A number that skips one.
  ASSERT_EQ(link.client->SendRequest(cctx, rq, false), 0u);
  ASSERT_EQ(link.client->SendRequest(cctx, rq, false), 0u);
  ASSERT_EQ(link.server->ReceiveRequest(sctx, in), 0u);
  EXPECT_EQ(link.server->ReceiveRequest(sctx, in), 0u);
  // Hand-built frames in clear.
  struct Case {
    const char* what;
    uint32_t magic;
    uint8_t sequence;
    uint32_t length;
    bool breakSum;
    uint32_t code;
  };
  const Case cases[] = {
      {"good", frame::kRequestMagic, 1, 5, false, 0},
      {"wrong magic", 0x12AB34CE, 1, 5, false, code::kFrameBadMagic},
      {"number skipped", frame::kRequestMagic, 3, 5, false, code::kFrameBadSequence},
      {"payload changed", frame::kRequestMagic, 1, 5, true, code::kFrameBadChecksum},
      {"over 5000 bytes", frame::kRequestMagic, 1, 5001, false, code::kFrameBadLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferProgress progress, peerProgress;
    Connection connection(Transport::kPlain, peerProgress, progress);
    CmCommIO server(*connection.server, progress, CommRole::kServer);
    server.SetTimeouts(2000, 2000, 2000);
    std::vector<uint8_t> f;
    ByteWriter w(f);
    w.U32(c.magic);
    w.U32(0);
    w.U8(c.sequence);
    w.U32(9);
    w.U32(c.length);
    w.U32(0);
    w.Zeros(3);
    w.Bytes("hello", 5);
    w.Zeros(3);
    w.U32At(4, FrameChecksum().Update(f.data() + 8, 13).Update(f.data() + 24, 5).value() ^
                   (c.breakSum ? 1u : 0u));
    CallContext ctx;
    SendAndClose peer(*connection.client, f);
    EXPECT_EQ(server.ReceiveRequest(ctx, in), c.code);
    if (c.code == 0) {
      EXPECT_EQ(AsString(in.payload), "hello");
    }
    (void)connection.server->Close(ctx);
  }
}

class FileTransferTest : public ::testing::Test {
 protected:
  test::MappedDrive drive_;
  platform::faults::ScopedReset faults_;
};

class FileTransferLinkTest : public FileTransferTest,
                             public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, FileTransferLinkTest,
                         ::testing::Values(Transport::kPlain, Transport::kTls), TransportName);

// A source over a byte vector, for the server role.
class VectorSource final : public ContentSource {
 public:
  explicit VectorSource(const std::vector<uint8_t>& v, size_t stopAt = SIZE_MAX)
      : v_(v), stop_(std::min(stopAt, v.size())) {}
  uint32_t Get(uint8_t* buffer, uint32_t capacity, uint32_t& length) override {
    length = static_cast<uint32_t>(std::min<size_t>(capacity, stop_ - at_));
    if (length) std::memcpy(buffer, v_.data() + at_, length);
    at_ += length;
    return 0;
  }

 private:
  const std::vector<uint8_t>& v_;
  size_t stop_;
  size_t at_ = 0;
};

class VectorSink final : public ContentSink {
 public:
  uint32_t Put(const uint8_t* data, uint32_t length) override {
    if (length == 0) {
      ended = true;
      return 0;
    }
    bytes.insert(bytes.end(), data, data + length);
    return 0;
  }
  std::vector<uint8_t> bytes;
  bool ended = false;
};

// The 20001-byte file on the wire: 8192, 8192 and the last 3617 bytes (3624 when enciphered).
TEST_F(FileTransferTest, SendFileBlocksOnTheWire) {
  const auto data = Bytes(20001, 5);
  drive_.dir().write("f.bin", AsString(data));
  for (const bool enciphered : {false, true}) {
    SCOPED_TRACE(enciphered);
    TransferProgress progress;
    MemoryStream wire;
    CmCommIO io(wire, progress);
    io.SetSessionKey(kKey);
    io.SetMessageEncryption(true);
    io.SetDataEncryption(enciphered);
    CallContext ctx;
    uint64_t remaining = 1;
    ASSERT_EQ(io.SendFile(ctx, drive_("f.bin"), 0, 0xFFFFFFFF, 0x1234, false, &remaining), 0u);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(wire.output().size(), 48u + (enciphered ? 8192 + 8192 + 3624 : 20001));
    EXPECT_EQ(progress.bytesTotal(), 20001u);
    EXPECT_EQ(progress.bytesDone(), 20001u);
    // The server role reads it back whole, with the announced position.
    MemoryStream in;
    in.SetInput(wire.output());
    CmCommIO reader(in, progress, CommRole::kServer);
    reader.SetSessionKey(kKey);
    reader.SetMessageEncryption(true);
    reader.SetDataEncryption(enciphered);
    uint32_t count = 0;
    uint64_t position = 0;
    ASSERT_EQ(reader.AcceptFileHeader(ctx, count, position), 0u);
    EXPECT_EQ(count, 20001u);
    EXPECT_EQ(position, 0x1234u);
    VectorSink sink;
    ASSERT_EQ(reader.AcceptFileData(ctx, sink, count), 0u);
    EXPECT_EQ(sink.bytes, data);
    EXPECT_TRUE(sink.ended);
  }
}

// A file longer than one transfer's count goes as consecutive transfers, each resuming where the
// last ended; an offset inside the file and a limit are honoured.
TEST_P(FileTransferLinkTest, LongFileGoesAsConsecutiveTransfers) {
  const auto data = Bytes(10000, 6);
  drive_.dir().write("big.bin", AsString(data));
  Link link(GetParam(), true);
  link.client->SetMaxSendCount(4096);
  std::vector<uint8_t> received;
  std::thread server([&] {
    CallContext ctx;
    for (int i = 0; i < 3; ++i) {
      uint32_t count = 0;
      uint64_t position = 0;
      ASSERT_EQ(link.server->AcceptFileHeader(ctx, count, position), 0u);
      EXPECT_EQ(position, received.size());
      VectorSink sink;
      ASSERT_EQ(link.server->AcceptFileData(ctx, sink, count), 0u);
      received.insert(received.end(), sink.bytes.begin(), sink.bytes.end());
    }
  });
  CallContext ctx;
  uint64_t offset = 0, remaining = 0;
  std::vector<uint64_t> rests;
  do {
    ASSERT_EQ(link.client->SendFile(ctx, drive_("big.bin"), offset, 0xFFFFFFFF, offset, offset != 0,
                                    &remaining),
              0u);
    rests.push_back(remaining);
    offset = data.size() - remaining;
  } while (remaining > 0);
  server.join();
  EXPECT_EQ(rests, (std::vector<uint64_t>{5904, 1808, 0}));
  EXPECT_EQ(received, data);
}

// Server to client: a download replaces the target only when whole; one cut mid-way leaves the
// target as it was and resumes from the partial file; a resume without a partial file continues
// the target's own bytes.
TEST_P(FileTransferLinkTest, DownloadIsWholeOrResumable) {
  const auto data = Bytes(50000, 7);
  drive_.dir().write("cat.vdb", "old catalog");
  for (const bool enciphered : {true, false}) {
    SCOPED_TRACE(enciphered);
    // First attempt: the server announces everything and breaks off after 20000 bytes.
    {
      Link link(GetParam(), true, enciphered);
      std::thread server([&] {
        CallContext ctx;
        ReceivedRequest in;
        ASSERT_EQ(link.server->ReceiveRequest(ctx, in), 0u);
        ASSERT_EQ(link.server->SendReply(ctx, 0, nullptr, 0), 0u);
        VectorSource source(data, 20000);
        EXPECT_EQ(link.server->ServeFile(ctx, source, data.size()), code::kFrameShortFile);
        (void)link.serverStream.Close(ctx);
      });
      CallContext ctx;
      CommRequest rq{13, nullptr, 0, nullptr, 0};
      ASSERT_EQ(link.client->SendRequest(ctx, rq, false), 0u);
      ASSERT_EQ(link.client->ReceiveReply(ctx, rq), 0u);
      EXPECT_EQ(link.client->ReceiveFile(ctx, drive_("cat.vdb"), {}), code::kConnectionClosed);
      (void)link.clientStream.Close(ctx);
      server.join();
      EXPECT_EQ(drive_.dir().read("cat.vdb"), "old catalog");
      EXPECT_EQ(drive_.dir().read("cat.vdb.part").size(), 16384u);  // whole blocks only
    }
    // The resume on a new connection sends the rest; the partial file is appended to.
    {
      Link link(GetParam(), true, enciphered);
      const size_t have = drive_.dir().read("cat.vdb.part").size();
      std::vector<uint8_t> rest(data.begin() + static_cast<long>(have), data.end());
      std::thread server([&] {
        CallContext ctx;
        ReceivedRequest in;
        ASSERT_EQ(link.server->ReceiveRequest(ctx, in), 0u);
        ASSERT_EQ(link.server->SendReply(ctx, 0, nullptr, 0), 0u);
        VectorSource source(rest);
        ASSERT_EQ(link.server->ServeFile(ctx, source, rest.size()), 0u);
      });
      CallContext ctx;
      CommRequest rq{13, nullptr, 0, nullptr, 0};
      ASSERT_EQ(link.client->SendRequest(ctx, rq, false), 0u);
      ASSERT_EQ(link.client->ReceiveReply(ctx, rq), 0u);
      ReceiveFileOptions resume;
      resume.append = true;
      ASSERT_EQ(link.client->ReceiveFile(ctx, drive_("cat.vdb"), resume), 0u);
      server.join();
      EXPECT_EQ(drive_.dir().read("cat.vdb"), AsString(data));
      EXPECT_FALSE(std::filesystem::exists(drive_.host("cat.vdb.part")));
      EXPECT_EQ(std::filesystem::status(drive_.host("cat.vdb")).permissions() &
                    std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    drive_.dir().write("cat.vdb", "old catalog");
  }
  // Append without a partial file keeps the target's 100 bytes in front.
  drive_.dir().write("hundred", std::string(100, 'h'));
  Link link(GetParam(), false, false);
  std::thread server([&] {
    CallContext ctx;
    VectorSource source(data);
    ASSERT_EQ(link.server->ServeFile(ctx, source, 300), 0u);
  });
  CallContext ctx;
  ReceiveFileOptions append;
  append.append = true;
  ASSERT_EQ(link.client->ReceiveFile(ctx, drive_("hundred"), append), 0u);
  server.join();
  EXPECT_EQ(drive_.dir().read("hundred"),
            std::string(100, 'h') + std::string(data.begin(), data.begin() + 300));
}

// Downloads that must not be taken: each leaves the target as it was.
TEST_P(FileTransferLinkTest, RefusedDownloadsLeaveTheTarget) {
  const auto data = Bytes(30000, 8);
  enum class Header { kServed, kHandBuilt, kFromResetChain };
  struct Case {
    const char* what;
    Header header;
    uint64_t announced;  // a hand-built header's count (sent in clear)
    uint64_t maxBytes;
    uint64_t floor;
    bool writeFails;  // the disk is full at the first write
    bool cancel;      // the host stops the transfer
    uint32_t code;
  };
  constexpr uint64_t kAny = frame::kMaxReceiveCount;
  const Case cases[] = {
      {"whole", Header::kServed, 0, kAny, 0, false, false, 0},
      {"count over the caller's limit", Header::kServed, 0, 29999, 0, false, false,
       code::kFrameBadLength},
      {"count near 2^64", Header::kHandBuilt, ~uint64_t{0} - 3, kAny, 0, false, false,
       code::kFrameBadLength},
      {"no room above the floor", Header::kServed, 0, kAny, uint64_t{1} << 60, false, false,
       code::kCatalogDiskFull},
      {"header from a reset chain", Header::kFromResetChain, 0, kAny, 0, false, false,
       code::kFrameBadMagic},
      {"disk full", Header::kServed, 0, kAny, 0, true, false, 112},
      {"cancelled", Header::kServed, 0, kAny, 0, false, true, code::kCommCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drive_.dir().write("t.bin", "previous");
    struct Host final : TransferProgress {
      bool stop = false;
      int Report(CommEvent, const EventData&) override { return stop ? 1 : 0; }
    } host;
    host.stop = c.cancel;
    Link link(GetParam(), c.header != Header::kHandBuilt, true, &host);
    std::thread server([&] {
      CallContext ctx;
      ReceivedRequest in;
      ASSERT_EQ(link.server->ReceiveRequest(ctx, in), 0u);
      ASSERT_EQ(link.server->SendReply(ctx, 0, nullptr, 0), 0u);
      VectorSource source(data);
      if (c.header == Header::kServed) {
        (void)link.server->ServeFile(ctx, source, data.size());
      } else if (c.header == Header::kFromResetChain) {
        TransferProgress p;
        CmCommIO fresh(link.serverStream, p, CommRole::kServer);
        fresh.SetSessionKey(kKey);
        fresh.SetMessageEncryption(true);
        fresh.SetDataEncryption(true);
        (void)fresh.ServeFile(ctx, source, data.size());
      } else {
        std::vector<uint8_t> h;
        ByteWriter w(h);
        w.U32(frame::kFileReceiveMagic);
        w.U32(0);
        w.U64(c.announced);
        w.Zeros(32);
        w.U32At(4, FrameChecksum().Update(h.data() + 8, 34).value());
        (void)link.serverStream.Send(ctx, 1000, h.data(), h.size());
      }
      (void)link.serverStream.Close(ctx);
    });
    CallContext ctx;
    CommRequest rq{13, nullptr, 0, nullptr, 0};
    ASSERT_EQ(link.client->SendRequest(ctx, rq, false), 0u);
    ASSERT_EQ(link.client->ReceiveReply(ctx, rq), 0u);
    ReceiveFileOptions options;
    options.maxBytes = c.maxBytes;
    options.minimumFreeBytes = c.floor;
    if (c.writeFails) platform::faults::Arm(platform::faults::Op::Write, 1, ENOSPC);
    EXPECT_EQ(link.client->ReceiveFile(ctx, drive_("t.bin"), options), c.code);
    platform::faults::Reset();
    if (c.cancel) {
      EXPECT_STREQ(ctx.module(), "TransferProgress");
    }
    (void)link.clientStream.Close(ctx);
    server.join();
    EXPECT_EQ(drive_.dir().read("t.bin"), c.code ? std::string("previous") : AsString(data));
  }
}

}  // namespace
}  // namespace bueng
