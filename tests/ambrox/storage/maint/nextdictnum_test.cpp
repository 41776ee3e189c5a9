// setNextDictNum: the refusals, and a number reaching the dictionary.
#include "maint/support/maint_env.h"

#include <gtest/gtest.h>

using namespace maint_test;

namespace {

// Statuses are checked together with the list that MaintLayer records, because a status alone
// cannot tell an ignored number from one passed on: 0 and 1 return TK_OK yet add nothing. The test
// does not clear the list, so later checks build on earlier ones.
TEST(NextDictNum, RefusalsAndTheNumberThatReachesTheDictionary) {
  MaintDb db;
  ASSERT_EQ(TK_OK, db.setUp());
  F_Db *pDb = db.db();
  const TKUINT kElementDefs = 0xFFFFFE00;
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, pDb->setNextDictNum(kElementDefs, 100));
  ASSERT_EQ(TK_OK, db.beginRead());
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, pDb->setNextDictNum(kElementDefs, 100));
  ASSERT_EQ(TK_OK, db.commit());
  EXPECT_TRUE(MaintLayer::get().nextDictNums().empty());

  ASSERT_EQ(TK_OK, db.begin());
  // Numbers below 2 change nothing.
  EXPECT_EQ(TK_OK, pDb->setNextDictNum(kElementDefs, 0));
  EXPECT_EQ(TK_OK, pDb->setNextDictNum(kElementDefs, 1));
  EXPECT_TRUE(MaintLayer::get().nextDictNums().empty());
  EXPECT_EQ(TK_OK, pDb->setNextDictNum(0xFFFFFE06, 2));
  EXPECT_EQ(TK_OK, pDb->setNextDictNum(kElementDefs, 100));
  // The boundary value 2 must be present, and the pairs must stand in call order.
  const std::vector<std::pair<TKUINT, TKUINT>> want = {{0xFFFFFE06, 2}, {kElementDefs, 100}};
  EXPECT_EQ(want, MaintLayer::get().nextDictNums());
  // A transaction that can only be aborted says so.
  pDb->setMustAbortTrans(TK_ERR_MEM);
  EXPECT_EQ(TK_ERR_MEM, pDb->setNextDictNum(kElementDefs, 200));
  // The unchanged list shows that 200 was refused before it reached the layer.
  EXPECT_EQ(want, MaintLayer::get().nextDictNums());
  ASSERT_EQ(TK_OK, db.abort());
}

} // namespace
