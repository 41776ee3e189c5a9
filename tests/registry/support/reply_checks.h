// Checks on the daemon's replies shared by the in-process and the
// whole-process daemon tests: one request answered, and a batch of value
// queries whose replies may come in any order.
#ifndef CV_TESTS_REGISTRY_REPLY_CHECKS_H
#define CV_TESTS_REGISTRY_REPLY_CHECKS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "channelproto.h"
#include "daemon_fixture.h"
#include "msgproto.h"

namespace cvregtest {

// Reads the reply to a request sent under reqId: a data packet for that id
// whose payload parses as Resp. nullptr (and a failure) when it is not.
template <class Resp> std::unique_ptr<Resp> ReceiveReply(RawClient &client, uint32_t reqId) {
  auto reply = client.receive();
  EXPECT_TRUE(reply.has_value());
  if (!reply)
    return nullptr;
  EXPECT_EQ(reply->type, ChannelProto::ReqDataCarrierPacketType);
  EXPECT_EQ(reply->reqId, reqId);
  std::unique_ptr<Resp> response(Parse<Resp>(*reply));
  EXPECT_TRUE(response) << "reply does not parse: " << reply->payload;
  return response;
}

// Sends the request under reqId and reads its reply (ReceiveReply).
template <class Resp, class Req>
std::unique_ptr<Resp> Exchange(RawClient &client, uint32_t reqId, Req &request) {
  EXPECT_TRUE(client.send(reqId, request));
  return ReceiveReply<Resp>(client, reqId);
}

// Reads one reply for each id of `expected` (value queries sent under those
// ids): each a data packet for an id asked for and not answered before, a
// successful query response carrying exactly that id's bytes. Call it under
// ASSERT_NO_FATAL_FAILURE: it stops at the first reply it cannot use.
inline void ExpectQueryReplies(RawClient &client, const std::map<uint32_t, std::string> &expected) {
  std::set<uint32_t> seen;
  for (size_t n = 0; n < expected.size(); ++n) {
    auto reply = client.receive();
    ASSERT_TRUE(reply) << "reply " << n;
    ASSERT_EQ(reply->type, ChannelProto::ReqDataCarrierPacketType);
    auto wanted = expected.find(reply->reqId);
    ASSERT_NE(wanted, expected.end()) << "reply for id " << reply->reqId;
    EXPECT_TRUE(seen.insert(reply->reqId).second);
    std::unique_ptr<QueryValueRespMsg> r(Parse<QueryValueRespMsg>(*reply));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->m_status, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r->m_pValueData), r->m_valueDataLen),
              wanted->second);
  }
  EXPECT_EQ(seen.size(), expected.size());
}

} // namespace cvregtest

#endif
