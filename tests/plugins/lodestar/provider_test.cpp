// lodestar's lookups with the stand-in SLP library and the scripted
// host-to-address class: the name-component fallback, the Begin refusals,
// the cache, the addresses of each site type, Next and End.
#include "fresh_child.h"
#include "lodestar_test_support.h"
#include "nsp_contract.h"
#include "registry_fixture.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace lodestartest;

namespace {

class provider : public cvplugintest::RegistryTest {};

// Makes one tab-separated fixture record with its newline, so records can be joined with +. Tests
// pass "-" as the predicate where the provider searches with an empty one.
std::string Srv(const std::string &type, const std::string &predicate, const std::string &url) {
  return "srv\t" + type + "\t" + predicate + "\t" + url + "\n";
}

// Reduces a recorded search to "type scopes|predicate" from fields 2, 3 and 4. With an empty scope
// list the blank stands right before the bar, as in "vrxap.tolvar |(svcname-ws=B.C.)".
std::vector<std::string> Filters(const SlpFiles &files) {
  std::vector<std::string> out;
  for (const auto &line : files.Calls("findsrvs")) {
    out.push_back(line[2] + " " + line[3] + "|" + line[4]);
  }
  return out;
}

// Keeps the order of the results, so comparing with a list of names also pins the order in which
// Next delivered them.
std::vector<std::string> Names(const Answer &a) {
  std::vector<std::string> out;
  for (const auto &r : a.results) {
    out.push_back(r.name);
  }
  return out;
}

TEST_F(provider, TreeNameFallsBackOverItsComponents) {
  InFreshChild([] {
    SlpFiles files;
    // Both the k = 2 and the k = 1 predicate have a reply here. A lookup that went on after its
    // first hit would show T1 as a second result and a third recorded search.
    files.Fixture(
        Srv("vrxap.tolvar", "(svcname-ws=B.C.)", "service:vrxap.tolvar://192.0.2.3:524/T2") +
        Srv("vrxap.tolvar", "(|(svcname-ws=C.)(svcname-ws=*.C.))",
            "service:vrxap.tolvar://192.0.2.4:524/T1"));
    IKstl *k = Load();
    INSP *insp = NewProvider(CLSID_PellorLODESTAR);
    Query q;
    q.name = "A.B.C.";
    q.classId = TreeClass();
    Answer a = LookupAll(k, insp, q);
    ASSERT_EQ(a.begin, 0u);
    // k = 3 found nothing, k = 2 a URL: k = 1 is never asked.
    EXPECT_EQ(Filters(files), (std::vector<std::string>{"vrxap.tolvar |(svcname-ws=A.B.C.)",
                                                        "vrxap.tolvar |(svcname-ws=B.C.)"}));
    ASSERT_EQ(a.results.size(), 1u);
    EXPECT_EQ(a.results[0].name, "T2");
    EXPECT_EQ(a.results[0].addresses, (std::vector<std::string>{"192.0.2.3:524"}));
    EXPECT_TRUE(a.results[0].hasClass);
    EXPECT_EQ(a.results[0].nameSpace, NS_SLP_DIRECTORY);
    // A lookup that delivered replies ends in 0x1001; one that found nothing ends in 0x1002, as
    // the second query shows.
    EXPECT_EQ(a.last, Lds(0x1001));

    // A name none of whose attempts finds anything: every k, then 0x1002.
    Query none;
    // Two components and no trailing dot: k = 2 asks for "X.Y." and k = 1 for "Y." or a name
    // ending in ".Y.". The missing dot is added to the predicate.
    none.name = "X.Y";
    none.classId = TreeClass();
    a = LookupAll(k, insp, none);
    EXPECT_EQ(a.last, Lds(0x1002));
    const auto filters = Filters(files);
    // The record runs on across lookups: entries 0 and 1 belong to A.B.C., so this query's two
    // searches are entries 2 and 3.
    ASSERT_EQ(filters.size(), 4u);
    EXPECT_EQ(filters[2], "vrxap.tolvar |(svcname-ws=X.Y.)");
    EXPECT_EQ(filters[3], "vrxap.tolvar |(|(svcname-ws=Y.)(svcname-ws=*.Y.))");
    insp->lpVtbl->Release(insp);
  });
}

// Without a name there are no components to fall back over, so one search with an empty predicate
// fetches the trees. A server name is cut at its first dot and asked once: SRV1.OU.ORG becomes
// (svcname-ws=SRV1), with no trailing dot and no wildcard form.
TEST_F(provider, NoNameFindsEveryTreeAndServersUseTheirFirstComponent) {
  InFreshChild([] {
    SlpFiles files;
    files.Fixture(Srv("vrxap.tolvar", "-", "service:vrxap.tolvar://192.0.2.3/TA") +
                  Srv("vrxap.tolvar", "-", "service:vrxap.tolvar://192.0.2.4/TB") +
                  Srv("tolmere.tolvar", "(svcname-ws=SRV1)",
                      "service:tolmere.tolvar://198.51.100.7:524/SRV1"));
    IKstl *k = Load();
    INSP *insp = NewProvider(CLSID_PellorLODESTAR);
    Query trees;
    trees.classId = TreeClass();
    Answer a = LookupAll(k, insp, trees);
    EXPECT_EQ(Names(a), (std::vector<std::string>{"TA", "TB"}));
    Query server;
    server.name = "SRV1.OU.ORG";
    server.classId = ServerClass();
    a = LookupAll(k, insp, server);
    ASSERT_EQ(a.results.size(), 1u);
    EXPECT_EQ(a.results[0].addresses, (std::vector<std::string>{"198.51.100.7:524"}));
    EXPECT_EQ(Filters(files),
              (std::vector<std::string>{"vrxap.tolvar |", "tolmere.tolvar |(svcname-ws=SRV1)"}));
    // Covers the tree search and the server search alike: both must pass an empty scope list to
    // the library.
    for (const auto &line : files.Calls("findsrvs")) {
      EXPECT_EQ(line[3], "") << "the scope list";
    }
    insp->lpVtbl->Release(insp);
  });
}

// Runs a table of queries that Begin itself must turn down. The status alone would not show a
// search started too early, so the test also requires that no findsrvs call was recorded.
TEST_F(provider, BeginRefusals) {
  InFreshChild([] {
    SlpFiles files;
    IKstl *k = Load();
    INSP *pellor = NewProvider(CLSID_PellorLODESTAR);
    INSP *open = NewProvider(CLSID_OpenLODESTAR);
    struct {
      const char *what;
      INSP *insp;
      Query query;
      KSSTATUS status;
    } cases[] = {
        {"no class", pellor, MakeQuery("T", std::nullopt), Lds(0x1002)},
        {"TCP port class", pellor, MakeQuery("T", KsServiceClassId(0x00090000 | 524)), Lds(0x1002)},
        {"other service type", pellor, MakeQuery("T", KsServiceClassId(0x000B0005)), Lds(0x1002)},
        {"cache only without a name", pellor, MakeQuery("", TreeClass()), Lds(0x1002)},
        {"flag 0x2", pellor, MakeQuery("T", TreeClass()), Lds(8)},
        {"name space 5 at the tree class", pellor, MakeQuery("T", TreeClass(), NS_SLP_GENERIC),
         Lds(4)},
        {"name space 5, cache only", open, MakeQuery("", std::nullopt, NS_SLP_GENERIC),
         Lds(0x1002)},
    };
    // Flags are added by row index after the table is built. Inserting or moving a row above
    // shifts them onto the wrong case, so these three indexes have to follow the table.
    cases[3].query.flags |= NSP_CACHE_ONLY;
    cases[4].query.flags |= NSP_FLAG_NOT_SERVED;
    cases[6].query.flags |= NSP_CACHE_ONLY;
    // Only the status of Begin counts here; the label is printed on a mismatch, since the loop
    // gives each row the same source position.
    for (auto &c : cases) {
      EXPECT_EQ(LookupAll(k, c.insp, c.query).begin, c.status) << c.what;
    }
    EXPECT_TRUE(files.Calls("findsrvs").empty());
    // Set service of name space 9 is not served.
    NSPServiceInfo set{};
    set.size = 120;
    // The class info is null, yet the answer is 13 and not the 4 that the CLSID_OpenLODESTAR
    // provider gives for a null service info.
    EXPECT_EQ(pellor->lpVtbl->NspSetService(pellor, &set, nullptr, 1, 0), Lds(13));
    pellor->lpVtbl->Release(pellor);
    open->lpVtbl->Release(open);
  });
}

TEST_F(provider, CacheOnlyIsRefusedWhileTheCacheIsOff) {
  InFreshChild([] {
    SlpFiles files;
    CacheSettings off;
    // The setting goes in through Load, before the provider is made. The query below has a name
    // and a class, which suffices for a cache-only lookup when the cache is on, so the refusal can
    // come from the setting alone.
    off.resolveCache = 0;
    IKstl *k = Load(off);
    INSP *insp = NewProvider(CLSID_PellorLODESTAR);
    Query q = MakeQuery("T", TreeClass());
    q.flags |= NSP_CACHE_ONLY;
    EXPECT_EQ(LookupAll(k, insp, q).begin, Lds(0x1002));
    insp->lpVtbl->Release(insp);
  });
}

// Follows one provider through a sequence in which the steps depend on each other: the first
// lookup fills the entry, the later ones read it, and the search counts are compared with what
// came before. Reordering the steps changes the expected counts.
TEST_F(provider, TheCacheAnswersCacheOnlyLookupsAndRemembersFailures) {
  InFreshChild([] {
    SlpFiles files;
    // TREE has one component, so its single search uses the k = 1 predicate. Both records carry
    // that predicate, and one search therefore fills one cache entry with two replies.
    files.Fixture(Srv("vrxap.tolvar", "(|(svcname-ws=TREE.)(svcname-ws=*.TREE.))",
                      "service:vrxap.tolvar://192.0.2.3:524/TREE") +
                  Srv("vrxap.tolvar", "(|(svcname-ws=TREE.)(svcname-ws=*.TREE.))",
                      "service:vrxap.tolvar://192.0.2.5:524/TREE2"));
    IKstl *k = Load();
    INSP *insp = NewProvider(CLSID_PellorLODESTAR);
    Query q = MakeQuery("TREE", TreeClass());
    Answer first = LookupAll(k, insp, q);
    ASSERT_EQ(first.results.size(), 2u);
    // Cache only, the name in another case: the cached replies, no search.
    Query cached = MakeQuery("tree", TreeClass());
    cached.flags |= NSP_CACHE_ONLY;
    // Two rounds, because reading an entry must not use it up: the second pass has to find the
    // same names and addresses as the first.
    for (int round = 0; round < 2; ++round) {
      Answer again = LookupAll(k, insp, cached);
      EXPECT_EQ(Names(again), (std::vector<std::string>{"TREE", "TREE2"}));
      ASSERT_EQ(again.results.size(), 2u);
      EXPECT_EQ(again.results[1].addresses, (std::vector<std::string>{"192.0.2.5:524"}));
    }
    // Three lookups have run by now, and the one search is that of the first.
    EXPECT_EQ(files.Calls("findsrvs").size(), 1u);
    // The server type is another entry: a cache-only lookup finds nothing.
    Query server = MakeQuery("TREE", ServerClass());
    server.flags |= NSP_CACHE_ONLY;
    EXPECT_EQ(LookupAll(k, insp, server).last, Lds(0x1002));

    // A network lookup that found nothing is remembered.
    Query missing = MakeQuery("GONE", TreeClass());
    EXPECT_EQ(LookupAll(k, insp, missing).last, Lds(0x1002));
    // Taken after the first failed lookup, so that the repeat can be measured against it: an equal
    // count means the failure was answered from memory.
    const size_t searches = files.Calls("findsrvs").size();
    // This query has no cache-only flag, so a remembered failure also answers an ordinary lookup
    // without a search.
    EXPECT_EQ(LookupAll(k, insp, missing).last, Lds(0x1002));
    EXPECT_EQ(files.Calls("findsrvs").size(), searches);
    // A hit with replies does not stop a network lookup.
    LookupAll(k, insp, q);
    // One more and not two: the name has one component, and its only search already has replies.
    EXPECT_EQ(files.Calls("findsrvs").size(), searches + 1);
    insp->lpVtbl->Release(insp);
  });
}

// Puts the ways a URL can lead to addresses into one search: the address attribute when the host
// is missing, the dotted text itself, and resolution of a host name. URLs that yield no address
// must drop out without ending the lookup, and those around them must keep their order.
TEST_F(provider, AddressesBySiteType) {
  InFreshChild([] {
    SlpFiles files;
    const std::string noHost = "service:vrxap.tolvar:///NOHOST";
    const std::string badAttr = "service:vrxap.tolvar:///BADATTR";
    files.Fixture(Srv("vrxap.tolvar", "-", noHost) + "attr\t" + noHost +
                  "\t(svcaddr-ws=2-1-6-C0000203020C,2-2-17-C000020401BD)\n" + "attr\t" + noHost +
                  "\t(svcaddr-ws=2-1-6-C6336415020D)\n" + Srv("vrxap.tolvar", "-", badAttr) +
                  "attr\t" + badAttr + "\t(svcaddr-ws=2-1-6-C000)\n" +
                  Srv("vrxap.tolvar", "-", "service:vrxap.tolvar:///NOATTR") +
                  Srv("vrxap.tolvar", "-", "service:vrxap.tolvar://192.0.2.9:524/DOTTED") +
                  Srv("vrxap.tolvar", "-", "service:vrxap.tolvar://two.example:524/TWO") +
                  Srv("vrxap.tolvar", "-", "service:vrxap.tolvar://twenty.example:600/TWENTY") +
                  Srv("vrxap.tolvar", "-", "service:vrxap.tolvar://noport.example/NOPORT") +
                  Srv("vrxap.tolvar", "-", "service:vrxap.tolvar://mixed.example:524/MIXED") +
                  Srv("vrxap.tolvar", "-", "service:vrxap.tolvar://unknown.example:524/UNKNOWN") +
                  Srv("vrxap.tolvar", "-", "no url at all"));
    fakehta::Script hosts;
    // The scripted port 80 differs from the URL's 524, so the result shows which of the two was
    // used.
    hosts.hosts["two.example"] = {fakehta::Ip4("198.51.100.21", 80),
                                  fakehta::Ip4("198.51.100.22", 80)};
    std::vector<std::string> twenty;
    // Twenty addresses match the count of 20 that the provider passes to resolution, as checked
    // further down, so a full list must come through without loss.
    for (int i = 0; i < 20; ++i) {
      const std::string ip = "198.51.100." + std::to_string(100 + i);
      hosts.hosts["twenty.example"].push_back(fakehta::Ip4(ip.c_str(), 80));
      twenty.push_back(ip + ":600");
    }
    // The URL has no port, so the 445 given here must survive into the result.
    hosts.hosts["noport.example"] = {fakehta::Ip4("192.0.2.30", 445)};
    // An address of family 23 placed before a usable one: it must be skipped, and the one after it
    // still be found.
    PLSockaddr other = fakehta::Ip4("192.0.2.31", 1);
    other.Sock.Family = 23;
    hosts.hosts["mixed.example"] = {other, fakehta::Ip4("192.0.2.32", 1)};
    IKstl *k = Load(CacheSettings(), hosts);
    INSP *insp = NewProvider(CLSID_PellorLODESTAR);
    Query q;
    q.classId = TreeClass();
    // Protocol 6 is what removes the 2-2-17 entry from the NOHOST attribute. The dotted and the
    // resolved addresses stay under the same filter.
    q.protocol = 6;
    Answer a = LookupAll(k, insp, q);
    ASSERT_EQ(a.last, Lds(0x1001));
    std::vector<std::string> names = Names(a);
    EXPECT_EQ(names,
              (std::vector<std::string>{"NOHOST", "DOTTED", "TWO", "TWENTY", "NOPORT", "MIXED"}));
    // Stops the test body here if a result is missing, because the checks below index up to
    // a.results[5].
    ASSERT_EQ(a.results.size(), 6u);
    // Site type 1: every decoded text's entries of protocol 6.
    EXPECT_EQ(a.results[0].addresses,
              (std::vector<std::string>{"192.0.2.3:524", "198.51.100.21:525"}));
    EXPECT_EQ(a.results[1].addresses, (std::vector<std::string>{"192.0.2.9:524"}));
    // Site type 3: the URL's port on every address; without one, resolution's.
    EXPECT_EQ(a.results[2].addresses,
              (std::vector<std::string>{"198.51.100.21:524", "198.51.100.22:524"}));
    EXPECT_EQ(a.results[3].addresses, twenty);
    EXPECT_EQ(a.results[4].addresses, (std::vector<std::string>{"192.0.2.30:445"}));
    // The family 23 address is gone, and the URL's 524 has replaced the scripted port 1.
    EXPECT_EQ(a.results[5].addresses, (std::vector<std::string>{"192.0.2.32:524"}));
    for (const auto &r : a.results) {
      for (const auto &e : r.entries) {
        EXPECT_EQ(e.SockaddrMax, 16);
        EXPECT_EQ(e.Sock.Family, 2);
      }
    }
    // How resolution was asked.
    const auto calls = fakehta::Calls();
    // One call for each host name: TWO, TWENTY, NOPORT, MIXED and UNKNOWN. Dotted URLs and those
    // without a host must not reach resolution.
    ASSERT_EQ(calls.size(), 5u);
    for (const auto &c : calls) {
      EXPECT_EQ(c.policyCount, 1u);
      EXPECT_TRUE(KsIsEqualGuid(&c.providerId, &CLSID_GetHostByNameNsp));
      EXPECT_FALSE(c.hasInterfaceId);
      EXPECT_EQ(c.policyNameSpace, 0u);
      EXPECT_EQ(c.serviceClass, static_cast<UINT32>(UNKNOWN_CLASS));
      EXPECT_EQ(c.stringType, NAME_STRING_TYPE_UTF16);
      EXPECT_EQ(c.timeout, 50000000u);
      EXPECT_EQ(c.countIn, 20u);
    }
    EXPECT_EQ(calls[0].host, "two.example");
    // Attribute queries: the URL, no scope, the address attribute.
    const auto attrs = files.Calls("findattrs");
    // NOHOST, BADATTR and NOATTR make three queries. The two attribute records of NOHOST arrive
    // through one of them, so the number of texts does not matter.
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[0][2], noHost);
    EXPECT_EQ(attrs[0][3], "");
    EXPECT_EQ(attrs[0][4], "svcaddr-ws");

    // Without flag 0x100 nothing is resolved and every parsed URL stays.
    Query bare = q;
    // Replaces the flags instead of adding to them, which switches off both the addresses and the
    // class.
    bare.flags = NSP_RETURN_NAME;
    a = LookupAll(k, insp, bare);
    // The three URLs dropped above are back, since nothing is asked of their addresses; only "no
    // url at all" is still left out.
    EXPECT_EQ(a.results.size(), 9u);
    for (const auto &r : a.results) {
      EXPECT_TRUE(r.addresses.empty());
      EXPECT_FALSE(r.hasClass);
    }
    // Still the five calls of the first lookup, as the record covers both.
    EXPECT_EQ(fakehta::Calls().size(), 5u);
    insp->lpVtbl->Release(insp);
  });
}

// Checks how Next reports sizes and how a lookup ends. A caller may ask for the size as often as
// it likes: as long as Next returns 7, the same reply stays current, and a successful copy moves
// on to the following one.
TEST_F(provider, NextSizesAndTheEndOfTheReplies) {
  InFreshChild([] {
    SlpFiles files;
    files.Fixture(Srv("vrxap.tolvar", "-", "service:vrxap.tolvar://192.0.2.3:524/PATH") +
                  Srv("vrxap.tolvar", "-", "service:vrxap.tolvar://192.0.2.4:524/"));
    IKstl *k = Load();
    INSP *insp = NewProvider(CLSID_PellorLODESTAR);
    // A reply takes 136 bytes plus the parts asked for: 24 + 8 for the name PATH, 16 for the class
    // and 36 for one address. With all three that is 220 for the first reply. The second URL ends
    // in "/", so its name is empty and adds nothing, which gives 136 + 16 + 36 = 188.
    struct {
      UINT32 flags;
      UINT32 first;  // the size of the reply with the path
      UINT32 second; // without a path
    } cases[] = {
        {0, 136, 136},
        {NSP_RETURN_NAME, 136 + 24 + 8, 136},
        {NSP_RETURN_CLASS, 152, 152},
        {NSP_RETURN_ADDRESSES, 136 + 36, 136 + 36},
        {NSP_RETURN_NAME | NSP_RETURN_CLASS | NSP_RETURN_ADDRESSES, 136 + 24 + 8 + 16 + 36,
         136 + 16 + 36},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.flags);
      GUID classId = TreeClass();
      NSPServiceInfo q{};
      q.size = 120;
      q.nameSpace = NS_SLP_DIRECTORY;
      q.pServiceClassId = &classId;
      HANDLE event = nullptr;
      ASSERT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoSynchronizationEvent, &event), 0u);
      HANDLE lookup = nullptr;
      ASSERT_EQ(insp->lpVtbl->NspLookupServiceBegin(insp, &q, nullptr, c.flags, event, &lookup),
                0u);
      // Begin returns before the replies are known to be there, so the event is awaited first.
      // Next relies on that order in the rest of the loop.
      ASSERT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 30000000), 0u);
      for (UINT32 expected : {c.first, c.second}) {
        UINT32 size = 0;
        // Size 0 and no buffer: Next fails with 7, but writes the needed size.
        EXPECT_EQ(insp->lpVtbl->NspLookupServiceNext(insp, lookup, &size, nullptr), Lds(7));
        EXPECT_EQ(size, expected);
        std::vector<UINT8> buffer(size);
        // One byte too few is refused as well, and the full size is written back. That restored
        // value is what the third call passes, so it succeeds without setting size again.
        size = expected - 1;
        EXPECT_EQ(insp->lpVtbl->NspLookupServiceNext(
                      insp, lookup, &size, reinterpret_cast<NSPServiceInfo *>(buffer.data())),
                  Lds(7));
        EXPECT_EQ(size, expected);
        EXPECT_EQ(insp->lpVtbl->NspLookupServiceNext(
                      insp, lookup, &size, reinterpret_cast<NSPServiceInfo *>(buffer.data())),
                  0u);
      }
      // 1000 bytes exceed the largest reply of 220, so the status below can only mean the end and
      // not a short buffer.
      UINT32 size = 1000;
      std::vector<UINT8> buffer(size);
      EXPECT_EQ(insp->lpVtbl->NspLookupServiceNext(
                    insp, lookup, &size, reinterpret_cast<NSPServiceInfo *>(buffer.data())),
                Lds(0x1001));
      // A missing size pointer is refused with 4 even though the replies are used up.
      EXPECT_EQ(insp->lpVtbl->NspLookupServiceNext(insp, lookup, nullptr, nullptr), Lds(4));
      // The first End succeeds and retires the handle; from then on Next and a second End both
      // answer 3.
      EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, lookup), 0u);
      EXPECT_EQ(insp->lpVtbl->NspLookupServiceNext(insp, lookup, &size, nullptr), Lds(3));
      EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, lookup), Lds(3));
      // Destroyed only after End, because the lookup was given this event at Begin.
      k->lpVtbl->KsoDestroyEvent(k, event);
    }
    insp->lpVtbl->Release(insp);
  });
}

// Ends a lookup while its worker sits inside the SLP call. End must return without waiting for
// that call, since the test releases it only afterwards; an End that waited would never come back.
TEST_F(provider, EndWhileTheSearchBlocksSignalsNothing) {
  InFreshChild([] {
    SlpFiles files;
    // The block record holds the search until Release. The URL beside it matters too: there is a
    // reply to deliver, so silence cannot be put down to an empty result.
    files.Fixture("block\tvrxap.tolvar\n" +
                  Srv("vrxap.tolvar", "-", "service:vrxap.tolvar://192.0.2.3/T"));
    IKstl *k = Load();
    INSP *insp = NewProvider(CLSID_PellorLODESTAR);
    GUID classId = TreeClass();
    NSPServiceInfo q{};
    q.size = 120;
    q.nameSpace = NS_SLP_DIRECTORY;
    q.pServiceClassId = &classId;
    HANDLE event = nullptr;
    ASSERT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoSynchronizationEvent, &event), 0u);
    HANDLE lookup = nullptr;
    ASSERT_EQ(
        insp->lpVtbl->NspLookupServiceBegin(insp, &q, nullptr, NSP_RETURN_NAME, event, &lookup),
        0u);
    // End has to fall in the middle of the search. Without this wait it could arrive before the
    // worker had entered the library, and another path would be tested.
    ASSERT_TRUE(plugintest::WaitUntil([&] { return files.Blocked(); }, std::chrono::seconds(20)));
    EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, lookup), 0u);
    files.Release();
    // The worker finishes its call, sees the end and signals nothing.
    EXPECT_NE(k->lpVtbl->KsoWaitForSingleEvent(k, event, 1000000), 0u);
    // The recorded close shows that the worker got past its search and cleaned up. The short wait
    // after it catches a signal sent only then.
    EXPECT_TRUE(plugintest::WaitUntil([&] { return files.Calls("close").size() == 1; },
                                      std::chrono::seconds(20)));
    EXPECT_NE(k->lpVtbl->KsoWaitForSingleEvent(k, event, 200000), 0u);
    k->lpVtbl->KsoDestroyEvent(k, event);
    insp->lpVtbl->Release(insp);
  });
}

// Runs the shared provider checks once for each class, with a query that has a reply in the
// fixture. Descriptors and queries are passed by address, so the locals they point to must outlive
// CheckProviderContract; hence one block for each provider.
TEST_F(provider, ContractOfBothClasses) {
  InFreshChild([] {
    SlpFiles files;
    files.Fixture(
        Srv("vrxap.tolvar", "(svcname-ws=T.ORG.)", "service:vrxap.tolvar://192.0.2.3:524/T") +
        Srv("svc.type", "(x=1)", "service:svc.type://198.51.100.3:80/P"));
    IKstl *k = Load();
    {
      INSP *insp = NewProvider(CLSID_PellorLODESTAR);
      std::string name = "T.ORG";
      NameDescriptor d{};
      d.pName = name.data();
      // The length counts bytes without the NUL. T.ORG has two components, and its first
      // predicate, (svcname-ws=T.ORG.), is the one in the fixture.
      d.nameLength = static_cast<UINT16>(name.size());
      d.stringType = NAME_STRING_TYPE_8BIT;
      GUID classId = TreeClass();
      NSPServiceInfo q{};
      q.size = 120;
      q.nameSpace = NS_SLP_DIRECTORY;
      q.pDescServiceInstanceName = &d;
      q.pServiceClassId = &classId;
      nsptest::ProviderContract c;
      c.provider = insp;
      c.kstl = k;
      c.facility = KS_FACILITY_SLP;
      c.providerId = CLSID_PellorLODESTAR;
      c.nameSpaces = {NS_SLP_DIRECTORY};
      c.resultNameSpace = NS_SLP_DIRECTORY;
      // Each class takes the other's name space as the foreign one, so the two blocks mirror each
      // other.
      c.foreignNameSpace = NS_SLP_GENERIC;
      c.query = &q;
      c.flags = NSP_RETURN_NAME | NSP_RETURN_CLASS | NSP_RETURN_ADDRESSES;
      nsptest::CheckProviderContract(c);
      insp->lpVtbl->Release(insp);
    }
    {
      INSP *insp = NewProvider(CLSID_OpenLODESTAR);
      std::string type = "svc.type";
      std::string predicate = "(x=1)";
      NameDescriptor typeDesc{};
      typeDesc.pName = type.data();
      typeDesc.nameLength = static_cast<UINT16>(type.size());
      typeDesc.stringType = NAME_STRING_TYPE_8BIT;
      // Copies the string type along; name and length are then replaced.
      NameDescriptor predicateDesc = typeDesc;
      predicateDesc.pName = predicate.data();
      predicateDesc.nameLength = static_cast<UINT16>(predicate.size());
      NSPServiceInfo q{};
      q.size = 120;
      q.nameSpace = NS_SLP_GENERIC;
      // In this name space the predicate comes ready-made in the query string and the service type
      // through the class info, where the tree query above uses an instance name and a class id.
      q.pDescQueryString = &predicateDesc;
      NSPServiceClassInfo classInfo{};
      classInfo.pDescServiceClassName = &typeDesc;
      nsptest::ProviderContract c;
      c.provider = insp;
      c.kstl = k;
      c.facility = KS_FACILITY_SLP;
      c.providerId = CLSID_OpenLODESTAR;
      c.nameSpaces = {NS_SLP_GENERIC};
      c.resultNameSpace = NS_SLP_GENERIC;
      c.foreignNameSpace = NS_SLP_DIRECTORY;
      c.query = &q;
      c.classInfo = &classInfo;
      // The class flag is left out here, as this query carries no class id.
      c.flags = NSP_RETURN_NAME | NSP_RETURN_ADDRESSES;
      nsptest::CheckProviderContract(c);
      insp->lpVtbl->Release(insp);
    }
  });
}

} // namespace
