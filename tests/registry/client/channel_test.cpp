// The channel's request exchange over a socket pair whose far end the test
// plays by hand: what a caller whose send fails leaves behind for the others.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cchannel.h"
#include "channelproto.h"

namespace {

// A listening socket in a private directory, the channel connected to it and
// the daemon's end accepted.
class ChannelPeer : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/cvreg_channel_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = m_dir + "/sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    m_listen = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(m_listen, 0);
    ASSERT_EQ(bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(m_listen, 1), 0);
    m_channel = SmartCChannel(new CChannel(&addr));
    ASSERT_EQ(m_channel->init(), 0);
    m_peer = accept(m_listen, nullptr, nullptr);
    ASSERT_GE(m_peer, 0);
  }
  void TearDown() override {
    m_channel = SmartCChannel();
    if (m_peer >= 0) {
      close(m_peer);
    }
    if (m_listen >= 0) {
      close(m_listen);
    }
    unlink((m_dir + "/sock").c_str());
    rmdir(m_dir.c_str());
  }

  // The daemon's reply to reqId, written whole.
  void Reply(uint32_t reqId, const std::string &payload) {
    char header[RegPktHdrLength];
    ASSERT_EQ(ChannelProto::buildReqDataPktHdr(reqId, static_cast<int32_t>(payload.size()), header),
              0);
    std::string packet(header, sizeof header);
    packet += payload;
    ASSERT_EQ(write(m_peer, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  }

  std::string m_dir;
  int m_listen = -1;
  int m_peer = -1;
  SmartCChannel m_channel;
};

// The first caller holds the reading role; the daemon answers it and goes.
// The second caller's send then fails: its request must end failed at once,
// or the first, done with its own reply, hands the role to a caller that
// never reads, and every later waiter sleeps with nobody reading.
TEST_F(ChannelPeer, ARequestWhoseSendFailedIsNeverHandedTheReadingRole) {
  char data[] = "request";
  ClientReq first(m_channel->allocReqId());
  ASSERT_EQ(m_channel->submitReq(first.m_reqId, first, data, sizeof data), 0);
  Reply(first.m_reqId, "answer");
  ASSERT_EQ(shutdown(m_peer, SHUT_RDWR), 0);
  close(m_peer);
  m_peer = -1;

  ClientReq second(m_channel->allocReqId());
  int sent = -1;
  // The peer's close may take a moment to reach the sender's side.
  for (int i = 0;
       i < 1000 && (sent = m_channel->submitReq(second.m_reqId, second, data, sizeof data)) == 0;
       ++i) {
    m_channel->removeReq(second.m_reqId);
    usleep(1000);
  }
  ASSERT_EQ(sent, -1);
  char *reply = nullptr;
  int replyLen = 0;
  EXPECT_EQ(second.takeResult(&reply, &replyLen), -1);
  EXPECT_EQ(reply, nullptr);

  ASSERT_EQ(m_channel->waitForReply(first, &reply, &replyLen), 0);
  EXPECT_EQ(std::string(reply, static_cast<size_t>(replyLen)), "answer");
  delete[] reply;
  // Completed and failed: it was skipped when the role was passed on.
  EXPECT_FALSE(second.awaitTurn());
  m_channel->removeReq(second.m_reqId);
  m_channel->removeReq(first.m_reqId);
  EXPECT_EQ(m_channel->state(), State_Disconnected);
}

} // namespace
