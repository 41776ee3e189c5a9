// The list manager: items on several lists, one reference per list.
#include "umbo/umbo.h"

#include <gtest/gtest.h>

namespace {

int g_destroyed = 0;

class Item : public F_ListItem {
public:
  Item(F_ListManager *pMgr, int id) : m_id(id) { setup(pMgr, m_nodes, 2); }
  ~Item() override { g_destroyed++; }
  int m_id;

private:
  F_ListNode m_nodes[2];
};

class ListTest : public testing::Test {
protected:
  void SetUp() override { g_destroyed = 0; }
  F_ListNode m_heads[2];
};

TEST_F(ListTest, InsertGetAndRemoveKeepOrderAndCounts) {
  F_ListManager mgr(m_heads, 2);
  Item *a = new Item(&mgr, 1);
  Item *b = new Item(&mgr, 2);
  Item *c = new Item(&mgr, 3);

  mgr.insertLast(0, b);
  mgr.insertFirst(0, a);
  mgr.insertLast(0, c);
  EXPECT_EQ(mgr.getItemCount(0), 3u);
  EXPECT_EQ(mgr.getItem(0, 0), a);
  EXPECT_EQ(mgr.getItem(0, 1), b);
  EXPECT_EQ(mgr.getItem(0, 2), c);
  EXPECT_EQ(mgr.getItem(0, 3), nullptr);
  EXPECT_EQ(mgr.getItem(1, 0), nullptr);
  EXPECT_EQ(b->getRefCount(), 2);
  EXPECT_TRUE(b->isInList());

  mgr.removeItem(0, b);
  EXPECT_EQ(b->getRefCount(), 1);
  EXPECT_FALSE(b->isInList());
  EXPECT_EQ(mgr.getItem(0, 1), c);
  EXPECT_EQ(m_heads[0].pNextItem, a);
  EXPECT_EQ(m_heads[0].pPrevItem, c);
  EXPECT_EQ(mgr.getItemCount(0), 2u);

  // An item that is not on the list is ignored.
  mgr.removeItem(0, b);
  EXPECT_EQ(b->getRefCount(), 1);
  EXPECT_EQ(mgr.getItemCount(0), 2u);

  // Removing the first and the last item fixes the head.
  mgr.removeItem(0, a);
  mgr.removeItem(0, c);
  EXPECT_EQ(m_heads[0].pNextItem, nullptr);
  EXPECT_EQ(m_heads[0].pPrevItem, nullptr);
  EXPECT_EQ(mgr.getItemCount(0), 0u);

  a->Release();
  b->Release();
  c->Release();
  EXPECT_EQ(g_destroyed, 3);
}

TEST_F(ListTest, ItemOnTwoListsIsReleasedOncePerList) {
  F_ListManager mgr(m_heads, 2);
  Item *a = new Item(&mgr, 1);
  Item *b = new Item(&mgr, 2);
  mgr.insertLast(0, a);
  mgr.insertLast(1, a);
  mgr.insertLast(1, b);
  EXPECT_EQ(a->getRefCount(), 3);
  EXPECT_EQ(mgr.getItemCount(F_ALL_LISTS), 3u);

  // The lists now hold the only references.
  a->Release();
  b->Release();
  EXPECT_EQ(g_destroyed, 0);

  mgr.clearList(F_ALL_LISTS);
  EXPECT_EQ(g_destroyed, 2);
  EXPECT_EQ(mgr.getItemCount(F_ALL_LISTS), 0u);
}

TEST_F(ListTest, RemoveFromEveryListAndDestroyingTheManager) {
  Item *kept;
  {
    F_ListManager mgr(m_heads, 2);
    Item *a = new Item(&mgr, 1);
    kept = new Item(&mgr, 2);
    mgr.insertFirst(0, a);
    mgr.insertFirst(1, a);
    a->removeFromList(F_ALL_LISTS);
    EXPECT_EQ(a->getRefCount(), 1);
    EXPECT_EQ(mgr.getItemCount(F_ALL_LISTS), 0u);

    // The lists hold the last references when the item leaves them.
    mgr.insertFirst(0, a);
    mgr.insertFirst(1, a);
    a->Release();
    a->removeFromList(F_ALL_LISTS);
    EXPECT_EQ(g_destroyed, 1);

    mgr.insertLast(1, kept);
    EXPECT_EQ(kept->getRefCount(), 2);
  }
  // The manager's destructor cleared its lists.
  EXPECT_EQ(kept->getRefCount(), 1);
  kept->Release();
  EXPECT_EQ(g_destroyed, 2);
}

} // namespace
