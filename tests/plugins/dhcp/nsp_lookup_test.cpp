// Lookups of the DHCP-learned server provider over stores filled as
// interface handling fills them: what Begin refuses, which servers a name
// selects, the result's form and size, and the end of a lookup.
#include "fresh_child.h"
#include "nsp_contract.h"
#include "nsp_whitebox.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace nsptest_dhcp;

// Calls the provider from Begin through Next to End and compares statuses, sizes, bytes and the
// state of the event. The stores are filled directly through AddServers, so the results and their
// order are known in advance. WithStores prepares them and hands the provider to a test body. Some
// bodies read through LookupAll; others hold the handle and the event themselves, to look at or
// change something between two calls.
class nsp_lookup : public cvplugintest::RegistryTest {};

// The provider with three interfaces' servers: 192.0.2.2 tree "TOLVAR-TREE"
// (two servers), 192.0.2.3 tree "OTHER", 192.0.2.4 without a tree.
void WithStores(const std::function<void(IKstl *, INSP *)> &body) {
  nettest::InNetNamespace([&body] {
    IKstl *k = Load();
    ASSERT_NE(k, nullptr);
    INSP *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    // The start may have queued interface events of its own. They are handled first, so that they
    // cannot mix with the records added below.
    ASSERT_TRUE(WaitEventsIdle());
    // Lookups return the servers in the order of these calls, which is what lets the tests compare
    // whole lists and use fixed indexes.
    AddServers("192.0.2.2", u"TOLVAR-TREE", {"198.51.100.7", "198.51.100.8"});
    AddServers("192.0.2.3", u"OTHER", {"198.51.100.9"});
    AddServers("192.0.2.4", std::nullopt, {"198.51.100.10"});
    body(k, provider);
    provider->lpVtbl->Release(provider);
  });
}

std::vector<std::u16string> Names(const Walk &walk) {
  std::vector<std::u16string> out;
  for (const Found &f : walk.results) {
    out.push_back(f.name);
  }
  return out;
}

TEST_F(nsp_lookup, WithoutNameEveryServerOnePerNextThenNine) {
  WithStores([](IKstl *k, INSP *provider) {
    const UINT32 flags = NSP_RETURN_NAME | NSP_RETURN_CLASS | NSP_RETURN_ADDRESSES;
    const Walk walk = LookupAll(provider, k, flags);
    EXPECT_EQ(walk.begin, 0u);
    EXPECT_EQ(Addresses(walk), (std::vector<std::string>{"198.51.100.7", "198.51.100.8",
                                                         "198.51.100.9", "198.51.100.10"}));
    // The last server's interface has no tree. That gives an empty name, not a missing result.
    EXPECT_EQ(Names(walk),
              (std::vector<std::u16string>{u"TOLVAR-TREE", u"TOLVAR-TREE", u"OTHER", u""}));
    for (const Found &f : walk.results) {
      // The port is in network byte order: 0x020C is 524.
      EXPECT_EQ(f.portBytes[0], 0x02);
      EXPECT_EQ(f.portBytes[1], 0x0C);
      EXPECT_TRUE(f.hasClass);
      EXPECT_TRUE(f.hasName);
      // 136 for the fixed part, 16 for the class, 52 for the address, and 24 plus two bytes per
      // character for the name. For "TOLVAR-TREE" that is 228 + 22 = 250, for the empty name 228.
      EXPECT_EQ(f.size, 136u + 16 + 52 + 24 + f.name.size() * 2);
    }
    EXPECT_EQ(walk.end, Nsp(9));
  });
}

TEST_F(nsp_lookup, NameSelectsTheServersOfMatchingTreesWithoutRegardToCase) {
  WithStores([](IKstl *k, INSP *provider) {
    const UINT32 flags = NSP_RETURN_NAME | NSP_RETURN_ADDRESSES;
    std::u16string wide = u"tolvar-Tree";
    Walk walk = LookupAll(provider, k, flags, &wide);
    EXPECT_EQ(Addresses(walk), (std::vector<std::string>{"198.51.100.7", "198.51.100.8"}));
    // A UTF-16 query gets its own name back.
    EXPECT_EQ(Names(walk), (std::vector<std::u16string>{wide, wide}));
    EXPECT_EQ(walk.end, Nsp(9));

    // An 8-bit name, from the ANSI page: the stored tree name comes back.
    std::string narrow = "other";
    walk = LookupAll(provider, k, flags, nullptr, &narrow);
    EXPECT_EQ(Addresses(walk), std::vector<std::string>{"198.51.100.9"});
    EXPECT_EQ(Names(walk), std::vector<std::u16string>{u"OTHER"});
    EXPECT_EQ(walk.end, Nsp(9));

    std::u16string none = u"NO-SUCH-TREE";
    walk = LookupAll(provider, k, flags, &none);
    EXPECT_TRUE(walk.results.empty());
    EXPECT_EQ(walk.end, Nsp(19)) << "nothing found at the first Next";
  });
}

// Only the first 128 characters of an asked name are kept, on either side.
TEST_F(nsp_lookup, LongNamesMatchOnTheirFirst128Characters) {
  WithStores([](IKstl *k, INSP *provider) {
    // Cut to 128 characters, this tree and the first query differ in case alone, so they match
    // although both are 150 long.
    const std::u16string tree(150, u'A');
    AddServers("192.0.2.5", tree, {"198.51.100.11"});
    std::u16string same(150, u'a');
    EXPECT_EQ(Addresses(LookupAll(provider, k, NSP_RETURN_ADDRESSES, &same)),
              std::vector<std::string>{"198.51.100.11"});
    // 130 characters: the two Zs lie past the cut and do not count.
    std::u16string prefix = std::u16string(128, u'a') + u"ZZ";
    EXPECT_EQ(Addresses(LookupAll(provider, k, NSP_RETURN_ADDRESSES, &prefix)),
              std::vector<std::string>{"198.51.100.11"});
    // One character below the cut. 127 against the 128 that are kept is no match, so a mere prefix
    // of a tree name does not select it.
    std::u16string shorter(127, u'a');
    EXPECT_EQ(LookupAll(provider, k, NSP_RETURN_ADDRESSES, &shorter).end, Nsp(19));
  });
}

TEST_F(nsp_lookup, BeginRefusals) {
  WithStores([](IKstl *k, INSP *provider) {
    GUID server = NSP_SERVER_CLASS_ID;
    GUID directory = NSP_DIRECTORY_CLASS_ID;
    // Family 6 alone is refused, but a list that also holds family 2 is accepted, even with family
    // 2 in second place.
    AFPROTOCOLS v6only[] = {{6, 0}};
    AFPROTOCOLS mixed[] = {{6, 0}, {2, 6}};
    // The UTF-16 limit lies between 255 and 256 characters: 255 x 2 = 510 bytes pass, 256 x 2 =
    // 512 do not. For 8-bit names 128 bytes pass and 129 do not.
    std::u16string wide510(255, u'x');
    std::u16string wide512(256, u'x');
    std::string narrow128(128, 'x');
    std::string narrow129(129, 'x');
    struct Case {
      const char *what;
      // Edits a fresh query just before Begin. The class ids, family lists and strings it captures
      // by reference live in the enclosing body and so outlast the loop over the cases.
      std::function<void(Query &)> change;
      UINT32 flags;
      KSSTATUS expected;
    };
    const Case cases[] = {
        {"server class", [&](Query &q) { q.info.pServiceClassId = &server; }, 0, Nsp(19)},
        {"directory class", [&](Query &q) { q.info.pServiceClassId = &directory; }, 0, 0},
        {"flag 0x8000", [](Query &) {}, NSP_NETWORK, Nsp(19)},
        {"flag 0x2", [](Query &) {}, NSP_FLAG_NOT_SERVED, Nsp(8)},
        {"families {6}",
         [&](Query &q) {
           q.info.afProtocolCount = 1;
           q.info.pAfProtocols = v6only;
         },
         0, Nsp(19)},
        {"families {6, 2}",
         [&](Query &q) {
           q.info.afProtocolCount = 2;
           q.info.pAfProtocols = mixed;
         },
         0, 0},
        {"families without array", [](Query &q) { q.info.afProtocolCount = 1; }, 0, Nsp(19)},
        {"name space 9", [](Query &q) { q.info.nameSpace = 9; }, 0, Nsp(4)},
        {"name space 0", [](Query &q) { q.info.nameSpace = 0; }, 0, 0},
        {"UTF-16 of 510 bytes", [&](Query &q) { q = Query(&wide510); }, 0, 0},
        {"UTF-16 of 512 bytes", [&](Query &q) { q = Query(&wide512); }, 0, Nsp(19)},
        {"8-bit of 128 bytes", [&](Query &q) { q = Query(nullptr, &narrow128); }, 0, 0},
        {"8-bit of 129 bytes", [&](Query &q) { q = Query(nullptr, &narrow129); }, 0, Nsp(19)},
        {"string type 3",
         [&](Query &q) {
           q = Query(&wide510);
           q.name.stringType = 3;
         },
         0, Nsp(19)},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Query query;
      c.change(query);
      // Some cases assign a whole temporary Query, and the copied pointer would still aim at the
      // name inside that temporary, which is gone by now. A null pointer is left as it is, since
      // it means that no name is asked.
      if (query.info.pDescServiceInstanceName != nullptr) {
        query.info.pDescServiceInstanceName = &query.name; // after the copy
      }
      HANDLE event = nullptr;
      ASSERT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoNotificationEvent, &event), 0u);
      // All bits are set beforehand. If Begin wrote just the low 32 bits, the upper half would
      // stay 0xFFFFFFFF and the check for zero extension would fail.
      HANDLE lookup = reinterpret_cast<HANDLE>(~0ull);
      EXPECT_EQ(provider->lpVtbl->NspLookupServiceBegin(provider, &query.info, nullptr, c.flags,
                                                        event, &lookup),
                c.expected);
      if (c.expected == 0) {
        EXPECT_EQ(reinterpret_cast<UINT64>(lookup) >> 32, 0u) << "zero-extended";
        // A wait of zero does not block; it tells whether the event is already signalled when
        // Begin returns.
        EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 0), 0u);
        // Ended just for the accepted cases, since a refused Begin leaves no lookup to end.
        EXPECT_EQ(provider->lpVtbl->NspLookupServiceEnd(provider, lookup), 0u);
      }
      k->lpVtbl->KsoDestroyEvent(k, event);
    }
  });
}

TEST_F(nsp_lookup, TooSmallBufferOffersTheSameAddressAgain) {
  WithStores([](IKstl *k, INSP *provider) {
    Query query;
    HANDLE event = nullptr;
    ASSERT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoNotificationEvent, &event), 0u);
    HANDLE lookup = nullptr;
    const UINT32 flags = NSP_RETURN_NAME | NSP_RETURN_CLASS | NSP_RETURN_ADDRESSES;
    ASSERT_EQ(provider->lpVtbl->NspLookupServiceBegin(provider, &query.info, nullptr, flags, event,
                                                      &lookup),
              0u);
    // 136 + 16 + 52 + 24 + 22 = 250 bytes.
    const UINT32 needed = 136 + 16 + 52 + 24 + 22; // "TOLVAR-TREE"
    // Two ways to be short: size 0 with no buffer at all, and 249, one byte below the need. Both
    // answer code 7 and write 250 back to the size.
    for (UINT32 offered : {0u, needed - 1}) {
      // Begin and an earlier Next can leave the event signalled; without the reset the wait below
      // would prove nothing about this call.
      k->lpVtbl->KsoResetEvent(k, event, nullptr);
      std::vector<UINT8> buffer(needed);
      UINT32 size = offered;
      EXPECT_EQ(provider->lpVtbl->NspLookupServiceNext(
                    provider, lookup, &size,
                    offered == 0 ? nullptr : reinterpret_cast<NSPServiceInfo *>(buffer.data())),
                Nsp(7));
      EXPECT_EQ(size, needed);
      EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 0), 0u) << "signalled after code 7";
    }
    // Eight guard bytes follow the result. The size passed is still 250, so a write past it would
    // change one of the 0xEE bytes.
    std::vector<UINT8> buffer(needed + 8, 0xEE);
    UINT32 size = needed;
    k->lpVtbl->KsoResetEvent(k, event, nullptr);
    ASSERT_EQ(provider->lpVtbl->NspLookupServiceNext(
                  provider, lookup, &size, reinterpret_cast<NSPServiceInfo *>(buffer.data())),
              0u);
    EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 0), 0u) << "signalled after a result";
    EXPECT_TRUE(nsptest::CheckResultLayout(buffer.data(), needed, NS_DHCP_SERVERS,
                                           CLSID_PellorDHCPNSP, 16));
    for (UINT32 i = needed; i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], 0xEE) << "nothing written past the result";
    }
    // The first address, not the second: code 7 consumed nothing.
    NSPServiceInfo head;
    std::memcpy(&head, buffer.data(), sizeof head);
    EXPECT_EQ(head.nameSpace, NS_DHCP_SERVERS);
    EXPECT_EQ(head.addrInfoCount, 1u);
    // The address entry comes after the fixed part and the class: 136 + 16 = 152.
    const UINT8 *entry = buffer.data() + 152;
    // The socket address starts at byte 20 of the entry: family 2, the port bytes 0x02 0x0C, then
    // 198.51.100.7.
    const UINT8 expected[] = {2, 0, 0,  0, 1, 0, 0, 0, 6,    0,    0,   0,  16,  0,
                              0, 0, 16, 0, 0, 0, 2, 0, 0x02, 0x0C, 198, 51, 100, 7};
    EXPECT_EQ(std::memcmp(entry, expected, sizeof expected), 0);

    // A Next without a size pointer, then the end twice.
    EXPECT_EQ(provider->lpVtbl->NspLookupServiceNext(provider, lookup, nullptr, nullptr), Nsp(4));
    EXPECT_EQ(provider->lpVtbl->NspLookupServiceEnd(provider, lookup), 0u);
    EXPECT_EQ(provider->lpVtbl->NspLookupServiceEnd(provider, lookup), Nsp(3));
    // The ended handle is what gets reported here, with code 3, although the buffer is missing as
    // well.
    size = needed;
    EXPECT_EQ(provider->lpVtbl->NspLookupServiceNext(provider, lookup, &size, nullptr), Nsp(3));
    // This call takes no lookup handle, so it can be made after the end; the provider answers it
    // with a failure status.
    EXPECT_EQ(provider->lpVtbl->NspSetService(provider, &query.info, nullptr, 1, 0), 0xC7F2000Du);
    k->lpVtbl->KsoDestroyEvent(k, event);
  });
}

// After a code 9 or 19 the event is not signalled.
TEST_F(nsp_lookup, EndOfResultsDoesNotSignal) {
  WithStores([](IKstl *k, INSP *provider) {
    std::u16string none = u"NONE";
    // Without a name the walk passes every server and ends with 9; the unknown name ends with 19
    // at its first Next. The casts give both entries one type, which the loop needs to deduce its
    // list.
    for (const std::u16string *name : {static_cast<const std::u16string *>(nullptr),
                                       static_cast<const std::u16string *>(&none)}) {
      Query query(name);
      HANDLE event = nullptr;
      ASSERT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoNotificationEvent, &event), 0u);
      HANDLE lookup = nullptr;
      ASSERT_EQ(provider->lpVtbl->NspLookupServiceBegin(provider, &query.info, nullptr, 0, event,
                                                        &lookup),
                0u);
      std::vector<UINT8> buffer(512);
      KSSTATUS st = 0;
      do {
        UINT32 size = 512;
        st = provider->lpVtbl->NspLookupServiceNext(
            provider, lookup, &size, reinterpret_cast<NSPServiceInfo *>(buffer.data()));
        if (st == 0) {
          // Code 7 writes the needed size back, but success does not, so a caller cannot read the
          // used length from this variable.
          EXPECT_EQ(size, 512u) << "the size is left alone";
        }
      } while (st == 0);
      EXPECT_EQ(st, name == nullptr ? Nsp(9) : Nsp(19));
      // Begin and the results may have signalled the event, so it is reset first. One more Next
      // then repeats the same end code, and the zero wait reports an event that is still
      // unsignalled.
      k->lpVtbl->KsoResetEvent(k, event, nullptr);
      UINT32 size = 512;
      EXPECT_EQ(provider->lpVtbl->NspLookupServiceNext(
                    provider, lookup, &size, reinterpret_cast<NSPServiceInfo *>(buffer.data())),
                st);
      EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 0), 0xC7F1000Au);
      EXPECT_EQ(provider->lpVtbl->NspLookupServiceEnd(provider, lookup), 0u);
      k->lpVtbl->KsoDestroyEvent(k, event);
    }
  });
}

TEST_F(nsp_lookup, ResultSizesFollowTheFlags) {
  WithStores([](IKstl *k, INSP *provider) {
    struct Case {
      UINT32 flags;
      UINT32 size; // of the first result, "TOLVAR-TREE" (22 bytes)
    };
    // Each flag adds its part to the fixed 136: the class 16, making 152; the address 52, making
    // 188; the name 24 + 22, making 182. All three together make 250.
    const Case cases[] = {
        {0, 136},
        {NSP_RETURN_CLASS, 152},
        {NSP_RETURN_ADDRESSES, 188},
        {NSP_RETURN_NAME, 136 + 24 + 22},
        {NSP_RETURN_NAME | NSP_RETURN_CLASS | NSP_RETURN_ADDRESSES, 136 + 16 + 52 + 24 + 22}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.flags);
      const Walk walk = LookupAll(provider, k, c.flags);
      // The flags change what a result carries, not how many there are. The assertion also guards
      // the index below.
      ASSERT_EQ(walk.results.size(), 4u);
      EXPECT_EQ(walk.results[0].size, c.size);
      EXPECT_EQ(walk.results[0].hasClass, (c.flags & NSP_RETURN_CLASS) != 0);
    }
    // Without a tree name the name part is empty: 24 bytes.
    const Walk walk = LookupAll(provider, k, NSP_RETURN_NAME);
    EXPECT_EQ(walk.results[3].size, 136u + 24);
  });
}

TEST_F(nsp_lookup, ProviderContract) {
  WithStores([](IKstl *k, INSP *provider) {
    Query query;
    // The general contract check learns from these fields what is particular to this provider: its
    // facility, class id and name space, and a name space that is not its own. The query goes in
    // by pointer, so the local Query has to live until the check returns.
    nsptest::ProviderContract c;
    c.provider = provider;
    c.kstl = k;
    c.facility = KS_FACILITY_DHCP_NSP;
    c.providerId = CLSID_PellorDHCPNSP;
    c.nameSpaces = {NS_DHCP_SERVERS};
    c.resultNameSpace = NS_DHCP_SERVERS;
    c.foreignNameSpace = NS_SLP_DIRECTORY;
    c.query = &query.info;
    c.flags = NSP_RETURN_NAME | NSP_RETURN_CLASS | NSP_RETURN_ADDRESSES;
    c.addressReserve = 16;
    nsptest::CheckProviderContract(c);
  });
}

// Interface down takes the interface's servers away from a lookup that is
// already walking the store.
TEST_F(nsp_lookup, InterfaceDownRemovesServersFromAWalkingLookup) {
  WithStores([](IKstl *k, INSP *provider) {
    Query query;
    HANDLE event = nullptr;
    ASSERT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoNotificationEvent, &event), 0u);
    HANDLE lookup = nullptr;
    ASSERT_EQ(provider->lpVtbl->NspLookupServiceBegin(provider, &query.info, nullptr,
                                                      NSP_RETURN_ADDRESSES, event, &lookup),
              0u);
    std::vector<UINT8> buffer(512);
    // Every failure counts as the end here: the test follows which servers come, not the closing
    // code.
    const auto next = [&]() -> std::string {
      UINT32 size = 512;
      if (provider->lpVtbl->NspLookupServiceNext(
              provider, lookup, &size, reinterpret_cast<NSPServiceInfo *>(buffer.data())) != 0) {
        return "end";
      }
      // The address of the one entry at 136: its socket address at 156.
      return std::to_string(buffer[160]) + "." + std::to_string(buffer[161]) + "." +
             std::to_string(buffer[162]) + "." + std::to_string(buffer[163]);
    };
    EXPECT_EQ(next(), "198.51.100.7");
    RemoveInterface("192.0.2.2");
    RemoveInterface("192.0.2.3");
    EXPECT_EQ(next(), "198.51.100.10");
    EXPECT_EQ(next(), "end");
    EXPECT_EQ(StoredTrees(), std::vector<std::string>{});
    EXPECT_EQ(provider->lpVtbl->NspLookupServiceEnd(provider, lookup), 0u);
    k->lpVtbl->KsoDestroyEvent(k, event);
  });
}

// Storing an interface twice opens its records instead of copying them.
TEST_F(nsp_lookup, StoringTwiceKeepsOneRecordEach) {
  WithStores([](IKstl *k, INSP *provider) {
    // The same interface, servers and tree, with the name in another case: the counts stay at four
    // addresses and two trees, and the spelling stored first is kept.
    AddServers("192.0.2.2", u"tolvar-tree", {"198.51.100.7", "198.51.100.8"});
    EXPECT_EQ(StoredAddresses(), 4u);
    EXPECT_EQ(StoredTrees(),
              (std::vector<std::string>{"192.0.2.2 TOLVAR-TREE", "192.0.2.3 OTHER"}));
    // A value with a trailing partial address stores only whole ones.
    UINT32 iface = 0x0602000C; // 12.0.2.6, any
    // Six bytes hold one whole address and half of another, so the store grows from four records
    // to five, not six.
    const UCHAR value[] = {198, 51, 100, 20, 198, 51};
    // StoreServers runs here with the resource held for writing by its caller. The lock is given
    // back before the count and the lookup read the stores.
    pIKstl->lpVtbl->KsoAcquireLockForWriteAccess(pIKstl, dhcpNameAddressResource, TRUE);
    StoreServers(value, sizeof value, iface);
    pIKstl->lpVtbl->KsoReleaseReadWriteLock(pIKstl, dhcpNameAddressResource);
    EXPECT_EQ(StoredAddresses(), 5u);
    EXPECT_EQ(LookupAll(provider, k, NSP_RETURN_ADDRESSES).results.size(), 5u);
  });
}

} // namespace
