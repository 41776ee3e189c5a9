// Result records of the name-service library (white-box): sizing and
// building over flags, address counts and name lengths, the bounded walk
// over address entries, the service-class rules and the common checks of a
// lookup's begin.
#include "nsp_common.h"
#include "nsp_contract.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// These are the eight subsets of the three return flags. RandomCasesKeepTheLayout picks a row with
// random() % 8, so that modulus has to follow any change in the number of rows.
constexpr UINT32 kRequested[] = {0,
                                 NSP_RETURN_NAME,
                                 NSP_RETURN_CLASS,
                                 NSP_RETURN_ADDRESSES,
                                 NSP_RETURN_NAME | NSP_RETURN_CLASS,
                                 NSP_RETURN_NAME | NSP_RETURN_ADDRESSES,
                                 NSP_RETURN_CLASS | NSP_RETURN_ADDRESSES,
                                 NSP_RETURN_NAME | NSP_RETURN_CLASS | NSP_RETURN_ADDRESSES};
// Names made by Parts run from 'A' to 'Z' (0x41 to 0x5A), so none of their bytes can pass for an
// untouched guard byte.
constexpr UINT8 kGuardByte = 0xA5;
constexpr UINT32 kGuard = 32;
const GUID kClass = KsServiceClassId(0x0009020C);

// One case: the flags decide the parts, as a provider does.
struct Case {
  UINT32 flags = 0;
  UINT32 count = 0;
  UINT32 nameLength = 0;
  UINT16 stringType = 1;
};

// The parts point into the two vectors, so these must outlive every use of parts and must not grow
// once Parts has set the pointers. Moving a Built keeps the vectors' storage and thus the
// pointers; the parts of a copy would still point into the source.
struct Built {
  std::vector<UINT32> addresses;
  std::vector<UINT8> name;
  NspResultParts parts{};
};

Built Parts(const Case &c) {
  Built b;
  for (UINT32 i = 0; i < c.count; ++i) {
    // Stored little-endian, the bytes are C6 33 64 0A, and i << 24 raises just the last octet: i =
    // 3 gives 0x0D6433C6, which is 198.51.100.13. With at most 20 addresses the octet ends at 29,
    // far from a carry.
    b.addresses.push_back(0x0A6433C6u + (i << 24)); // 198.51.100.10 + i
  }
  for (UINT32 i = 0; i < c.nameLength; ++i) {
    b.name.push_back(static_cast<UINT8>('A' + i % 26));
  }
  std::memset(&b.parts, 0, sizeof b.parts);
  b.parts.nameSpace = NS_HOST_NAMES_RESULT;
  b.parts.pProviderId = &CLSID_GetHostByNameNsp;
  // A part that was not asked for keeps its null pointer, and ExpectedSize then counts no bytes
  // for it.
  if ((c.flags & NSP_RETURN_CLASS) != 0) {
    b.parts.pServiceClass = &kClass;
  }
  if ((c.flags & NSP_RETURN_ADDRESSES) != 0) {
    b.parts.pIp4Addresses = b.addresses.data();
    b.parts.ip4Sock = PLSktType{2, 1, 6};
    b.parts.ip4Port = 0x0C02; // 524 in network order
    b.parts.addressCount = c.count;
  }
  if ((c.flags & NSP_RETURN_NAME) != 0) {
    // A name of no bytes is still a name part.
    static const UINT8 kNoBytes = 0;
    // data() of an empty vector may be null, which would read as no name at all, while
    // ExpectedSize still counts a descriptor for a name of length 0. The byte is static because
    // its address is used after this function returns.
    b.parts.pName = b.name.empty() ? &kNoBytes : b.name.data();
    b.parts.nameLength = static_cast<UINT16>(c.nameLength);
    b.parts.stringType = c.stringType;
  }
  return b;
}

// The size is summed from plain numbers, so that it checks NspResultSize independently. The 136
// bytes are the head and the provider id, an address takes a 20-byte entry head and a 16-byte
// socket address, and a name takes a 24-byte descriptor before its bytes. With all three flags,
// two addresses and a 5-byte name: 136 + 16 + 72 + 24 + 5 = 253.
UINT64 ExpectedSize(const Case &c) {
  UINT64 size = 136;
  if ((c.flags & NSP_RETURN_CLASS) != 0) {
    size += 16;
  }
  if ((c.flags & NSP_RETURN_ADDRESSES) != 0) {
    size += 36ull * c.count;
  }
  if ((c.flags & NSP_RETURN_NAME) != 0) {
    size += 24 + c.nameLength;
  }
  return size;
}

// Copies the value out, because CheckCase puts the result at an odd address, where reading through
// a T pointer would be undefined behaviour.
template <class T> T Load(const UINT8 *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Builds one case into guarded memory at an odd address and checks it all.
void CheckCase(const Case &c) {
  SCOPED_TRACE(::testing::Message()
               << "flags 0x" << std::hex << c.flags << std::dec << ", " << c.count
               << " addresses, name of " << c.nameLength << " bytes");
  Built b = Parts(c);
  const UINT64 size = NspResultSize(&b.parts);
  ASSERT_EQ(size, ExpectedSize(c));

  // One byte short: the size is reported, nothing is written.
  std::vector<UINT8> memory(1 + size + kGuard, kGuardByte);
  // The vector's storage is aligned for ordinary types, so one byte further is an odd address. The
  // skipped byte doubles as the guard in front of the result.
  UINT8 *buffer = memory.data() + 1;
  // The size is at least 136, so the subtraction cannot wrap.
  UINT32 room = static_cast<UINT32>(size) - 1;
  ASSERT_FALSE(NspPutResult(&b.parts, &room, reinterpret_cast<NSPServiceInfo *>(buffer)));
  EXPECT_EQ(room, size);
  // The comparison covers the result area as well as the guards, so a head written before the size
  // check would show too.
  ASSERT_EQ(memory, std::vector<UINT8>(1 + size + kGuard, kGuardByte));
  // No buffer at all: the same.
  room = 1u << 20;
  // The room given is far larger than the biggest case needs, which leaves the null buffer as the
  // only reason to refuse.
  ASSERT_FALSE(NspPutResult(&b.parts, &room, nullptr));
  EXPECT_EQ(room, size);

  // An exact fit has to succeed, and with no slack a single byte too many lands in the guard
  // behind the result.
  room = static_cast<UINT32>(size);
  ASSERT_TRUE(NspPutResult(&b.parts, &room, reinterpret_cast<NSPServiceInfo *>(buffer)));
  EXPECT_EQ(room, size) << "a built result changes the size it was given";
  EXPECT_EQ(memory[0], kGuardByte);
  EXPECT_EQ(std::vector<UINT8>(buffer + size, buffer + size + kGuard),
            std::vector<UINT8>(kGuard, kGuardByte));
  ASSERT_TRUE(nsptest::CheckResultLayout(buffer, static_cast<UINT32>(size), NS_HOST_NAMES_RESULT,
                                         CLSID_GetHostByNameNsp));

  // The contents.
  EXPECT_EQ(Load<UINT32>(buffer + offsetof(NSPServiceInfo, outputFlags)), 0u);
  if ((c.flags & NSP_RETURN_CLASS) != 0) {
    EXPECT_EQ(std::memcmp(buffer + 136, &kClass, sizeof kClass), 0);
  }
  const UINT8 *entry = Load<const UINT8 *>(buffer + offsetof(NSPServiceInfo, pAddrInfo));
  // Without NSP_RETURN_ADDRESSES the pointer is null although c.count may be 20, hence the null
  // test beside the count. The fixed step of 36 holds because every IPv4 entry here has a
  // SockaddrMax of 16.
  for (UINT32 i = 0; entry != nullptr && i < c.count; ++i, entry += 36) {
    // Five little-endian 32-bit numbers: the three of ip4Sock (2, 1, 6), then 16 twice, the first
    // of them being SockaddrMax at offset 12.
    const UINT8 expected[20] = {2, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 16, 0, 0, 0, 16, 0, 0, 0};
    EXPECT_EQ(std::memcmp(entry, expected, 20), 0) << "entry " << i;
    // Family 2, then the port as the bytes 02 0C (0x020C = 524), then the address. The eight bytes
    // left out of the initializer are zero, so the entry's padding must be zero as well.
    const UINT8 address[16] = {2, 0, 0x02, 0x0C, 198, 51, 100, static_cast<UINT8>(10 + i)};
    EXPECT_EQ(std::memcmp(entry + 20, address, 16), 0) << "entry " << i;
  }
  const UINT8 *desc =
      Load<const UINT8 *>(buffer + offsetof(NSPServiceInfo, pDescServiceInstanceName));
  if ((c.flags & NSP_RETURN_NAME) != 0) {
    ASSERT_NE(desc, nullptr);
    const NameDescriptor d = Load<NameDescriptor>(desc);
    EXPECT_EQ(d.nameLength, c.nameLength);
    EXPECT_EQ(d.stringType, c.stringType);
    EXPECT_EQ(std::vector<UINT8>(static_cast<const UINT8 *>(d.pName),
                                 static_cast<const UINT8 *>(d.pName) + c.nameLength),
              b.name);
  } else {
    EXPECT_EQ(desc, nullptr);
  }
}

TEST(results, SizeMatchesTheBytesWrittenOverFlagsCountsAndNameLengths) {
  for (UINT32 flags : kRequested) {
    for (UINT32 count = 0; count <= 20; ++count) {
      for (UINT32 length : {0u, 1u, 2u, 255u, 256u, 509u, 510u}) {
        // Even lengths go with string type 2, whose UTF-16 units take two bytes each, and odd
        // lengths with type 1.
        CheckCase(Case{flags, count, length, static_cast<UINT16>(length % 2 == 0 ? 2 : 1)});
        // An ASSERT inside CheckCase leaves only CheckCase, so the loops have to stop themselves
        // or one defect would be reported for case after case.
        if (HasFatalFailure()) {
          return;
        }
      }
    }
  }
}

TEST(results, RandomCasesKeepTheLayout) {
  // A fixed seed gives the same 3000 cases on every run, so a failure can be repeated.
  const unsigned seed = 20261215;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  for (int i = 0; i < 3000 && !HasFatalFailure(); ++i) {
    Case c;
    // The high bit lies outside the three return flags. Parts and ExpectedSize test only those
    // three, so the bit must leave the expected result unchanged.
    c.flags = kRequested[random() % 8] | (random() % 2 == 0 ? 0 : 0x80000000u);
    c.count = random() % 21;
    c.nameLength = random() % 511;
    c.stringType = static_cast<UINT16>(1 + random() % 2);
    CheckCase(c);
  }
}

TEST(results, NoPartsIsTheHeadAndTheProviderOnly) {
  Built b = Parts(Case{});
  EXPECT_EQ(NspResultSize(&b.parts), 136u);
  // Addresses asked for but none found: no entries, no pointer.
  b = Parts(Case{NSP_RETURN_ADDRESSES, 0, 0, 1});
  EXPECT_EQ(NspResultSize(&b.parts), 136u);
}

// Whole transport addresses with their own SockaddrMax and a reserve after
// them, as the DHCP provider writes its one entry.
TEST(results, TransportAddressesAndReserve) {
  // The entries are filled with 0x11 and then differ in SockaddrMax, so their sizes differ too: 20
  // + 16 = 36 and 20 + 0 = 20 bytes. With the head and the reserve that makes 136 + 36 + 20 + 16 =
  // 208.
  PLSockaddr entries[2];
  std::memset(entries, 0x11, sizeof entries);
  entries[0].SockaddrMax = 16;
  entries[1].SockaddrMax = 0;
  NspResultParts parts{};
  parts.nameSpace = NS_DHCP_SERVERS;
  parts.pProviderId = &CLSID_PellorDHCPNSP;
  parts.pAddresses = entries;
  parts.addressCount = 2;
  parts.addressReserve = 16;
  const UINT64 size = NspResultSize(&parts);
  ASSERT_EQ(size, 136u + 36 + 20 + 16);
  std::vector<UINT8> buffer(size);
  UINT32 room = static_cast<UINT32>(size);
  ASSERT_TRUE(NspPutResult(&parts, &room, reinterpret_cast<NSPServiceInfo *>(buffer.data())));
  EXPECT_TRUE(
      nsptest::CheckResultLayout(buffer.data(), room, NS_DHCP_SERVERS, CLSID_PellorDHCPNSP, 16));
  EXPECT_EQ(std::vector<UINT8>(buffer.end() - 16, buffer.end()), std::vector<UINT8>(16, 0));
}

// ---- the walk ---------------------------------------------------------------

// A result in an exact-size heap buffer, so that ASan sees any read past it.
struct HeapResult {
  std::unique_ptr<UINT8[]> bytes;
  UINT32 size = 0;
  // Finds the entry through the pAddrInfo stored in the buffer, so it is of use only while that
  // pointer is intact. Entry(count) is the address just past the last entry.
  UINT8 *Entry(UINT32 i) const {
    return Load<UINT8 *>(bytes.get() + offsetof(NSPServiceInfo, pAddrInfo)) + 36 * i;
  }
};

HeapResult BuildHeap(UINT32 count, UINT32 extra = 0) {
  Built b = Parts(Case{NSP_RETURN_ADDRESSES | NSP_RETURN_NAME, count, 5, 1});
  HeapResult r;
  r.size = static_cast<UINT32>(NspResultSize(&b.parts)) + extra;
  r.bytes.reset(new UINT8[r.size]);
  UINT32 room = r.size;
  EXPECT_TRUE(NspPutResult(&b.parts, &room, reinterpret_cast<NSPServiceInfo *>(r.bytes.get())));
  return r;
}

// Collects addresses until the walk stops, then asks once more, since a stopped walk must stay
// stopped. The size is what the caller claims, and the walk has to keep within it.
std::vector<UINT32> Walk(const void *result, UINT32 size) {
  NspAddressWalk walk;
  NspBeginAddressWalk(&walk, result, size);
  std::vector<UINT32> found;
  PLSockaddr entry;
  while (NspNextAddress(&walk, &entry)) {
    UINT32 address = 0;
    std::memcpy(&address, entry.Sockaddr.Ip4.sin_addr, 4);
    found.push_back(address);
    EXPECT_EQ(entry.SockaddrMax, 16);
  }
  EXPECT_FALSE(NspNextAddress(&walk, &entry)) << "a stopped walk goes on";
  return found;
}

TEST(results, WalkGivesBackEveryEntry) {
  for (UINT32 count : {0u, 1u, 20u}) {
    HeapResult r = BuildHeap(count);
    std::vector<UINT32> expected;
    for (UINT32 i = 0; i < count; ++i) {
      expected.push_back(0x0A6433C6u + (i << 24));
    }
    EXPECT_EQ(Walk(r.bytes.get(), r.size), expected) << count << " entries";
  }
}

TEST(results, WalkStopsAtAnEntryThatBreaksTheBounds) {
  // Each spoil function damages a good result of three entries and may lower r.size; entriesBefore
  // is how many entries must still come out before the walk stops.
  struct Row {
    const char *what;
    void (*spoil)(HeapResult &r);
    size_t entriesBefore;
  };
  const Row rows[] = {
      {"SockaddrMax -1", [](HeapResult &r) { std::memset(r.Entry(1) + 12, 0xFF, 4); }, 1},
      {"SockaddrMax 33",
       [](HeapResult &r) {
         const INT32 max = 33;
         std::memcpy(r.Entry(2) + 12, &max, 4);
       },
       2},
      {"an entry past the buffer's end",
       [](HeapResult &r) {
         // The last entry claims 32 bytes, reaching over the name's end.
         const INT32 max = 32;
         std::memcpy(r.Entry(2) + 12, &max, 4);
         // An entry claiming 32 bytes needs 20 + 32 = 52, and the cut leaves 40 from its start.
         // Entries 0 and 1 are untouched and still come out.
         r.size = static_cast<UINT32>(r.Entry(2) - r.bytes.get()) + 20 + 20;
       },
       2},
      {"more entries claimed than the buffer holds",
       [](HeapResult &r) {
         // The count alone would send the walk far past the end. The cut leaves 10 bytes after the
         // third entry, less than a 20-byte entry head, so the walk must check for room before it
         // reads a head.
         const UINT32 count = 1000000;
         std::memcpy(r.bytes.get() + offsetof(NSPServiceInfo, addrInfoCount), &count, 4);
         // Cut after the last entry's head.
         r.size = static_cast<UINT32>(r.Entry(3) - r.bytes.get()) + 10;
       },
       3},
      {"pAddrInfo before the buffer",
       [](HeapResult &r) {
         const uintptr_t before = reinterpret_cast<uintptr_t>(r.bytes.get()) - 64;
         std::memcpy(r.bytes.get() + offsetof(NSPServiceInfo, pAddrInfo), &before, 8);
       },
       0},
      {"pAddrInfo far after the buffer",
       [](HeapResult &r) {
         const uintptr_t far = reinterpret_cast<uintptr_t>(r.bytes.get()) + (1ull << 40);
         std::memcpy(r.bytes.get() + offsetof(NSPServiceInfo, pAddrInfo), &far, 8);
       },
       0},
      {"pAddrInfo NULL",
       [](HeapResult &r) {
         std::memset(r.bytes.get() + offsetof(NSPServiceInfo, pAddrInfo), 0, 8);
       },
       0},
  };
  for (const Row &row : rows) {
    HeapResult r = BuildHeap(3);
    row.spoil(r);
    // Copy into an exact-size buffer of the (possibly shorter) size, pointers
    // moved along.
    std::unique_ptr<UINT8[]> exact(new UINT8[r.size]);
    // The copied head still holds a pointer into the old buffer, which would lie outside the new
    // one.
    std::memcpy(exact.get(), r.bytes.get(), r.size);
    const auto entries = Load<uintptr_t>(exact.get() + offsetof(NSPServiceInfo, pAddrInfo));
    const auto old = reinterpret_cast<uintptr_t>(r.bytes.get());
    // Only a pointer into the old buffer is moved, by keeping its offset. The null, the far and
    // the too early pointers stay as the row made them, as they are what those rows test.
    if (entries >= old && entries < old + r.size) {
      const uintptr_t moved = reinterpret_cast<uintptr_t>(exact.get()) + (entries - old);
      std::memcpy(exact.get() + offsetof(NSPServiceInfo, pAddrInfo), &moved, 8);
    }
    EXPECT_EQ(Walk(exact.get(), r.size).size(), row.entriesBefore) << row.what;
  }
}

TEST(results, WalkOfABufferShorterThanAHeadFindsNothing) {
  std::unique_ptr<UINT8[]> tiny(new UINT8[119]);
  // The fill makes a count or pointer read from these bytes nonzero, so a walk that skipped the
  // size check would follow a wild address. In the second call the size is ample and just the null
  // pointer can stop it.
  std::memset(tiny.get(), 0x41, 119);
  EXPECT_TRUE(Walk(tiny.get(), 119).empty());
  EXPECT_TRUE(Walk(nullptr, 4096).empty());
}

// ---- class rules and the first checks of a lookup -------------------------------

TEST(results, ServiceClassRules) {
  // Both ids carry the Data1 of a valid TCP class and differ in one other field, so they show that
  // the rest of the GUID must match before Data1 counts. In the valid ones the low half is the
  // port: 0x0009020C gives 0x020C = 524.
  GUID wrongTail = KsServiceClassId(0x0009020C);
  wrongTail.Data4[7] = 0x47;
  GUID wrongData2 = KsServiceClassId(0x0009020C);
  wrongData2.Data2 = 1;
  struct Row {
    const GUID *id;
    NspClassKind kind;
    UINT16 value;
  };
  const GUID tcp = KsServiceClassId(0x0009020C);
  const GUID udp = KsServiceClassId(0x000A0035);
  const GUID tree = NSP_DIRECTORY_CLASS_ID;
  const GUID server = NSP_SERVER_CLASS_ID;
  const GUID other = KsServiceClassId(0x000C0001);
  const GUID low = KsServiceClassId(0x00000009);
  const Row rows[] = {
      {&tcp, NSP_CLASS_TCP_PORT, 524},
      {&udp, NSP_CLASS_UDP_PORT, 53},
      {&tree, NSP_CLASS_SERVICE_TYPE, 0x0278},
      {&server, NSP_CLASS_SERVICE_TYPE, 4},
      {&other, NSP_CLASS_OTHER, 0},
      {&low, NSP_CLASS_OTHER, 0},
      {&wrongTail, NSP_CLASS_OTHER, 0},
      {&wrongData2, NSP_CLASS_OTHER, 0},
      {&CLSID_GetHostByNameNsp, NSP_CLASS_OTHER, 0},
      {nullptr, NSP_CLASS_OTHER, 0},
  };
  for (const Row &row : rows) {
    // Starting from 0xFFFF shows that the value is written for unknown classes too, where it must
    // become 0.
    UINT16 value = 0xFFFF;
    EXPECT_EQ(NspClassifyServiceClass(row.id, &value), row.kind)
        << std::hex << (row.id ? row.id->Data1 : 0);
    EXPECT_EQ(value, row.value);
  }
  EXPECT_EQ(NspClassifyServiceClass(&tcp, nullptr), NSP_CLASS_TCP_PORT);
}

TEST(results, BeginChecksInOrder) {
  const UINT32 spaces[] = {11, 12};
  // Any non-null handle will do, as the rows that pass give no other event than this.
  HANDLE event = reinterpret_cast<HANDLE>(0x10);
  HANDLE out = nullptr;
  auto query = [](UINT32 size, UINT32 nameSpace) {
    NSPServiceInfo q{};
    q.size = size;
    q.nameSpace = nameSpace;
    return q;
  };
  struct Row {
    const char *what;
    NSPServiceInfo q;
    bool nullQuery;
    UINT32 flags;
    HANDLE event;
    HANDLE *out;
    UINT32 code;
  };
  // The first rows pair a bad argument with flag 0x2, which alone gives 8. Getting 4 there proves
  // that the arguments are checked before the flags. Name space 0 passes although it is not in the
  // list of accepted spaces.
  const Row rows[] = {
      {"no query", {}, true, 0x2, event, &out, 4},
      {"size 119 before flag 0x2", query(119, 11), false, 0x2, event, &out, 4},
      {"size 121", query(121, 11), false, 0, event, &out, 4},
      {"foreign name space before flag 0x2", query(120, 9), false, 0x2, event, &out, 4},
      {"no event before flag 0x2", query(120, 11), false, 0x2, nullptr, &out, 4},
      {"no out pointer before flag 0x2", query(120, 12), false, 0x2, event, nullptr, 4},
      {"flag 0x2", query(120, 0), false, 0x2, event, &out, 8},
      {"name space 0", query(120, 0), false, 0x4000, event, &out, 0},
      {"name space 12", query(120, 12), false, 0x8000 | 0x80000000u, event, &out, 0},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(NspCheckLookupBegin(row.nullQuery ? nullptr : &row.q, spaces, 2, row.flags, row.event,
                                  row.out),
              row.code)
        << row.what;
  }
}

TEST(results, ValueNumberNeedsFourBytesInsideTheRecord) {
  struct Row {
    UINT32 valueOffset;
    UINT32 valueLength;
    UINT32 infoSize;
    bool found;
  };
  // 532 + 4 = 536 just fits and 533 + 4 does not. In 32 bits 0xFFFFFFFE + 4 wraps to 2, so
  // comparing a plain sum with the size would wrongly accept it. A value longer than four bytes is
  // fine, a shorter one is not.
  const Row rows[] = {
      {48, 4, 536, true},          {48, 8, 536, true},  {48, 2, 536, false},
      {48, 0, 536, false},         {532, 4, 536, true}, {533, 4, 536, false},
      {0xFFFFFFFE, 4, 536, false}, {24, 4, 20, false},  {16, 4, 20, true},
  };
  for (const Row &row : rows) {
    std::vector<UINT8> info(row.infoSize, 0);
    KSO_KEY_VALUE_INFORMATION head{};
    head.ValueOffset = row.valueOffset;
    head.ValueLength = row.valueLength;
    std::memcpy(info.data(), &head, 20);
    // Rows that must fail may point outside the vector, so the number is stored only where it
    // fits. It goes in after the head because at offset 16 it shares the head's last four bytes.
    if (row.found) {
      const UINT32 number = 600;
      std::memcpy(info.data() + row.valueOffset, &number, 4);
    }
    UINT32 out = 0;
    EXPECT_EQ(NspValueNumber(info.data(), row.infoSize, &out), row.found)
        << row.valueOffset << "/" << row.valueLength;
    if (row.found) {
      EXPECT_EQ(out, 600u);
    }
  }
  UINT32 out = 0;
  EXPECT_FALSE(NspValueNumber(nullptr, 536, &out));
}

} // namespace
