// Lookups of the host-by-name provider through the component manager, with
// the resolver fixture's hosts file: caching of the upper-cased name, names
// that produce nothing, entries and ports, Begin's checks, Next's sizes, the
// module entry, and the end of a lookup while it resolves.
#include "dns_peer.h"
#include "fresh_child.h"
#include "netns.h"
#include "nsp_contract.h"
#include "orvik_testhooks.h"
#include "plugin_instance.h"
#include "quillon_test_support.h"
#include "registry_fixture.h"
#include "resolver_fixture.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <thread>

namespace {

using namespace quillontest;

class lookup : public cvplugintest::RegistryTest {};

// A macro rather than a function, because GTEST_SKIP and the return must leave the calling body
// itself, which therefore has to return void. The resolver argument is evaluated up to three
// times, so pass a plain variable.
#define ENTER_HOSTS(resolver, hosts)                                                               \
  do {                                                                                             \
    if (!(resolver).EnterHosts(hosts)) {                                                           \
      if ((resolver).skipped()) {                                                                  \
        GTEST_SKIP() << (resolver).why();                                                          \
      }                                                                                            \
      return;                                                                                      \
    }                                                                                              \
  } while (0)

// Gives the code units as raw bytes in host order and without a terminator, the form in which
// Lookup stores a returned name. u"MYHOST" becomes 12 bytes.
std::string Utf16Bytes(const std::u16string &text) {
  return std::string(reinterpret_cast<const char *>(text.data()), text.size() * 2);
}

TEST_F(lookup, NetworkLookupCachesTheUpperCasedName) {
  InFreshChild([] {
    resolvertest::ResolverFixture resolver;
    ENTER_HOSTS(resolver, "198.51.100.10 myhost\n");
    IKstl *k = LoadPlugins();
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);

    Answer a = Lookup(k, insp, Query{"MyHost"});
    ASSERT_EQ(a.next, 0u) << std::hex << a.next;
    EXPECT_EQ(a.addresses, std::vector<UINT32>{Ip("198.51.100.10")});
    EXPECT_EQ(a.name, "MYHOST");
    EXPECT_EQ(a.stringType, NAME_STRING_TYPE_8BIT);

    ASSERT_TRUE(resolver.RewriteHosts("198.51.100.11 myhost\n"));
    // The cache answers "myhost" as "MYHOST", with the old address.
    Query cached{"myhost"};
    cached.flags |= NSP_CACHE_ONLY;
    a = Lookup(k, insp, cached);
    ASSERT_EQ(a.next, 0u) << std::hex << a.next;
    EXPECT_EQ(a.addresses, std::vector<UINT32>{Ip("198.51.100.10")});
    // A network lookup resolves again despite the cached addresses.
    a = Lookup(k, insp, Query{"myhost"});
    ASSERT_EQ(a.next, 0u) << std::hex << a.next;
    EXPECT_EQ(a.addresses, std::vector<UINT32>{Ip("198.51.100.11")});
    // And caches what it found.
    a = Lookup(k, insp, cached);
    // Comparing the whole list shows that the new address replaced the old one; had it been added
    // to the cached entry, two addresses would come back.
    EXPECT_EQ(a.addresses, std::vector<UINT32>{Ip("198.51.100.11")});

    // A UTF-16 query gets its name back upper-cased in UTF-16.
    Query wide;
    // Lookup takes the wide name whenever it is not empty and then ignores the narrow one.
    wide.wide = u"myHost";
    a = Lookup(k, insp, wide);
    ASSERT_EQ(a.next, 0u) << std::hex << a.next;
    EXPECT_EQ(a.name, Utf16Bytes(u"MYHOST"));
    EXPECT_EQ(a.stringType, NAME_STRING_TYPE_UTF16);
    insp->lpVtbl->Release(insp);
  });
}

// Both sides of the expiry are tested against the clock. The moment the lifetime starts is known
// only to lie between two readings, so each check uses the reading that is worst for it.
TEST_F(lookup, NameWithoutAddressIsRememberedUntilTheCacheExpires) {
  InFreshChild([] {
    resolvertest::ResolverFixture resolver;
    ENTER_HOSTS(resolver, "198.51.100.10 myhost\n");
    constexpr uint32_t kLifetime = 4;
    IKstl *k = LoadPlugins(CacheSettings{1, kLifetime});
    // The cache's lifetime starts inside the class start, between these two.
    const auto beforeClassStart = std::chrono::steady_clock::now();
    INSP *insp = NewProvider();
    const auto afterClassStart = std::chrono::steady_clock::now();
    ASSERT_NE(insp, nullptr);

    EXPECT_EQ(Lookup(k, insp, Query{"ghost"}).next, Hbn(19));
    ASSERT_TRUE(resolver.RewriteHosts("198.51.100.10 myhost\n198.51.100.30 ghost\n"));
    EXPECT_EQ(Lookup(k, insp, Query{"ghost"}).next, Hbn(19)) << "the resolver was asked again";
    // Measured from the earliest possible start of the lifetime, so passing proves that both
    // lookups ran before the expiry. A slow machine stops here instead of failing later for an
    // unclear reason.
    ASSERT_LT(std::chrono::steady_clock::now() - beforeClassStart, std::chrono::seconds(kLifetime))
        << "the lookups took longer than the cache's lifetime";
    // A cache-only lookup of the remembered name finds no addresses either.
    Query cached{"GHOST"};
    cached.flags |= NSP_CACHE_ONLY;
    // The upper-case spelling finds the entry stored for "ghost", so the remembered failure is
    // kept under the upper-cased name too.
    EXPECT_EQ(Lookup(k, insp, cached).next, Hbn(19));

    // Counted from the latest possible start. If the class start ran from 0.0 to 0.3 s, the
    // lookups above must be done by 4.0 s and this sleeps until 4.4 s, when the entry has expired
    // in either case.
    std::this_thread::sleep_until(afterClassStart + std::chrono::seconds(kLifetime) +
                                  std::chrono::milliseconds(100));
    Answer a = Lookup(k, insp, Query{"ghost"});
    ASSERT_EQ(a.next, 0u) << std::hex << a.next;
    EXPECT_EQ(a.addresses, std::vector<UINT32>{Ip("198.51.100.30")});
    insp->lpVtbl->Release(insp);
  });
}

// Without a registry the class still starts, and its cache is on: a
// cache-only lookup is accepted and answered from what a network lookup
// stored.
TEST_F(lookup, WithoutARegistryTheCacheStaysOn) {
  CV_PLUGIN_NO_REGISTRY();
  InFreshChild([] {
    resolvertest::ResolverFixture resolver;
    ENTER_HOSTS(resolver, "198.51.100.10 myhost\n");
    // When NoRegistryMode reports true, LoadPlugins returns before it writes cache settings, so
    // the provider runs on its own defaults.
    IKstl *k = LoadPlugins();
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);
    Answer a = Lookup(k, insp, Query{"myhost"});
    ASSERT_EQ(a.next, 0u) << std::hex << a.next;
    ASSERT_TRUE(resolver.RewriteHosts("198.51.100.11 myhost\n"));
    Query cached{"MYHOST"};
    cached.flags |= NSP_CACHE_ONLY;
    a = Lookup(k, insp, cached);
    // Begin's status is checked first because Lookup returns without calling Next when Begin
    // refuses, and a.next would then say nothing about the cache.
    ASSERT_EQ(a.begin, 0u) << std::hex << a.begin;
    ASSERT_EQ(a.next, 0u) << std::hex << a.next;
    EXPECT_EQ(a.addresses, std::vector<UINT32>{Ip("198.51.100.10")});
    insp->lpVtbl->Release(insp);
  });
}

TEST_F(lookup, EntriesFollowTheResolverAndCarryThePort) {
  InFreshChild([] {
    resolvertest::ResolverFixture resolver;
    // The addresses are out of numeric order, so a sorted result would fail. One line spells the
    // name in upper case and must still match, and the address of "other" must stay out.
    ENTER_HOSTS(resolver, "198.51.100.12 multi\n198.51.100.10 multi\n198.51.100.11 MULTI\n"
                          "198.51.100.40 other\n");
    IKstl *k = LoadPlugins();
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);

    // The port is or-ed into the low bits of the class number before the GUID is built, so the
    // provider can read it back from the class id alone.
    const GUID tcp524 = KsServiceClassId(NSP_TCP_PORT_CLASS | 524);
    const GUID udp53 = KsServiceClassId(NSP_UDP_PORT_CLASS | 53);
    const GUID tree = NSP_DIRECTORY_CLASS_ID;
    NSClassInfoValue port8080{1, 6, 8080};
    // 0x10063 is 65536 + 99; cut to 16 bits it leaves 0x63, which is the port 99 expected below.
    NSClassInfoValue port99{1, 6, 0x10063}; // only the low 16 bits count
    NSClassInfo info12{nullptr, 12, 0, sizeof port8080, &port8080};
    // Points at the same complete value but declares 8 bytes of it, so the declared size decides,
    // not what lies in memory.
    NSClassInfo info11Short{nullptr, 11, 0, 8, &port8080};
    NSClassInfo info5{nullptr, 5, 0, sizeof port8080, &port8080};
    NSClassInfo info11{nullptr, 11, 0, sizeof port99, &port99};
    NSClassInfo onlyPort[] = {info12};
    // The short entry of name space 11 comes before a good one of name space 12, and the expected
    // port is 0, not 8080: the search ends at the first host entry even if its value is too short
    // to use.
    NSClassInfo shortFirst[] = {info11Short, info12};
    // Name space 5 is not a host name space, so its 8080 is passed over and the port comes from
    // the entry of name space 11 behind it.
    NSClassInfo foreignFirst[] = {info5, info11};
    NSPServiceClassInfo withPort{nullptr, nullptr, 1, onlyPort};
    NSPServiceClassInfo withShort{nullptr, nullptr, 2, shortFirst};
    NSPServiceClassInfo withForeign{nullptr, nullptr, 2, foreignFirst};
    struct Row {
      const char *what;
      const GUID *classId;
      NSPServiceClassInfo *classInfo;
      UINT16 port;
    };
    const Row rows[] = {
        {"no class", nullptr, nullptr, 0},
        {"TCP port class 524", &tcp524, nullptr, 524},
        {"UDP port class 53", &udp53, nullptr, 53},
        {"class info of name space 12", nullptr, &withPort, 8080},
        {"a port class overrides the class info", &tcp524, &withPort, 524},
        {"a service-type class leaves the class info's port", &tree, &withPort, 8080},
        {"an 8-byte class-info value is ignored", nullptr, &withShort, 0},
        {"the first host entry after a foreign one", nullptr, &withForeign, 99},
    };
    for (const Row &row : rows) {
      Query q{"multi"};
      q.classId = row.classId;
      q.classInfo = row.classInfo;
      Answer a = Lookup(k, insp, q);
      ASSERT_EQ(a.next, 0u) << row.what << std::hex << a.next;
      EXPECT_EQ(a.addresses, (std::vector<UINT32>{Ip("198.51.100.12"), Ip("198.51.100.10"),
                                                  Ip("198.51.100.11")}))
          << row.what;
      for (const PLSockaddr &e : a.entries) {
        // IPv4 stream/6 whatever the class; the port in network order.
        EXPECT_EQ(e.Sock.Family, 2);
        EXPECT_EQ(e.Sock.Type, 1) << row.what;
        EXPECT_EQ(e.Sock.Protocol, 6) << row.what;
        EXPECT_EQ(e.SockaddrMax, 16);
        EXPECT_EQ(e.SockaddrLen, 16);
        EXPECT_EQ(e.Sockaddr.Ip4.sin_family, 2);
        UINT8 port[2];
        std::memcpy(port, &e.Sockaddr.Ip4.sin_port, 2);
        // High byte first: 524 is 0x020C and must be stored as 02 0C, 8080 is 0x1F90 and must be
        // stored as 1F 90. Comparing single bytes keeps the check independent of the machine's
        // byte order.
        EXPECT_EQ(port[0], row.port >> 8) << row.what;
        EXPECT_EQ(port[1], row.port & 0xFF) << row.what;
      }
      EXPECT_EQ(a.hasClass, row.classId != nullptr) << row.what;
      if (row.classId != nullptr) {
        EXPECT_EQ(std::memcmp(&a.classId, row.classId, sizeof(GUID)), 0) << row.what;
      }
    }

    // Without flag 0x20 the class stays out; without 0x100 the addresses.
    Query q{"multi"};
    q.classId = &tcp524;
    // Assigned rather than or-ed, so the address and class flags are gone even though the query
    // still names a class.
    q.flags = NSP_RETURN_NAME;
    Answer a = Lookup(k, insp, q);
    ASSERT_EQ(a.next, 0u);
    EXPECT_FALSE(a.hasClass);
    EXPECT_TRUE(a.addresses.empty());
    EXPECT_EQ(a.name, "MULTI");
    // 136 bytes for the head and provider id, 24 for the name descriptor and 5 for "MULTI", 165 in
    // all: the name has neither a terminator nor padding after it.
    EXPECT_EQ(a.result.size(), 136u + 24 + 5);
    // No flags: head and provider only.
    q.flags = 0;
    a = Lookup(k, insp, q);
    ASSERT_EQ(a.next, 0u);
    EXPECT_EQ(a.result.size(), 136u);
    insp->lpVtbl->Release(insp);
  });
}

// Each row starts from a valid query and changes it. The first row breaks two rules at once, and
// its status shows which check comes first: the size gives code 4 before the flag could give code
// 8.
TEST_F(lookup, BeginRefusesInOrder) {
  InFreshChild([] {
    resolvertest::ResolverFixture resolver;
    ENTER_HOSTS(resolver, "198.51.100.10 myhost\n");
    // An OEM page without U+4E2D, whatever the machine's locale: it becomes
    // the six bytes "[4E2D]".
    setenv("CORVANE_CODE_PAGE", "437", 1);
    IKstl *k = LoadPlugins();
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);
    HANDLE event = nullptr;
    ASSERT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoNotificationEvent, &event), 0u);

    // Finish stores pointers to the struct's own members, so a Setup must stay where it is
    // afterwards; the rows change it through a reference.
    struct Setup {
      NSPServiceInfo query{};
      NameDescriptor name{};
      std::string narrow = "myhost";
      std::u16string wide;
      AFPROTOCOLS families[2] = {{6, 0}, {2, 0}};
      UINT32 flags = NSP_RETURN_ADDRESSES;
      bool noName = false;
      // Fills in what a row left at zero and keeps a length or string type that was set before.
      // Rows that need derived values change the name first and then call this; rows that break a
      // finished field call this first, or the default would overwrite their change.
      void Finish() {
        query.size = 120;
        // Leaves the descriptor pointer null but keeps the valid size, so the missing name is the
        // sole fault.
        if (noName) {
          return;
        }
        query.pDescServiceInstanceName = &name;
        if (!wide.empty()) {
          name.pName = wide.data();
          name.nameLength =
              static_cast<UINT16>(name.nameLength ? name.nameLength : wide.size() * 2);
          name.stringType = name.stringType ? name.stringType : 2;
        } else {
          name.pName = narrow.data();
          name.nameLength = static_cast<UINT16>(name.nameLength ? name.nameLength : narrow.size());
          name.stringType = name.stringType ? name.stringType : 1;
        }
      }
    };
    struct Row {
      const char *what;
      void (*change)(Setup &s);
      KSSTATUS status;
    };
    const Row rows[] = {
        {"size 119 before flag 0x2",
         [](Setup &s) {
           s.Finish();
           // One byte less than the 120 that Finish has just set.
           s.query.size = 119;
           s.flags |= 0x2;
         },
         Hbn(4)},
        {"name space 9",
         [](Setup &s) {
           s.Finish();
           s.query.nameSpace = 9;
         },
         Hbn(4)},
        {"flag 0x2", [](Setup &s) { s.flags |= 0x2, s.Finish(); }, Hbn(8)},
        {"no name descriptor",
         [](Setup &s) {
           s.noName = true;
           s.Finish();
         },
         Hbn(19)},
        {"no name bytes",
         [](Setup &s) {
           s.Finish();
           s.name.pName = nullptr;
         },
         Hbn(19)},
        {"empty name",
         [](Setup &s) {
           s.Finish();
           // Must follow Finish, which takes a zero length as a request to derive it and would put
           // 6 back.
           s.name.nameLength = 0;
         },
         Hbn(19)},
        {"string type 3",
         [](Setup &s) {
           s.name.stringType = 3;
           s.Finish();
         },
         Hbn(19)},
        {"UTF-16 of 512 bytes",
         [](Setup &s) {
           // 256 units of two bytes make 512 bytes, one unit more than the 510 bytes accepted
           // further down.
           s.wide.assign(256, u'a');
           s.Finish();
         },
         Hbn(19)},
        {"UTF-16 of 511 bytes",
         [](Setup &s) {
           s.wide.assign(256, u'a');
           // Finish keeps this preset length. The buffer really holds 512 bytes, so the odd length
           // tests the limit just above 510 without describing memory that is not there.
           s.name.nameLength = 511;
           s.Finish();
         },
         Hbn(19)},
        {"8-bit of 256 bytes",
         [](Setup &s) {
           s.narrow.assign(256, 'a');
           s.Finish();
         },
         Hbn(19)},
        {"only address family 6",
         [](Setup &s) {
           s.Finish();
           // With a count of 1 the provider sees just family 6. The row with a count of 2 uses the
           // same array and passes because family 2 comes into view.
           s.query.afProtocolCount = 1;
           s.query.pAfProtocols = s.families;
         },
         Hbn(19)},
        {"address families without their array",
         [](Setup &s) {
           s.Finish();
           // The array pointer is still null here, so a count without an array must be refused,
           // not followed.
           s.query.afProtocolCount = 1;
         },
         Hbn(19)},
        {"UTF-16 of 510 bytes", [](Setup &s) { s.wide.assign(255, u'a'), s.Finish(); }, 0},
        {"8-bit of 255 bytes", [](Setup &s) { s.narrow.assign(255, 'a'), s.Finish(); }, 0},
        // The OEM name and its NUL must fit 256 bytes.
        {"UTF-16 whose OEM form is 256 bytes",
         [](Setup &s) {
           // 250 letters and the six bytes of the replaced character make 256, and the NUL would
           // be the 257th. The UTF-16 form has 502 bytes and passes its own limit, so the refusal
           // comes from the converted length.
           s.wide.assign(250, u'a');
           s.wide += u'\u4E2D';
           s.Finish();
         },
         Hbn(19)},
        {"UTF-16 whose OEM form is 255 bytes",
         [](Setup &s) {
           // One letter less: 249 + 6 = 255 bytes, and with the NUL exactly 256.
           s.wide.assign(249, u'a');
           s.wide += u'\u4E2D';
           s.Finish();
         },
         0},
        {"address families 6 and 2",
         [](Setup &s) {
           s.Finish();
           s.query.afProtocolCount = 2;
           s.query.pAfProtocols = s.families;
         },
         0},
        {"name space 12, flags 0x8000 and 0x80000000 ignored",
         [](Setup &s) {
           s.Finish();
           s.query.nameSpace = 12;
           s.flags |= 0x80008000u;
         },
         0},
        {"cache only while the cache is on", [](Setup &s) { s.flags |= 0x4000, s.Finish(); }, 0},
    };
    for (const Row &row : rows) {
      // A new Setup for each row, so that no change leaks into the next one.
      Setup s;
      row.change(s);
      HANDLE h = nullptr;
      EXPECT_EQ(insp->lpVtbl->NspLookupServiceBegin(insp, &s.query, nullptr, s.flags, event, &h),
                row.status)
          << row.what;
      // An accepted lookup is carried through to its End, so no handle is left open when the event
      // is destroyed.
      if (row.status == 0) {
        EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 30000000), 0u) << row.what;
        k->lpVtbl->KsoResetEvent(k, event, nullptr);
        // No row sets the name or class flag, so the result for myhost needs 136 + 36 = 172 bytes
        // and Next cannot ask for a larger buffer here.
        UINT32 size = 4096;
        std::vector<UINT8> buffer(size);
        const KSSTATUS next = insp->lpVtbl->NspLookupServiceNext(
            insp, h, &size, reinterpret_cast<NSPServiceInfo *>(buffer.data()));
        // The long names are in no hosts file; myhost is.
        EXPECT_TRUE(next == 0 || next == Hbn(19)) << row.what << std::hex << next;
        EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, h), 0u) << row.what;
      }
    }
    k->lpVtbl->KsoDestroyEvent(k, event);
    insp->lpVtbl->Release(insp);
  });
}

// Follows one handle through its states: the size is asked for, the result is taken, nothing is
// left, the handle is ended. The order matters, because each status depends on the calls before
// it.
TEST_F(lookup, NextReportsTheSizeThenHandsOutTheResultOnce) {
  InFreshChild([] {
    resolvertest::ResolverFixture resolver;
    ENTER_HOSTS(resolver, "198.51.100.10 myhost\n198.51.100.11 myhost\n");
    IKstl *k = LoadPlugins();
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);
    HANDLE event = nullptr;
    // With a synchronization event a successful wait uses up the signal, so every later wait with
    // time-out 0 proves that a new signal was given since the last one.
    ASSERT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoSynchronizationEvent, &event), 0u);
    std::u16string wide = u"MyHost";
    // Both lengths count bytes: six UTF-16 units make 12.
    NameDescriptor name{12, 12, wide.data(), 2, 0, 0, 0};
    NSPServiceInfo query{};
    query.size = 120;
    query.nameSpace = 11;
    query.pDescServiceInstanceName = &name;
    HANDLE h = nullptr;
    ASSERT_EQ(insp->lpVtbl->NspLookupServiceBegin(insp, &query, nullptr, 0x130, event, &h), 0u);
    // The whole handle is written: a pool handle has no bits above 32.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) >> 32, 0u);
    ASSERT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 30000000), 0u);

    // A missing size pointer is refused without using up the result, which the calls below still
    // get.
    EXPECT_EQ(insp->lpVtbl->NspLookupServiceNext(insp, h, nullptr, nullptr), Hbn(4));
    UINT32 size = 0;
    std::vector<UINT8> empty;
    EXPECT_EQ(insp->lpVtbl->NspLookupServiceNext(insp, h, &size,
                                                 reinterpret_cast<NSPServiceInfo *>(empty.data())),
              Hbn(7));
    // 136 for head and provider id, two entries of 36, a descriptor of 24 and 12 name bytes: 244.
    // The flags also ask for the class, but the query named none, so it adds nothing.
    EXPECT_EQ(size, 136u + 2 * 36 + 24 + 12);
    EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 0), 0u) << "code 7 signals the event";
    std::vector<UINT8> buffer(size);
    // A separate variable because Next writes through the pointer, as the size query above shows.
    UINT32 room = size;
    ASSERT_EQ(insp->lpVtbl->NspLookupServiceNext(insp, h, &room,
                                                 reinterpret_cast<NSPServiceInfo *>(buffer.data())),
              0u);
    EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 0), 0u) << "a result signals the event";
    NSPServiceInfo head;
    // The structures are copied out because a byte vector promises no alignment for them. The
    // pointers in the head refer to the buffer itself, which must stay alive and unmoved while
    // they are used.
    std::memcpy(&head, buffer.data(), sizeof head);
    NameDescriptor d;
    std::memcpy(&d, head.pDescServiceInstanceName, sizeof d);
    EXPECT_EQ(d.stringType, 2);
    EXPECT_EQ(std::string(static_cast<const char *>(d.pName), d.nameLength), Utf16Bytes(u"MYHOST"));
    // Handed out once.
    EXPECT_EQ(insp->lpVtbl->NspLookupServiceNext(insp, h, &room,
                                                 reinterpret_cast<NSPServiceInfo *>(buffer.data())),
              Hbn(9));
    // An invented handle gives code 3, whereas the used-up but open one above gave code 9: being
    // finished and being unknown are kept apart.
    EXPECT_EQ(insp->lpVtbl->NspLookupServiceNext(
                  insp, reinterpret_cast<HANDLE>(uintptr_t{0x7F7F0001}), &room, nullptr),
              Hbn(3));
    EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, h), 0u);
    // Ending removes the handle, so a second End and a later Next both report it as unknown.
    EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, h), Hbn(3));
    EXPECT_EQ(insp->lpVtbl->NspLookupServiceNext(insp, h, &room, nullptr), Hbn(3));
    k->lpVtbl->KsoDestroyEvent(k, event);
    insp->lpVtbl->Release(insp);
  });
}

TEST_F(lookup, ProviderKeepsTheContract) {
  InFreshChild([] {
    resolvertest::ResolverFixture resolver;
    ENTER_HOSTS(resolver, "198.51.100.10 myhost\n198.51.100.11 myhost\n");
    IKstl *k = LoadPlugins();
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);
    std::string name = "myhost";
    NameDescriptor d{6, 6, name.data(), 1, 0, 0, 0};
    GUID tcp = KsServiceClassId(NSP_TCP_PORT_CLASS | 524);
    NSPServiceInfo query{};
    query.size = 120;
    query.nameSpace = 11;
    query.pDescServiceInstanceName = &d;
    query.pServiceClassId = &tcp;

    // The query asks in name space 11 while results must carry 12. Name space 9 is the foreign
    // one, which Begin refuses with code 4.
    nsptest::ProviderContract c;
    c.provider = insp;
    c.kstl = k;
    c.facility = KS_FACILITY_HOSTBYNAME;
    c.providerId = CLSID_GetHostByNameNsp;
    c.nameSpaces = {11, 12};
    c.resultNameSpace = 12;
    c.foreignNameSpace = 9;
    c.query = &query;
    c.flags = 0x130;
    nsptest::CheckProviderContract(c);

    // The rest of the interface.
    void *other = nullptr;
    EXPECT_EQ(insp->lpVtbl->QueryInterface(insp, &IID_ITolvarKstl_1, &other), Hbn(2));
    EXPECT_EQ(insp->lpVtbl->QueryInterface(insp, &IID_IUnknown, nullptr), Hbn(4));
    // Success returns the same object and adds a reference. That is why the next Release must
    // report 1 and the last one 0, which also shows that the contract check left no reference
    // behind.
    EXPECT_EQ(insp->lpVtbl->QueryInterface(insp, &IID_IUnknown, &other), 0u);
    EXPECT_EQ(other, insp);
    EXPECT_EQ(insp->lpVtbl->Release(insp), 1u);
    EXPECT_EQ(insp->lpVtbl->NspSetService(insp, &query, nullptr, 1, 0), Hbn(13));
    EXPECT_EQ(insp->lpVtbl->Release(insp), 0u);
  });
}

TEST_F(lookup, ModuleStartFailsThenStartsOnTheNextCall) {
  InFreshChild([] {
    IKstl *k = LoadPlugins();
    ASSERT_NE(k, nullptr);
    // Set up after LoadPlugins, which makes a Kstl instance of its own; the failure is meant for
    // the creation during the provider's module start.
    OrvikTestFailCreations(&CLSID_TolvarKstl, 1, 0xC7F10005);
    void *insp = nullptr;
    ::testing::internal::CaptureStderr();
    const KSSTATUS failed = OrvikCreateInstance(&CLSID_GetHostByNameNsp, nullptr,
                                                &IID_ISimpleNameServiceProvider_3, &insp);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The caller gets the module's own status, not the 0xC7F10005 injected above.
    EXPECT_EQ(failed, 0xC7A50002u) << std::hex << failed;
    EXPECT_NE(err.find("HOSTBYNAME -DllGetClassObject- Module initialization failed\n"),
              std::string::npos)
        << err;
    // The same call now succeeds, so a failed start is not remembered and the next request tries
    // it again.
    ASSERT_EQ(OrvikCreateInstance(&CLSID_GetHostByNameNsp, nullptr,
                                  &IID_ISimpleNameServiceProvider_3, &insp),
              0u);
    static_cast<INSP *>(insp)->lpVtbl->Release(static_cast<INSP *>(insp));

    // The entry itself, as the manager calls it.
    void *library = dlopen(QUILLON_SO_PATH, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so this is the copy the
    // manager uses, with its module already started. It still counts as a reference, which dlclose
    // gives back at the end.
    ASSERT_NE(library, nullptr) << dlerror();
    auto entry = reinterpret_cast<PFN_DllGetClassObject>(dlsym(library, "DllGetClassObject"));
    ASSERT_NE(entry, nullptr);
    // Takes a snapshot into a vector of full ring size, cuts it to the number of records returned
    // and keeps the words of this provider's facility, so that records of other components do not
    // disturb the comparisons.
    auto ringOf1957 = [] {
      std::vector<OrvikTestStatusRecord> records(ORVIK_TEST_STATUS_RING_SIZE);
      records.resize(OrvikTestSnapshotStatusRing(records.data(), records.size()));
      std::vector<KSSTATUS> words;
      for (const auto &r : records) {
        if (r.facility == KS_FACILITY_HOSTBYNAME) {
          words.push_back(r.word);
        }
      }
      return words;
    };
    OrvikTestClearStatusRing();
    void *factory = nullptr;
    EXPECT_EQ(entry(&CLSID_GetHostByNameNsp, &IID_IClassFactory, &factory), 0u);
    ASSERT_NE(factory, nullptr);
    // The ring was cleared just before the call, so an empty list means that a successful request
    // records no status.
    EXPECT_TRUE(ringOf1957().empty());
    auto *cf = static_cast<ORVIK_IClassFactory *>(factory);
    // The factory refuses an outer object and a missing out pointer.
    ORVIK_IUnknown outer{};
    void *made = nullptr;
    // The outer object is all zeros and has no method table, so the factory has to refuse it
    // without calling it.
    EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, &outer, &IID_ISimpleNameServiceProvider_3, &made),
              Hbn(4));
    EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_ISimpleNameServiceProvider_3, nullptr),
              Hbn(4));
    EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_ITolvarKstl_1, &made), Hbn(2));
    cf->lpVtbl->Release(cf);

    OrvikTestClearStatusRing();
    EXPECT_EQ(entry(&CLSID_TolvarKstl, &IID_IClassFactory, &factory), 0xC7A50002u);
    // A class id that the module does not serve gives the same status as a failed start, and it
    // must be recorded exactly once.
    EXPECT_EQ(ringOf1957(), std::vector<KSSTATUS>{0xC7A50002u});
    EXPECT_EQ(entry(&CLSID_GetHostByNameNsp, &IID_ITolvarKstl_1, &factory), Hbn(2));
    EXPECT_EQ(entry(&CLSID_GetHostByNameNsp, &IID_IClassFactory, nullptr), Hbn(4));
    dlclose(library);
  });
}

// The DNS peer takes the query and stays silent, which keeps the resolver thread busy long enough
// to end the lookup under it.
TEST_F(lookup, EndWhileResolvingPublishesAndSignalsNothing) {
  nettest::InNetNamespace([] {
    resolvertest::ResolverFixture resolver;
    if (!resolver.EnterDns(dnstest::kServerAddress)) {
      if (resolver.skipped()) {
        GTEST_SKIP() << resolver.why();
      }
      return;
    }
    nettest::Peer peer;
    ASSERT_TRUE(dnstest::ConnectPeer(peer));
    dnstest::SilentPeer silent;
    ASSERT_TRUE(silent.Start(peer));
    IKstl *k = LoadPlugins();
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);
    HANDLE event = nullptr;
    // A notification event stays signalled until it is reset, so the single check at the end would
    // also see a signal given much earlier.
    ASSERT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoNotificationEvent, &event), 0u);
    std::string name = "held.test";
    NameDescriptor d{9, 9, name.data(), 1, 0, 0, 0};
    NSPServiceInfo query{};
    query.size = 120;
    query.pDescServiceInstanceName = &d;
    HANDLE h = nullptr;
    ASSERT_EQ(insp->lpVtbl->NspLookupServiceBegin(insp, &query, nullptr, 0x130, event, &h), 0u);
    // Once the peer has seen a query, the thread is known to be resolving. Without this wait, End
    // could come before the resolving began and the test would miss its case.
    ASSERT_TRUE(plugintest::WaitUntil([&] { return silent.Queries() >= 1; }));
    EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, h), 0u);
    EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, h), Hbn(3));
    // The resolver thread gives up after its time-out and ends.
    ASSERT_TRUE(plugintest::WaitUntil(
        [&] { return kstltest::ReadCounters(k, "GETHOSTBYNAME").threadInUse == 0; }));
    // Checked after the count of threads in use has dropped to 0, because until then the resolver
    // thread could still signal.
    EXPECT_NE(k->lpVtbl->KsoWaitForSingleEvent(k, event, 0), 0u) << "an ended lookup signalled";
    k->lpVtbl->KsoDestroyEvent(k, event);
    insp->lpVtbl->Release(insp);
  });
}

} // namespace
